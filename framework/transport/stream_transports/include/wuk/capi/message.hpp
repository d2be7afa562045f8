// WukMessage for code linked with the transport: conversions between the C
// object and the wire's application message. Bytes are shared, never copied.
#pragma once

#include <wuk/wuk-message.h>

#include "wuk/wire/message.h"

namespace wuk::capi {

// A new WukMessage (transfer full) that owns the message.
WukMessage *message_from_application(wire::ApplicationMessage message);
// The application message for a write: shares the chunks and takes over
// (releases) the caller's reference to `message`.
wire::ApplicationMessage message_into_application(WukMessage *message);
// The held message, borrowed for the object's lifetime.
const wire::ApplicationMessage &message_borrow(WukMessage *message);

}  // namespace wuk::capi
