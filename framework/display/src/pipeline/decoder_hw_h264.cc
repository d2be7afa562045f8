// The hardware H.264 decoder: Annex B parsing, sessions keyed by their
// parameter sets, and the hardware probe that decides the decoding context.
#include <cstring>

#include <fmt/format.h>

#include <zul/log.hpp>
#include <zul/display/pipeline/h264_parser.hpp>
#include <zul/display/pipeline/media.hpp>

#include "pipeline/platform/hw_video_decoder.hpp"

namespace zul::display::pipeline {

namespace {
constexpr const char *kDecoderHwH264Target = "ZUL:media";
}

std::string nalu::flags_text(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char *> names[] = {
      {SLICE, "SLICE"}, {IDR_SLICE, "IDR_SLICE"}, {SEI, "SEI"}, {SPS, "SPS"}, {PPS, "PPS"}, {AUD, "AUD"}};
  std::string out;
  for (const auto &[bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> out;
  const std::size_t n = s.size();
  auto start_code_at = [&](std::size_t i) { return i + 2 < n && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; };
  std::size_t i = 0;
  while (i < n && !start_code_at(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !(end + 2 < n && s[end] == 0 && s[end + 1] == 0 && (s[end + 2] == 0 || s[end + 2] == 1))) ++end;
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
    i = end;
    while (i < n && !start_code_at(i)) ++i;
  }
  return out;
}

ParsedAccessUnit parse_stream(std::span<const std::uint8_t> stream) {
  ParsedAccessUnit au;
  au.buffer.reserve(stream.size() + 1024);
  bool in_frame = false;
  for (auto unit : nal_units(stream)) {
    const std::uint32_t t = unit[0] & 0x1F;
    if (((1u << t) & nalu::SUPPORTED) == 0) continue;
    const std::size_t at = au.buffer.size();
    if (t == 7 || t == 8) {
      au.buffer.insert(au.buffer.end(), unit.begin(), unit.end());
      (t == 7 ? au.sps : au.pps) = ByteRange{at, unit.size()};
      in_frame = false;
      continue;
    }
    const std::uint32_t len = static_cast<std::uint32_t>(unit.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                    static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    au.buffer.insert(au.buffer.end(), prefix, prefix + 4);
    au.buffer.insert(au.buffer.end(), unit.begin(), unit.end());
    if (t == 1 || t == 5) {
      if (!in_frame || !au.frame) {
        au.frame = ByteRange{at, 0};
        in_frame = true;
      }
      au.frame->length = au.buffer.size() - au.frame->offset;
    }
  }
  return au;
}

namespace {

struct Session {
  std::vector<std::uint8_t> sps, pps;
  std::unique_ptr<platform::HwDecodeSession> session;
};

wuk::Result<std::unique_ptr<Session>, MediaError> create_session(std::span<const std::uint8_t> sps,
                                                                 std::span<const std::uint8_t> pps) {
  if (int st = platform::create_format_description(sps, pps); st != 0)
    return wuk::err(MediaError::failed(fmt::format("{} failed: {}", "H.264 parameter sets", st)));
  auto s = std::make_unique<Session>();
  if (int st = platform::create_session(sps, pps, s->session); st != 0)
    return wuk::err(MediaError::failed(fmt::format("{} failed: {}", "Hardware decoder session", st)));
  s->sps.assign(sps.begin(), sps.end());
  s->pps.assign(pps.begin(), pps.end());
  return s;
}

class VtDecoder final : public Decoder {
 public:
  VtDecoder() { ZUL_LOG_INFO(kDecoderHwH264Target, "Initialized hardware decoder {}", fmt::ptr(this)); }
  ~VtDecoder() override { ZUL_LOG_INFO(kDecoderHwH264Target, "Finalized hardware decoder {}", fmt::ptr(this)); }

  wuk::Result<wuk::Ok, MediaError> decode(std::uint32_t, std::uint32_t, std::span<const std::uint8_t> data, DecodeDest) override {
    ParsedAccessUnit au = parse_stream(data);
    if (au.sps && au.pps) {
      auto sps = au.range(*au.sps), pps = au.range(*au.pps);
      const bool same = session_ && std::equal(sps.begin(), sps.end(), session_->sps.begin(), session_->sps.end()) &&
                        std::equal(pps.begin(), pps.end(), session_->pps.begin(), session_->pps.end());
      if (!same) {
        auto s = create_session(sps, pps);
        if (s.is_err()) return wuk::err(std::move(s.error()));
        session_ = std::move(s.value());
      }
    }
    if (!au.frame) return wuk::err(MediaError{MediaErrorKind::PartialTile, "Empty payload"});
    if (!session_) return wuk::err(MediaError{MediaErrorKind::PartialTile, "No session available"});
    if (int st = session_->session->decode(au.range(*au.frame)); st != 0) {
      session_.reset();
      return wuk::err(MediaError{MediaErrorKind::HardwareFailure, fmt::format("Failed to decode: {}", st)});
    }
    // The stand-in never produces pictures.
    return wuk::err(MediaError{MediaErrorKind::PartialTile, "Dropped frame"});
  }

 private:
  std::unique_ptr<Session> session_;
};

// SPS and PPS of 1024x768 level 3.2 streams of each profile.
constexpr std::uint8_t kBaselineSps[] = {0x67, 0x42, 0xc0, 0x20, 0xd9, 0x00, 0x40, 0x06, 0x1b, 0x01, 0x10, 0x00, 0x00,
                                         0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x24, 0x80};
constexpr std::uint8_t kBaselinePps[] = {0x68, 0xcb, 0x83, 0xcb, 0x20};
constexpr std::uint8_t kMainSps[] = {0x67, 0x4d, 0x40, 0x20, 0xec, 0xa0, 0x20, 0x03, 0x0d, 0x80, 0x88, 0x00, 0x00,
                                     0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0xe0, 0x78, 0xc1, 0x8c, 0xb0};
constexpr std::uint8_t kMainPps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x20};
constexpr std::uint8_t kHighSps[] = {0x67, 0x64, 0x00, 0x20, 0xac, 0xd9, 0x40, 0x40, 0x06, 0x1b, 0x01, 0x10, 0x00,
                                     0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60};
constexpr std::uint8_t kHighPps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

}  // namespace

wuk::Result<std::unique_ptr<Decoder>, MediaError> make_vt_decoder(ImageFormat requested) {
  const bool ok = (requested & 0xFFFF) == 0x0410 &&
                  (color_space_of(requested) == fmt_bits::BT601 || color_space_of(requested) == fmt_bits::BT709);
  if (!ok) return wuk::err(MediaError::failed(fmt::format("Unsupported image format {}", format_text(requested))));
  return std::unique_ptr<Decoder>(new VtDecoder());
}

wuk::Result<ImageFormat, MediaError> probe_hw_format(Codec codec, std::uint32_t profile, ImageFormat format) {
  if (codec != Codec::H264) return wuk::err(MediaError::failed("Only h264 is supported"));
  if (layout_of(format) != fmt_bits::I420) return wuk::err(MediaError::failed("Only yuv420 is supported"));
  std::span<const std::uint8_t> sps, pps;
  switch (profile) {
    case ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_BASELINE: sps = kBaselineSps, pps = kBaselinePps; break;
    case ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN: sps = kMainSps, pps = kMainPps; break;
    case ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH: sps = kHighSps, pps = kHighPps; break;
    default:
      return wuk::err(MediaError::failed(
          fmt::format("Hardware conformance probing not supported for profile: {}",
                      codec_capability_name(static_cast<ZulDisplayCodecCapability>(profile)))));
  }
  auto s = create_session(sps, pps);
  if (s.is_err()) return wuk::err(std::move(s.error()));
  return (format & ~0xFFFFu) | 0x0410u;
}

}  // namespace zul::display::pipeline
