// The source object of GLib tasks whose work runs on a worker thread: a
// GObject with no properties and no signals, which any thread may hold and
// release. A task needs a source object to tell its results apart; this one
// carries nothing that a worker thread could touch unsafely.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define ZUL_TYPE_EMPTY_SEND_OBJECT (zul_empty_send_object_get_type())
G_DECLARE_FINAL_TYPE(ZulEmptySendObject, zul_empty_send_object, ZUL, EMPTY_SEND_OBJECT, GObject)

// A new object (transfer full).
ZulEmptySendObject *zul_empty_send_object_new(void);

G_END_DECLS
