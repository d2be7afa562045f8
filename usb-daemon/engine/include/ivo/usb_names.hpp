// Small pure helpers of both translators and the descriptor model: the
// texts log lines use for USB codes, walkers over a raw configuration
// descriptor, endpoint and setup-packet tests, two time conversions.
//
// A configuration descriptor comes from a device or from the remote stack:
// the walkers take the bytes with their size and never read past the
// smaller of that size and wTotalLength. Positions are offsets into the
// configuration.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ivo::usb {

const char *get_speed_str(int speed);
const char *get_usb_type(unsigned requestTypeBits);
const char *get_usb_recipient(unsigned recipient);
const char *get_descr_type(unsigned type);
const char *get_transfer_type_str(unsigned type);
const char *getDeviceRelationStr(unsigned relation);

// Windows pipe type (0 isochronous, 1 interrupt, 2 control, 3 bulk) to the
// USB transfer type; -1 for anything else.
int pipeTypeToTransferType(int pipeType);
inline unsigned endpointNumber(std::uint8_t address) { return address & 0x0F; }
inline unsigned endpointDirection(std::uint8_t address) { return (address >> 7) & 1; }
inline bool endpointIsOut(std::uint8_t address) { return address < 0x80; }
inline unsigned transferType(std::uint8_t attributes) { return attributes & 3; }
// High speed: the additional-transaction bits multiply the size.
unsigned effectiveMaxPacketSize(int speed, std::uint16_t wMaxPacketSize);
// Bit 7 of bmRequestType clear, or set with wLength 0 (nothing comes back).
inline bool setupIsHostToDevice(std::uint8_t bmRequestType, std::uint16_t wLength) {
  return !(bmRequestType & 0x80) || wLength == 0;
}

// The number of interface descriptors (alternate settings count apart), or
// -1 no descriptor, -2 not a configuration header (bLength 9, type 2,
// wTotalLength above 9), -3 fewer interface descriptors than
// bNumInterfaces, -4 the descriptors do not end exactly at wTotalLength
// (also a descriptor of length 0 or below 2, endpoints missing before the
// end, or wTotalLength beyond the bytes given).
int validateConfigDescriptor(std::span<const std::uint8_t> config);
int configDescriptorError(std::span<const std::uint8_t> config);
// Offsets of descriptors in `config`; none when there is none.
std::optional<std::size_t> firstInterface(std::span<const std::uint8_t> config, bool validate);
std::optional<std::size_t> nextInterface(std::span<const std::uint8_t> config, std::size_t interfaceAt);
std::optional<std::size_t> findInterface(std::span<const std::uint8_t> config, unsigned number, unsigned alternate);
bool isInterfaceDescriptor(std::span<const std::uint8_t> config, std::size_t at);
bool isEndpointDescriptor(std::span<const std::uint8_t> config, std::size_t at);
std::optional<std::size_t> interfaceBody(std::span<const std::uint8_t> config, std::size_t at);
std::optional<std::size_t> nextDescriptor(std::span<const std::uint8_t> config, std::size_t at);

double nowSeconds();
timeval secondsToTimeval(double seconds);

}  // namespace ivo::usb
