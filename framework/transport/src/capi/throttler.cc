// WukThrottler: a token bucket handed from C to a server-side configuration.
#include "wuk/capi/throttler.hpp"

#include <cmath>
#include <optional>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/errors.hpp"

namespace {
struct WukThrottlerPrivate {
  std::optional<wuk::net::Throttler> throttler;
};
}  // namespace

struct _WukThrottler {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(WukThrottler, wuk_throttler, G_TYPE_OBJECT)

static WukThrottlerPrivate *priv(WukThrottler *self) {
  return static_cast<WukThrottlerPrivate *>(wuk_throttler_get_instance_private(self));
}

static void wuk_throttler_init(WukThrottler *self) { wuk::capi::construct_private<WukThrottlerPrivate>(priv(self)); }
static void wuk_throttler_finalize(GObject *object) {
  wuk::capi::destroy_private<WukThrottlerPrivate>(priv(WUK_THROTTLER(object)));
  G_OBJECT_CLASS(wuk_throttler_parent_class)->finalize(object);
}
static void wuk_throttler_class_init(WukThrottlerClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_throttler_finalize;
}

namespace {
bool valid_rate(double rate_hz) { return rate_hz > 0.0 && std::isfinite(rate_hz); }
}  // namespace

namespace wuk::capi {

WukThrottler *throttler_new(std::uint64_t burst, double rate_hz) {
  if (!valid_rate(rate_hz)) zul::fatal("assertion failed: rate_hz > 0.0 && rate_hz.is_finite()");
  if (burst == 0) zul::fatal("assertion failed: burst >= 1");
  auto *object = WUK_THROTTLER(g_object_new(WUK_TYPE_THROTTLER, nullptr));
  priv(object)->throttler.emplace(net::TokenBucket(burst, rate_hz));
  return object;
}

net::Throttler throttler_take(WukThrottler *throttler) {
  WUK_REQUIRE(throttler);
  auto &cell = priv(throttler)->throttler;
  if (!cell) zul::fatal("throttler is always set at construction and consumed at most once");
  net::Throttler out = std::move(*cell);
  cell.reset();
  return out;
}

std::string throttler_debug(WukThrottler *throttler) {
  WUK_REQUIRE(throttler);
  const auto &cell = priv(throttler)->throttler;
  return "WukThrottler { inner: " + (cell ? "Some(" + cell->debug() + ")" : std::string("None")) + " }";
}

}  // namespace wuk::capi

extern "C" WukThrottler *wuk_throttler_new(gdouble rate_hz, guint burst, GError **error) {
  if (!valid_rate(rate_hz) || burst == 0) {
    wuk::capi::propagate_error(error, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                                          "WukThrottler: rate_hz must be positive and finite, "
                                                          "burst must be >= 1"));
    return nullptr;
  }
  return wuk::capi::throttler_new(burst, rate_hz);
}
