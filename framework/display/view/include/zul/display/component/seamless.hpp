// The seamless component of a client (GObject "ZulSeamless"): once the
// client streams, it tells the server on the main channel that this client
// runs in the seamless-windows client mode, when "enable-seamless-windows"
// is set. Main context only.
#pragma once

#include <glib-object.h>

#include <zul/zul-main-channel.h>

G_BEGIN_DECLS
#define ZUL_TYPE_SEAMLESS (zul_seamless_get_type ())
G_DECLARE_FINAL_TYPE (ZulSeamless, zul_seamless, ZUL, SEAMLESS, GObject)
G_END_DECLS

namespace zul::display::component {

// Stores the main channel (none: forget it) and, with one, sends the client
// mode when the property is set.
void set_main_channel(ZulSeamless *seamless, ZulMainChannel *channel);
bool enable_seamless_windows(ZulSeamless *seamless);
void set_enable_seamless_windows(ZulSeamless *seamless, bool enable);

}  // namespace zul::display::component
