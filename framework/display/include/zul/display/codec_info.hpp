// Codec descriptions and capability lists (C interface:
// <zul/zul-display-codec-info.h>).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zul/zul-display-codec-info.h>

namespace zul::display {

using CodecCapability = ZulDisplayCodecCapability;

// "codec_tiles" (the name is lowercased first: "Codec_Tiles" too); anything
// else is UNKNOWN.
CodecCapability codec_capability_from_name(std::string_view name);
// "codec_tiles"; "unknown" for UNKNOWN and unlisted values.
std::string_view codec_capability_name(CodecCapability capability);
// "Tiles" (diagnostic form).
std::string_view codec_capability_debug_name(CodecCapability capability);

}  // namespace zul::display

// An ordered list of capabilities (duplicates kept); a plain value.
struct _ZulDisplayCodecCapabilities {
  std::vector<ZulDisplayCodecCapability> values;

  _ZulDisplayCodecCapabilities() = default;
  explicit _ZulDisplayCodecCapabilities(std::span<const ZulDisplayCodecCapability> list)
      : values(list.begin(), list.end()) {}
  // Unknown names are dropped, each with an info record naming it.
  static _ZulDisplayCodecCapabilities from_names(std::span<const std::string_view> names);
  std::vector<std::string> names() const;
  // Removes every occurrence, keeping the order of the others.
  void filter(ZulDisplayCodecCapability capability);
  bool contain(ZulDisplayCodecCapability capability) const;
};

namespace zul::display {

using CodecCapabilities = ::_ZulDisplayCodecCapabilities;

enum class CodecInfoOrigin : std::uint32_t { Client = 1, Server = 2 };

}  // namespace zul::display

struct _ZulDisplayCodecInfo {
  std::atomic<unsigned> refs{1};
  std::string codec_name;
  std::optional<std::string> codec_variant;
  bool quality_setting = false, tiles = false, tiles_group = false, lossless = false, full_range = false;
  std::vector<std::uint32_t> profiles;           // 0 baseline .. 6 professional
  std::vector<std::uint32_t> content_types;      // 0 qoi
  std::vector<std::uint32_t> subsampling_types;  // 0 4:4:4 .. 4 4:1:1
  std::vector<std::uint32_t> color_spaces;       // 0 rgb .. 5 ycck
};

namespace zul::display {

// A shared, immutable codec description.
class CodecInfo {
 public:
  // Any origin other than Server behaves as Client.
  CodecInfo(std::string_view codec_name, std::uint32_t origin, const CodecCapabilities &capabilities);
  CodecInfo(const CodecInfo &other) noexcept;
  CodecInfo(CodecInfo &&other) noexcept : inner_(other.inner_) { other.inner_ = nullptr; }
  CodecInfo &operator=(CodecInfo other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  ~CodecInfo();

  static CodecInfo from_c(const ZulDisplayCodecInfo *info) noexcept;  // one more reference
  ZulDisplayCodecInfo *to_c() const noexcept;                       // a new reference
  const ZulDisplayCodecInfo &record() const noexcept { return *inner_; }

  const std::string &codec_name() const noexcept { return inner_->codec_name; }
  // Flags, then profiles, content types, subsampling types, colour spaces.
  CodecCapabilities capabilities() const;
  // What both support, the first's order deciding; the names must agree
  // (a caller error otherwise: the process stops).
  static CodecInfo from_matching_info(const CodecInfo &first, const CodecInfo &second,
                                      std::optional<std::string_view> variant);
  // "codec_name:h264 codec_variant:default quality_setting:true ... color_spaces:(...)"
  std::string text() const;

 private:
  explicit CodecInfo(ZulDisplayCodecInfo *inner) noexcept : inner_(inner) {}
  ZulDisplayCodecInfo *inner_;
};

}  // namespace zul::display
