/* The display channel: the client end of the remote display protocol, a
 * data channel named "zul::display" (protocol 1.12). Its behaviour is reached
 * from C++ (<zul/display/channel/display_channel.hpp>); C sees the type, its
 * properties and signals, and the server's layout limits. */
#ifndef ZUL_DISPLAY_CHANNEL_H
#define ZUL_DISPLAY_CHANNEL_H

#include <glib-object.h>
#include <zul/zul-channel.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* The server's layout limits; 0 where the server names none. */
typedef struct {
  guint32 max_heads;
  guint32 max_head_width;
  guint32 max_head_height;
} ZulDisplayCaps;

ZUL_API GType zul_display_caps_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_CAPS (zul_display_caps_get_type ())
ZUL_API ZulDisplayCaps *zul_display_caps_copy (const ZulDisplayCaps *caps);
ZUL_API void zul_display_caps_free (ZulDisplayCaps *caps);

#define ZUL_TYPE_DISPLAY_CHANNEL (zul_display_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulDisplayChannel, zul_display_channel, ZUL, DISPLAY_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_DISPLAY_CHANNEL_H */
