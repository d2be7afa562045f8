/* ZulCollaboration: the users sharing the remote session, from the main
 * channel's collaborator lists. A GListModel of ZulCollaborator rows (one
 * per user name, sorted by name, with the number of that user's
 * connections, a display text and, where the local user may act, the
 * "collaborators.disconnect" action), "has-collaborators" (anyone besides
 * the local connection), "is-owner" (the local user owns the session), and
 * for each connection that joins or leaves an "event"
 * (ZulCollaborationEvent) and an info notice in "notification-store".
 * Main-context thread only. */
#ifndef ZUL_COLLABORATION_H
#define ZUL_COLLABORATION_H

#include <gio/gio.h>

#include <zul/zul-types.h>

G_BEGIN_DECLS

typedef struct _ZulCollaborationEvent ZulCollaborationEvent;
#define ZUL_TYPE_COLLABORATION_EVENT (zul_collaboration_event_get_type ())
ZUL_API GType zul_collaboration_event_get_type (void);
ZUL_API ZulCollaborationEvent *zul_collaboration_event_copy (const ZulCollaborationEvent *event);
ZUL_API void zul_collaboration_event_free (ZulCollaborationEvent *event);
ZUL_API const char *zul_collaboration_event_get_username (const ZulCollaborationEvent *event);
ZUL_API gboolean zul_collaboration_event_get_disconnected (const ZulCollaborationEvent *event);

#define ZUL_TYPE_COLLABORATOR (zul_collaborator_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCollaborator, zul_collaborator, ZUL, COLLABORATOR, GObject)

#define ZUL_TYPE_COLLABORATION (zul_collaboration_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulCollaboration, zul_collaboration, ZUL, COLLABORATION, GObject)

G_END_DECLS

#endif /* ZUL_COLLABORATION_H */
