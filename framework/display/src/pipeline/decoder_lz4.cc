// LZ4 tiles: raw RGB or NV12 pixels, or the QOI-style coded RGB image.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <lz4.h>

#include <pxq/color.hpp>
#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {

namespace cp = zul_color_primitives;

wuk::Result<ImageFormat, MediaError> lz4_stream_format(const Capabilities &caps) {
  auto has = [&](std::uint32_t v) { return std::find(caps.begin(), caps.end(), v) != caps.end(); };
  if (has(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB)) return ImageFormat{kFormatRgbMem};
  if (has(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420)) {
    if (has(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709)) return ImageFormat{0x40110};
    if (has(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601)) return ImageFormat{0x20110};
    return wuk::err(MediaError::failed("Only bt601 and bt709 are supported for yuv420"));
  }
  return wuk::err(MediaError::failed("Only rgb and yuv420 are supported"));
}

void qoi_decode_portable(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h,
                         std::span<std::uint8_t> dest) {
  std::uint8_t c0 = 0, c1 = 0, c2 = 0;
  std::uint8_t table[64][3] = {};
  std::uint32_t run = 0;
  std::size_t pos = 0;
  const std::uint64_t n = std::uint64_t{w} * h;
  const std::uint64_t limit = std::min<std::uint64_t>(n, dest.size() / 3);
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (run > 0) {
      --run;
    } else if (pos < coded.size()) {
      const std::uint8_t tag = coded[pos++];
      if (tag == 0xFF) {
        // A truncated tail reads as zeros.
        c0 = pos < coded.size() ? coded[pos] : 0;
        c1 = pos + 1 < coded.size() ? coded[pos + 1] : 0;
        c2 = pos + 2 < coded.size() ? coded[pos + 2] : 0;
        pos += 3;
      } else if (tag < 0x40) {
        c0 = table[tag][0], c1 = table[tag][1], c2 = table[tag][2];
      } else if (tag < 0x80) {
        c0 = static_cast<std::uint8_t>(c0 + ((tag >> 4) & 3) - 2);
        c1 = static_cast<std::uint8_t>(c1 + ((tag >> 2) & 3) - 2);
        c2 = static_cast<std::uint8_t>(c2 + (tag & 3) - 2);
      } else {
        run = tag & 0x7F;
      }
      auto &slot = table[(3u * c0 + 5u * c1 + 7u * c2) % 64];
      slot[0] = c0, slot[1] = c1, slot[2] = c2;
    }
    std::uint8_t *out = dest.data() + 3 * i;
    out[0] = c2, out[1] = c1, out[2] = c0;
  }
}

void qoi_decode(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> dest) {
  // Chosen once per process; the static's initialisation is thread-safe.
  static const auto decode = qoi_ssse3_supported() ? &qoi_decode_ssse3 : &qoi_decode_portable;
  decode(coded, w, h, dest);
}

wuk::Result<wuk::Ok, MediaError> lz4_decode(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> block,
                       std::span<std::uint8_t> dest, std::size_t expected, bool qoi) {
  if (block.size() > static_cast<std::size_t>(INT32_MAX)) return wuk::err(MediaError::failed("Failed to decode: -1"));
  if (!qoi) {
    if (expected > dest.size() || expected > static_cast<std::size_t>(INT32_MAX))
      return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {} bytes", dest.size(), expected)));
    const int r = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()),
                                      reinterpret_cast<char *>(dest.data()), static_cast<int>(block.size()),
                                      static_cast<int>(expected));
    if (r < 0) return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", r)));
    if (static_cast<std::size_t>(r) != expected)
      return wuk::err(MediaError::failed(fmt::format("Decompressed size {} does not match expected {}", r, expected)));
    return wuk::ok;
  }
  const std::uint64_t cap = std::uint64_t{w} * h * 4;
  if (cap > static_cast<std::uint64_t>(INT32_MAX)) return wuk::err(MediaError::failed("Failed to decode: image too large"));
  if (std::uint64_t{w} * h * 3 > dest.size())
    return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {}x{}", dest.size(), w, h)));
  std::vector<std::uint8_t> tmp(cap + 3);
  const int r = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()), reinterpret_cast<char *>(tmp.data()),
                                    static_cast<int>(block.size()), static_cast<int>(cap));
  if (r < 0) return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", r)));
  qoi_decode(std::span<const std::uint8_t>(tmp.data(), static_cast<std::size_t>(r)), w, h, dest);
  return wuk::ok;
}

namespace {

class Lz4Decoder final : public Decoder {
 public:
  Lz4Decoder(ImageFormat stream, ImageFormat output, bool qoi) : stream_(stream), output_(output), qoi_(qoi) {}

