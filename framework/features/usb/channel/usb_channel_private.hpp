// What the channel does with one decoded server message, for the dispatch
// fuzz target (the message stream calls it otherwise). The payload is empty
// when the message carried none.
#pragma once

#include <wuk/runtime/bytes.h>
#include <zul/zul-usb-channel.h>

#include "usb.pb-c.h"

namespace zul::features::usb_channel {

void on_message(ZulUsbChannel *self, const Zul__Usb__ServerMessage &message, const wuk::Bytes &payload);

}  // namespace zul::features::usb_channel
