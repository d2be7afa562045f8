/*
 * Wraps the C++ version value in a heap object for C callers and forwards comparisons to its
 * operators. There is no reference count: new and copy each return a separate object that needs
 * its own free.
 */
#include "values/protocol_version.h"

#include <zul/core/gtype.h>
#include <zul/zul-values.h>

#include "util/fatal.h"

struct _ZulProtocolVersion {
  zul::ProtocolVersion value;
};

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_protocol_version_get_type, "ZulProtocolVersion", zul_protocol_version_copy, zul_protocol_version_free)

ZulProtocolVersion *zul_protocol_version_new(guint32 major, guint32 minor) {
  return new _ZulProtocolVersion{{major, minor}};
}

ZulProtocolVersion *zul_protocol_version_copy(const ZulProtocolVersion *protocol_version) {
  ZUL_REQUIRE_NON_NULL(protocol_version);
  return new _ZulProtocolVersion{protocol_version->value};
}

void zul_protocol_version_free(ZulProtocolVersion *protocol_version) {
  ZUL_REQUIRE_NON_NULL(protocol_version);
  delete protocol_version;
}

guint32 zul_protocol_version_get_major(const ZulProtocolVersion *protocol_version) {
  ZUL_REQUIRE_NON_NULL(protocol_version);
  return protocol_version->value.major;
}

guint32 zul_protocol_version_get_minor(const ZulProtocolVersion *protocol_version) {
  ZUL_REQUIRE_NON_NULL(protocol_version);
  return protocol_version->value.minor;
}

gint zul_protocol_version_cmp(const ZulProtocolVersion *protocol_version1,
                              const ZulProtocolVersion *protocol_version2) {
  ZUL_REQUIRE_NON_NULL(protocol_version1);
  ZUL_REQUIRE_NON_NULL(protocol_version2);
  // The major number decides first and the minor only breaks ties: 1.8 against 1.9 gives -1, 2.0
  // against 1.9 gives 1. The ordering result is turned into a plain integer for C.
  const auto order = protocol_version1->value <=> protocol_version2->value;
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

gboolean zul_protocol_version_is_at_least(const ZulProtocolVersion *protocol_version, guint32 major,
                                          guint32 minor) {
  ZUL_REQUIRE_NON_NULL(protocol_version);
  // Uses the same order, so 2.0 is at least 1.8 although its minor number is smaller.
  return protocol_version->value.is_at_least(major, minor) ? TRUE : FALSE;
}

}  // extern "C"
