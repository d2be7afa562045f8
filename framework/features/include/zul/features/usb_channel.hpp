// The USB channel's C++ operations, used by the USB manager. Main-context
// thread only; the sends need a connected channel, never block, and report
// a failure through the channel's stream-error handling (the channel then
// disconnects), not to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include <wuk/runtime/bytes.h>

#include <zul/features/usb_device_info.hpp>
#include <zul/zul-usb-channel.h>

namespace zul::features::usb_channel {

using UsbDeviceInfo = zul::features::usb::UsbDeviceInfo;

// DataPacket {id} with the request block as binary payload (its storage
// shared, not copied).
void send_data_packet(ZulUsbChannel *self, std::int32_t id, wuk::Bytes payload);
// AddVirtualDeviceRequest from the info (its flags are not sent).
void add_virtual_device(ZulUsbChannel *self, std::int32_t id, const UsbDeviceInfo &info);
void remove_virtual_device(ZulUsbChannel *self, std::int32_t id);
// A copy of the last allow-list (empty before the first).
std::vector<UsbDeviceInfo> allowlist(ZulUsbChannel *self);
// Messages waiting in the outgoing queue (0 before the channel connected).
std::size_t queue_length(ZulUsbChannel *self);

gulong connect_allowlist_updated(ZulUsbChannel *self, std::function<void(ZulUsbChannel *)> handler);
// The handler gets the packet's payload as a view over the signal's bytes.
gulong connect_data_packet(ZulUsbChannel *self,
                           std::function<void(ZulUsbChannel *, std::int32_t, const wuk::Bytes &)> handler);
gulong connect_add_virtual_device_response(
    ZulUsbChannel *self, std::function<void(ZulUsbChannel *, std::int32_t, std::int32_t, const std::string &)> handler);
gulong connect_remove_virtual_device_response(
    ZulUsbChannel *self, std::function<void(ZulUsbChannel *, std::int32_t, std::int32_t, const std::string &)> handler);

}  // namespace zul::features::usb_channel
