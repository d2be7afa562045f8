#include "zul/core/empty_send_object.hpp"

struct _ZulEmptySendObject {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE(ZulEmptySendObject, zul_empty_send_object, G_TYPE_OBJECT)

static void zul_empty_send_object_class_init(ZulEmptySendObjectClass *) {}
static void zul_empty_send_object_init(ZulEmptySendObject *) {}

ZulEmptySendObject *zul_empty_send_object_new(void) {
  return ZUL_EMPTY_SEND_OBJECT(g_object_new(ZUL_TYPE_EMPTY_SEND_OBJECT, nullptr));
}
