/* The keyboard-focus tracker of a connection: merges the focus reports of the
 * mapped views (and of the application in seamless mode) into one state.
 * Single-threaded: every call runs on the thread that owns the display views.
 * Trackers come from the display mapper; there is no C constructor. */
#ifndef ZUL_FOCUS_TRACKER_H
#define ZUL_FOCUS_TRACKER_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulFocusTracker ZulFocusTracker;

ZUL_API GType zul_focus_tracker_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_FOCUS_TRACKER (zul_focus_tracker_get_type ())
ZUL_API ZulFocusTracker *zul_focus_tracker_ref (ZulFocusTracker *tracker);
/* The last reference frees the tracker and ends its change stream. */
ZUL_API void zul_focus_tracker_unref (ZulFocusTracker *tracker);
/* reporter: any pointer-sized value no other reporter uses (a view passes its
 * own address). */
ZUL_API void zul_focus_tracker_set_focus (ZulFocusTracker *tracker, gpointer reporter, gboolean focused);

G_END_DECLS

#endif /* ZUL_FOCUS_TRACKER_H */
