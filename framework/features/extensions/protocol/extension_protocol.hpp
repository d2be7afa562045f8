#pragma once

// The extension protocol's frames: a 4-byte little-endian body length, then
// one protobuf message (an ExtensionMessage from the extension, a
// zul.extensions.ZulMessage to it). The host reads bodies of 1 to 1024
// bytes and writes bodies of any length.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/result.h"
#include "zul/extensions.pb-c.h"

namespace zul::features::extensions {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxReadBodySize = 1024;

// The failure texts of reading a frame from an extension.
inline constexpr std::string_view kLengthZero = "Message length is zero";
inline constexpr std::string_view kLengthTooLong = "Message length is too long";
inline constexpr std::string_view kPipeClosed = "Pipe closed";

struct ExtensionMessageFree {
  void operator()(Zul__Extensions__ExtensionMessage *m) const noexcept;
};
using ExtensionMessagePtr = std::unique_ptr<Zul__Extensions__ExtensionMessage, ExtensionMessageFree>;

struct ZulMessageFree {
  void operator()(Zul__Extensions__ZulMessage *m) const noexcept;
};
using ZulMessagePtr = std::unique_ptr<Zul__Extensions__ZulMessage, ZulMessageFree>;

// The body length of a frame header the host reads, or the failure text.
wuk::Result<std::uint32_t, std::string> read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header);

// Reads one whole frame from an extension's standard output (blocking) and
// returns its body. End of input before or inside the frame is "Pipe closed";
// a read error or cancellation gives the stream's error text.
wuk::Result<wuk::Bytes, std::string> read_frame(GInputStream *in, GCancellable *cancellable);

inline constexpr int kWriteTimeoutMs = 1000;

struct WriteError {
  bool timed_out = false;  // "Write timed out after <ms> ms"
  std::string message;
};

// Writes one whole frame (blocking, for a worker thread). On a pipe the
// write must complete within timeout_ms: an extension that stops reading
// cannot hold the host. Cancelling ends it with the stream's error.
wuk::Result<wuk::Ok, WriteError> write_frame(GOutputStream *out, const wuk::Bytes &frame, GCancellable *cancellable,
                                             int timeout_ms = kWriteTimeoutMs);

// Decodes a frame body as an ExtensionMessage; nullptr when it does not decode.
ExtensionMessagePtr decode_extension_message(std::span<const std::uint8_t> body);

// Length header and body of one host-to-extension frame, ready for one write.
wuk::Bytes encode_frame(const Zul__Extensions__ZulMessage &message);
// The same for an extension-to-host frame (used by test extensions and tests).
wuk::Bytes encode_frame(const Zul__Extensions__ExtensionMessage &message);

// The host's log name of a response status: "Unknown" for NONE and for any
// value outside the schema.
std::string_view status_display_name(int status);

}  // namespace zul::features::extensions
