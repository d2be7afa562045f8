// The smart-card channel's C++ operations, used by the smart-card component
// and the card-type probes. Main-context thread only; the send operations
// need a connected channel, never block and report failures through the
// channel's stream-error handling (the channel then disconnects).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <glib.h>

#include <wuk/runtime/bytes.h>

#include <zul/zul-channel-enums.h>
#include <zul/zul-smartcard-channel.h>

namespace zul::features::smartcard_channel {

// Attach: sends an empty Attach and moves to attaching, unless the channel is
// attaching or active already (false, nothing sent).
bool attach(ZulSmartcardChannel *self);
// Release: only from active; moves to detaching (false, nothing sent, else).
bool detach(ZulSmartcardChannel *self);
// The reply record of one request, as PcscResponse's payload (its storage
// shared, not copied).
void send_pcsc_response(ZulSmartcardChannel *self, std::uint64_t app_id, std::uint32_t connection_id,
                        std::uint32_t command_id, wuk::Bytes payload);
// Card types as the probes name them: 1 PIV, 2 MS-GIDS. Sends one
// AtrCacheUpdate from protocol 1.2 on; below it the report is dropped.
void card_identified(ZulSmartcardChannel *self, int card_type, std::span<const std::uint8_t> atr);

ZulFeatureStatus status(ZulSmartcardChannel *self);
bool cache_enabled(ZulSmartcardChannel *self);
void notify_status(ZulSmartcardChannel *self);
void notify_cache_enabled(ZulSmartcardChannel *self);
// Messages waiting in the outgoing queue (0 before the channel connected).
std::size_t queue_length(ZulSmartcardChannel *self);

// The handler gets the request record as a view over the signal's bytes.
gulong connect_pcsc_request(ZulSmartcardChannel *self,
                            std::function<void(std::uint64_t, std::uint32_t, std::uint32_t, const wuk::Bytes &)> handler);
gulong connect_app_disconnected(ZulSmartcardChannel *self, std::function<void(std::uint64_t)> handler);
gulong connect_status_notify(ZulSmartcardChannel *self, std::function<void()> handler);

}  // namespace zul::features::smartcard_channel
