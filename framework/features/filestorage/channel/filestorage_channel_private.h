// What the channel's tests and fuzz target reach beyond the public
// operations: the message entry point and the raw send.
#pragma once

#include <wuk/runtime/bytes.h>
#include <zul/features/filestorage_channel.hpp>

#include "protocol/filestorage_protocol.h"

namespace zul::features::filestorage_channel {

// The receive loop's entry point for one decoded server envelope.
void on_message(ZulFileStorageChannel *self, const Zul__Filestorage__ServerMessage &message);
// Sends one client message reliably; before connected it fails with
// G_IO_ERROR_CLOSED "Channel not connected". A refused queue disconnects
// the channel (the caller is not told).
FsError enqueue(ZulFileStorageChannel *self, const filestorage::protocol::ClientMessage &message,
                wuk::Bytes payload = {});

}  // namespace zul::features::filestorage_channel

namespace zul::features::filestorage_channel {

// Stand-in entries for the fuzz target and tests: a listing under request
// id 1, a one-shot command under 2, a download under 3, an upload waiting
// for READY under 4 ("/w") and one transferring under 5 ("/t"). The result
// holds the receiving ends; drop it to let them go.
std::shared_ptr<void> install_stand_ins(ZulFileStorageChannel *self);
// Entries the listing of `request_id` has received so far (0 when it has
// no entry).
std::size_t listing_entries(ZulFileStorageChannel *self, std::uint32_t request_id);

}  // namespace zul::features::filestorage_channel
