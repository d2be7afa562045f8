// The clipboard channel's C++ operations, used by the clipboard component.
// Main-context thread only; the send operations need a connected channel,
// never block and report failures through the channel's stream-error
// handling (the channel then disconnects).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include <wuk/runtime/bytes.h>

#include <zul/zul-clipboard-channel.h>

namespace zul::features::clipboard_channel {

// UpdateEvent with `targets`, followed by `raw_targets` in raw mode.
void send_update(ZulClipboardChannel *self, const std::vector<std::string> &targets,
                 const std::vector<std::string> &raw_targets);
void request_data(ZulClipboardChannel *self, std::uint32_t id, const std::string &target);
// ClipboardData with `error` as it is (also a value outside the
// enumeration) and `data` as the payload, its storage shared (none: the
// message goes without a payload).
void send_data(ZulClipboardChannel *self, std::uint32_t id, const std::string &target, std::optional<wuk::Bytes> data,
               std::int32_t error);

bool paste_enabled(ZulClipboardChannel *self);
// The server takes the client's offers of what it copied (its SupportedTargets
// list a target to read).
bool server_reads(ZulClipboardChannel *self);
bool raw_mode_enabled(ZulClipboardChannel *self);
bool ready(ZulClipboardChannel *self);
void notify_ready(ZulClipboardChannel *self);
// Messages waiting in the outgoing queue (0 before the channel connected).
std::size_t queue_length(ZulClipboardChannel *self);

gulong connect_request_data(ZulClipboardChannel *self, std::function<void(std::uint32_t, const char *)> handler);
// The handler gets the data as a view over the signal's bytes (none when
// the server's message carried no payload).
gulong connect_store_data(ZulClipboardChannel *self,
                          std::function<void(std::uint32_t, const char *, const std::optional<wuk::Bytes> &)> handler);
gulong connect_update_event(ZulClipboardChannel *self, std::function<void(char **)> handler);
gulong connect_ready_notify(ZulClipboardChannel *self, std::function<void()> handler);

}  // namespace zul::features::clipboard_channel
