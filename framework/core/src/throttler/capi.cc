/*
 * Offers the throttler to C callers as a reference-counted boxed type that pairs the C++ decision
 * logic with a mutex. The calls that take a user name check their arguments and copy the name
 * first, then pass the work to zul::locked as a lambda on the inner object.
 */
#include <atomic>
#include <mutex>

#include "zul/core/gtype.h"
#include "metrics/setup.h"
#include "throttler/throttler.h"
#include "util/c_interface.h"
#include "util/refcount.h"
#include "zul/zul-throttler.h"

struct _ZulThrottler {
  // Starts at 1: the creator holds the first reference and gives it back with zul_throttler_unref.
  zul::RefCount refs{1};
  std::mutex mutex;
  // Does no locking of its own, and even asking about an incoming connection takes a token, so the
  // calls below reach it through zul::locked.
  zul::throttler::ThrottlerInner inner;
  _ZulThrottler(guint32 rate, guint64 capacity, guint64 max_user)
      : inner(rate, capacity, max_user) {}
};


extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_throttler_get_type, "ZulThrottler", zul_throttler_ref, zul_throttler_unref)

ZulThrottler *zul_throttler_new(guint32 rate, guint64 capacity, guint64 max_user_connections) {
  return new ZulThrottler(rate, capacity, max_user_connections);
}

ZulThrottler *zul_throttler_ref(ZulThrottler *throttler) {
  return zul::ref_shared(throttler);
}

void zul_throttler_unref(ZulThrottler *throttler) {
  zul::unref_shared(throttler);
}

gboolean zul_throttler_is_incoming_connection_allowed(ZulThrottler *throttler) {
  return zul::locked(throttler, [](auto &inner) { return inner.is_incoming_connection_allowed(); });
}

// A yes reserves nothing: another thread may add a connection in between, so the result of
// zul_throttler_add_user_connection is what counts.
gboolean zul_throttler_is_user_connection_allowed(ZulThrottler *throttler, const gchar *username) {
  ZUL_REQUIRE_THIS(throttler);
  const std::string user = ZUL_REQUIRE_TEXT(username);
  return zul::locked(throttler, [&](auto &inner) { return inner.is_user_connection_allowed(user); });
}

gboolean zul_throttler_add_user_connection(ZulThrottler *throttler, const gchar *username) {
  ZUL_REQUIRE_THIS(throttler);
  const std::string user = ZUL_REQUIRE_TEXT(username);
  return zul::locked(throttler, [&](auto &inner) { return inner.add_user_connection(user); });
}

gboolean zul_throttler_remove_user_connection(ZulThrottler *throttler, const gchar *username) {
  ZUL_REQUIRE_THIS(throttler);
  const std::string user = ZUL_REQUIRE_TEXT(username);
  return zul::locked(throttler, [&](auto &inner) { return inner.remove_user_connection(user); });
}

}  // extern "C"
