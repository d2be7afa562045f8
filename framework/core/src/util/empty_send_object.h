// A GObject with no properties or signals, handed to worker threads as the
// source object of GLib tasks whose work runs there.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define ZUL_TYPE_EMPTY_SEND_OBJECT (zul_empty_send_object_get_type ())
G_DECLARE_FINAL_TYPE (ZulEmptySendObject, zul_empty_send_object, ZUL, EMPTY_SEND_OBJECT, GObject)

ZulEmptySendObject *zul_empty_send_object_new (void);

G_END_DECLS
