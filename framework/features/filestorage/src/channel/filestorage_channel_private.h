// What the channel's tests and fuzz target reach beyond the public
// operations: the message entry point and the raw send.
#pragma once

#include <zul/features/filestorage_channel.hpp>

#include "protocol/filestorage_protocol.h"

namespace zul::features::filestorage_channel {

// The receive loop's entry point for one decoded server envelope.
void on_message(ZulFileStorageChannel *self, const Zul__Filestorage__ServerMessage &message);
// Sends one client message reliably; before connected it fails with
// G_IO_ERROR_CLOSED "Channel not connected". A refused queue disconnects
// the channel (the caller is not told).
FsError enqueue(ZulFileStorageChannel *self, const filestorage::protocol::ClientMessage &message, GBytes *payload);

}  // namespace zul::features::filestorage_channel
