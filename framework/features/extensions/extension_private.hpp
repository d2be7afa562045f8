#pragma once

// The extension record's constants and the seams its tests and fuzz target
// use.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zul/zul-extensions-extension.h"

namespace zul::features::extensions {

// The version of the extension interface this host speaks.
inline constexpr std::uint32_t kSdkVersionMajor = 1;
inline constexpr std::uint32_t kSdkVersionMinor = 1;
inline constexpr std::uint32_t kSdkVersionRevision = 0;

// An extension still alive this long after SIGINT is killed.
inline constexpr unsigned kKillAfterInterruptMs = 5000;

// Handles one frame body as read from the extension; false when the frame
// ended the conversation (it did not decode, and the extension is stopped).
bool extension_process_message(ZulExtensionsExtension *self, std::span<const std::uint8_t> body);

// Termination waits take `ms_per_second` per second of the manifest's
// timeout, and the kill follows SIGINT after `kill_after_ms`.
void extension_set_timing_for_tests(ZulExtensionsExtension *self, unsigned ms_per_second, unsigned kill_after_ms);

std::size_t extension_queued_frames(ZulExtensionsExtension *self);

}  // namespace zul::features::extensions
