/* ZulClipboard: the clipboard component of a client. It joins the local
 * clipboard monitor to the "clipboard" channel and decides, from
 * "allow-copy-to-remote", "allow-copy-to-local", the sync mode and the
 * user's activity, when the local clipboard is announced, when the remote
 * one is offered locally and whether a request is served. Lives on the main
 * context that owns the client. */
#ifndef ZUL_CLIPBOARD_H
#define ZUL_CLIPBOARD_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_CLIPBOARD (zul_clipboard_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulClipboard, zul_clipboard, ZUL, CLIPBOARD, GObject)

G_END_DECLS

#endif /* ZUL_CLIPBOARD_H */
