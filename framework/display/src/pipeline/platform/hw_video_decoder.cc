#include "pipeline/platform/hw_video_decoder.hpp"

namespace zul::display::pipeline::platform {

int create_format_description(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  // An SPS starts with NAL type 7, a PPS with type 8.
  if (sps.empty() || pps.empty() || (sps[0] & 0x1F) != 7 || (pps[0] & 0x1F) != 8) return -12710;
  return 0;
}

int create_session(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::unique_ptr<HwDecodeSession> &out) {
  out.reset();
  return kHardwareDecoderUnavailable;
}

}  // namespace zul::display::pipeline::platform
