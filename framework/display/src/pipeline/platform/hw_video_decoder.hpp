// The platform's hardware H.264 decoder, as the decoder needs it: a session
// made from one SPS and one PPS that decodes length-prefixed access units into
// platform pixel buffers. This platform has none: creating a session reports
// the decoder unavailable, so the media layer falls back to software.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace zul::display::pipeline::platform {

// Status of the stand-in when no hardware decoder exists.
inline constexpr int kHardwareDecoderUnavailable = -12911;

class HwDecodeSession {
 public:
  virtual ~HwDecodeSession() = default;
  // Decodes one access unit (4-byte length prefixes); 0 on success.
  virtual int decode(std::span<const std::uint8_t> access_unit) = 0;
};

// Checks the parameter sets (0 when they form a format description).
int create_format_description(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
// A session that requires hardware decoding, or a nonzero status.
int create_session(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                   std::unique_ptr<HwDecodeSession> &out);

}  // namespace zul::display::pipeline::platform
