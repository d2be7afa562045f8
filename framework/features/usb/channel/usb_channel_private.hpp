// What the channel does with one decoded server message, for the dispatch
// fuzz target (the message stream calls it otherwise).
#pragma once

#include <glib.h>

#include <zul/zul-usb-channel.h>

#include "usb.pb-c.h"

namespace zul::features::usb_channel {

void on_message(ZulUsbChannel *self, const Zul__Usb__ServerMessage &message, GBytes *payload);

}  // namespace zul::features::usb_channel
