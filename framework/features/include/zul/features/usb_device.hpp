// The USB device list item's C++ operations: construction with all eight
// values, the getters, and the change notification of each property.
#pragma once

#include <cstdint>
#include <string>

#include <zul/zul-usb-device.h>

namespace zul::features::usb_device {

// A new device (one reference).
ZulUsbDevice *create(const std::string &name, const std::string &device_spec, const std::string &auto_share_key,
                     const std::string &filter_string, std::uint32_t vendor_id, std::uint32_t product_id,
                     std::uint32_t status, bool supports_auto_share);

std::string name(ZulUsbDevice *self);
std::string device_spec(ZulUsbDevice *self);
std::uint32_t vendor_id(ZulUsbDevice *self);
std::uint32_t product_id(ZulUsbDevice *self);
std::uint32_t status(ZulUsbDevice *self);
bool supports_auto_share(ZulUsbDevice *self);
std::string auto_share_key(ZulUsbDevice *self);
std::string filter_string(ZulUsbDevice *self);

void notify_name(ZulUsbDevice *self);
void notify_device_spec(ZulUsbDevice *self);
void notify_vendor_id(ZulUsbDevice *self);
void notify_product_id(ZulUsbDevice *self);
void notify_status(ZulUsbDevice *self);
void notify_supports_auto_share(ZulUsbDevice *self);
void notify_auto_share_key(ZulUsbDevice *self);
void notify_filter_string(ZulUsbDevice *self);

}  // namespace zul::features::usb_device
