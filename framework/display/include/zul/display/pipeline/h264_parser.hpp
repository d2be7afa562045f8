// H.264 Annex B parsing for the platform decoder: NAL units and one access
// unit turned into length-prefixed form with its parameter sets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zul::display::pipeline {

namespace nalu {
inline constexpr std::uint32_t SLICE = 0x2, IDR_SLICE = 0x20, SEI = 0x40, SPS = 0x80, PPS = 0x100, AUD = 0x200;
inline constexpr std::uint32_t SUPPORTED = 0x3E2, PARAM_SET = 0x180, FRAME = 0x22;
// "SLICE | IDR_SLICE"
std::string flags_text(std::uint32_t flags);
}  // namespace nalu

// The NAL units of an Annex B stream, without start codes, in order.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> stream);

struct ByteRange {
  std::size_t offset = 0, length = 0;
};

struct ParsedAccessUnit {
  std::vector<std::uint8_t> buffer;
  std::optional<ByteRange> sps, pps, frame;
  std::span<const std::uint8_t> range(const ByteRange &r) const { return {buffer.data() + r.offset, r.length}; }
};

ParsedAccessUnit parse_stream(std::span<const std::uint8_t> stream);

}  // namespace zul::display::pipeline