  wuk::Result<wuk::Ok, MediaError> decode(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data, DecodeDest dest) override {
    const std::uint64_t size = image_size(stream_, W, H);
    if (size > SIZE_MAX / 2) return wuk::err(MediaError::failed("Image too large"));
    if (output_ != kFormatBgraMem) return lz4_decode(W, H, data, dest.memory, size, qoi_);
    // Checked before the temporary buffer: the size comes from the server.
    const std::uint64_t need = std::uint64_t{W} * H * 4;
    if (dest.memory.size() < need)
      return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {}x{}", dest.memory.size(), W, H)));
    std::vector<std::uint8_t> tmp(size + 1);
    if (auto st = lz4_decode(W, H, data, std::span<std::uint8_t>(tmp.data(), size), size, qoi_); st.is_err()) return st;
    cp::BufferFormat dst_fmt{cp::PixelFormat::Bgra, cp::ColorSpace::Rgb, 1};
    cp::DstPlane dst[1] = {{dest.memory.data(), static_cast<std::size_t>(need)}};
    cp::Status st;
    if (layout_of(stream_) == fmt_bits::RGB) {
      cp::SrcPlane src[1] = {{tmp.data(), static_cast<std::size_t>(size)}};
      st = cp::convert_image(W, H, {cp::PixelFormat::Rgb, cp::ColorSpace::Rgb, 1}, std::nullopt, src, dst_fmt,
                             std::nullopt, dst);
    } else if (layout_of(stream_) == fmt_bits::NV12) {
      const std::size_t luma = std::size_t{W} * H;
      cp::SrcPlane src[2] = {{tmp.data(), luma}, {tmp.data() + luma, static_cast<std::size_t>(size) - luma}};
      const auto cs = color_space_of(stream_) == fmt_bits::BT601 ? cp::ColorSpace::Bt601 : cp::ColorSpace::Bt709;
      st = cp::convert_image(W, H, {cp::PixelFormat::Nv12, cs, 2}, std::nullopt, src, dst_fmt, std::nullopt, dst);
    } else {
      return wuk::err(MediaError::failed(fmt::format("Unsupported source format {}", format_text(stream_))));
    }
    if (st) return wuk::err(MediaError::failed(fmt::format("Failed to convert: {}", cp::to_string(*st))));
    return wuk::ok;
  }

 private:
  ImageFormat stream_, output_;
  bool qoi_;
};

}  // namespace

std::unique_ptr<Decoder> make_lz4_decoder(ImageFormat stream_format, ImageFormat output, bool qoi) {
  return std::make_unique<Lz4Decoder>(stream_format, output, qoi);
}

const std::vector<ZulDisplayCodecCapability> &lz4_capabilities() {
  static const std::vector<ZulDisplayCodecCapability> caps{
      ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING,     ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI,
      ZUL_DISPLAY_CODEC_CAPABILITY_TILES,                 ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB,       ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  return caps;
}

wuk::Result<QueryResult, MediaError> lz4_query(Codec, const Capabilities &caps, MediaOptions, std::uint32_t width,
                                               std::uint32_t height) {
  auto sf = lz4_stream_format(caps);
  if (sf.is_err()) return wuk::err(std::move(sf.error()));
  const ImageFormat f = sf.value();
  const bool qoi = std::find(caps.begin(), caps.end(), ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI) != caps.end();
  std::uint32_t w = width;
  if (qoi && layout_of(f) == fmt_bits::RGB && w < UINT32_MAX) w += 1;
  const std::uint32_t m = mcu(f);
  return QueryResult{f, round_up_to_unit(w, m), round_up_to_unit(height, m)};
}

wuk::Result<std::unique_ptr<Decoder>, MediaError> lz4_create(const DecoderRequest &r) {
  const ImageFormat requested = r.requested;
  const bool accepted = requested == kFormatBgraMem || requested == kFormatRgbMem ||
                        requested == (fmt_bits::NV12 | fmt_bits::MEM | fmt_bits::BT601) ||
                        requested == (fmt_bits::NV12 | fmt_bits::MEM | fmt_bits::BT709);
  if (!accepted) return wuk::err(MediaError::failed(fmt::format("Unsupported image format {}", format_text(requested))));
  auto sf = lz4_stream_format(r.caps);
  if (sf.is_err()) return wuk::err(std::move(sf.error()));
  const ImageFormat stream = sf.value();
  if (requested != kFormatBgraMem && requested != stream)
    return wuk::err(MediaError::failed(fmt::format("Output format {} does not match requested {}",
                                                   format_text(stream), format_text(requested))));
  const bool qoi = std::find(r.caps.begin(), r.caps.end(), ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI) != r.caps.end();
  if (qoi && layout_of(stream) != fmt_bits::RGB)
    return wuk::err(MediaError::failed("QOI content type requires RGB color space"));
  return make_lz4_decoder(stream, requested, qoi);
}

}  // namespace zul::display::pipeline
