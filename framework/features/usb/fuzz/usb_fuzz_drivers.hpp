// The USB fuzz targets' bodies, shared by the libFuzzer entry points and the
// seed replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul::features::usb::fuzz {

// Control bytes fed to the reader in pieces (sizes taken from the input's
// first bytes) against the same bytes at once: the same notifications, the
// same failure; every frame's text through the spec helpers too.
void usb_fuzz_notifications(const std::uint8_t *data, std::size_t size);
// Data bytes in pieces against the same bytes at once: the same messages.
void usb_fuzz_data_frames(const std::uint8_t *data, std::size_t size);
// One server body decoded, turned into a value, encoded again and decoded
// to the same member.
void usb_fuzz_server_message(const std::uint8_t *data, std::size_t size);

// A server's control answer through the analysis (first byte: speed
// patching, descriptor patching), then the selections the learned model
// builds; the input as a transfer request record through every builder.
void usb_fuzz_control_answer(const std::uint8_t *data, std::size_t size);

}  // namespace zul::features::usb::fuzz
