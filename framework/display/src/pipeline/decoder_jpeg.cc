// JPEG tiles through TurboJPEG, to BGRA or planar YUV, written into a bounded
// destination.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>

#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {

namespace {

class JpgDecoder final : public Decoder {
 public:
  JpgDecoder(tjhandle h, std::uint32_t layout) : handle_(h), layout_(layout) {}
  ~JpgDecoder() override { tjDestroy(handle_); }

  wuk::Result<wuk::Ok, MediaError> decode(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> data, DecodeDest dest) override {
    if (layout_ == fmt_bits::BGRA) return decompress_bgra(w, h, data, dest.memory);
    return decompress_yuv(w, h, data, dest.memory);
  }

 private:
  std::string error_text() { return tjGetErrorStr2(handle_); }

  wuk::Result<wuk::Ok, MediaError> header(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data, int &jw, int &jh,
                     int &subsamp) {
    if (data.size() > ULONG_MAX ||
        tjDecompressHeader2(handle_, const_cast<unsigned char *>(data.data()), data.size(), &jw, &jh, &subsamp) != 0)
      return wuk::err(MediaError::failed(fmt::format("Failed to read JPEG header: {}", error_text())));
    const std::uint64_t wl = (std::uint64_t{W} + 255) / 256 * 256, hl = (std::uint64_t{H} + 255) / 256 * 256;
    if (jw < 1 || jh < 1 || static_cast<std::uint64_t>(jw) > wl || static_cast<std::uint64_t>(jh) > hl)
      return wuk::err(MediaError::failed(fmt::format("JPEG dimensions {}x{} out of range (max {}x{})", jw, jh, wl, hl)));
    return wuk::ok;
  }

  wuk::Result<wuk::Ok, MediaError> decompress_bgra(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> dst) {
    int jw = 0, jh = 0, subsamp = 0;
    if (auto st = header(W, H, data, jw, jh, subsamp); st.is_err()) return st;
    const std::uint64_t need = std::uint64_t{W} * H * 4;
    if (dst.size() < need)
      return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {}x{}", dst.size(), W, H)));
    auto *src = const_cast<unsigned char *>(data.data());
    constexpr int flags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
    if (static_cast<std::uint32_t>(jw) == W && static_cast<std::uint32_t>(jh) == H) {
      if (tjDecompress2(handle_, src, data.size(), dst.data(), jw, jw * 4, jh, TJPF_BGRA, flags) != 0)
        return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", error_text())));
      return wuk::ok;
    }
    std::vector<std::uint8_t> tmp(static_cast<std::size_t>(jw) * 4 * jh);
    if (tjDecompress2(handle_, src, data.size(), tmp.data(), jw, jw * 4, jh, TJPF_BGRA, flags) != 0)
      return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", error_text())));
    const std::size_t rows = std::min<std::size_t>(jh, H), row = std::min<std::size_t>(jw, W) * 4;
    for (std::size_t y = 0; y < rows; ++y)
      std::memcpy(dst.data() + y * W * 4, tmp.data() + y * static_cast<std::size_t>(jw) * 4, row);
    return wuk::ok;
  }

  wuk::Result<wuk::Ok, MediaError> decompress_yuv(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data,
                             std::span<std::uint8_t> dst) {
    int jw = 0, jh = 0, subsamp = 0;
    if (auto st = header(W, H, data, jw, jh, subsamp); st.is_err()) return st;
    const int expected = layout_ == fmt_bits::I420 ? TJSAMP_420 : TJSAMP_444;
    if (subsamp != expected)
      return wuk::err(MediaError::failed(fmt::format("JPEG subsampling {} does not match expected {}", subsamp, expected)));
    const std::uint32_t shift = layout_ == fmt_bits::I420 ? 1 : 0;
    // Planes of a w x h image: chroma ceil(w/2) x ceil(h/2) for 4:2:0.
    auto plane_layout = [shift](std::size_t w, std::size_t h, std::size_t off[3], int stride[3]) {
      const std::size_t cw = plane_dim(w, shift), ch = plane_dim(h, shift);
      off[0] = 0, off[1] = w * h, off[2] = w * h + cw * ch;
      stride[0] = static_cast<int>(w), stride[1] = stride[2] = static_cast<int>(cw);
      return w * h + 2 * cw * ch;
    };
    std::size_t doff[3];
    int dstride[3];
    const std::size_t need = plane_layout(W, H, doff, dstride);
    if (dst.size() < need)
      return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {}x{}", dst.size(), W, H)));
    auto *src = const_cast<unsigned char *>(data.data());
    if (static_cast<std::uint32_t>(jw) == W && static_cast<std::uint32_t>(jh) == H) {
      unsigned char *planes[3] = {dst.data() + doff[0], dst.data() + doff[1], dst.data() + doff[2]};
      if (tjDecompressToYUVPlanes(handle_, src, data.size(), planes, jw, dstride, jh, TJFLAG_FASTDCT) != 0)
        return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", error_text())));
      return wuk::ok;
    }
    std::size_t soff[3];
    int sstride[3];
    std::vector<std::uint8_t> tmp(plane_layout(jw, jh, soff, sstride));
    unsigned char *planes[3] = {tmp.data() + soff[0], tmp.data() + soff[1], tmp.data() + soff[2]};
    if (tjDecompressToYUVPlanes(handle_, src, data.size(), planes, jw, sstride, jh, TJFLAG_FASTDCT) != 0)
      return wuk::err(MediaError::failed(fmt::format("Failed to decode: {}", error_text())));
    for (int p = 0; p < 3; ++p) {
      const std::uint32_t s = p == 0 ? 0 : shift;
      const std::size_t rows = std::min(plane_dim(jh, s), plane_dim(H, s));
      const std::size_t cols = std::min(plane_dim(jw, s), plane_dim(W, s));
      for (std::size_t y = 0; y < rows; ++y)
        std::memcpy(dst.data() + doff[p] + y * dstride[p], tmp.data() + soff[p] + y * sstride[p], cols);
    }
    return wuk::ok;
  }

  tjhandle handle_;
  std::uint32_t layout_;
};

}  // namespace

wuk::Result<std::unique_ptr<Decoder>, MediaError> make_jpeg_decoder(std::uint32_t layout) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return wuk::err(MediaError::failed(fmt::format("Failed to initialize: {}", tjGetErrorStr2(nullptr))));
  return std::unique_ptr<Decoder>(new JpgDecoder(h, layout));
}

const std::vector<ZulDisplayCodecCapability> &jpeg_capabilities() {
  static const std::vector<ZulDisplayCodecCapability> caps{
      ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420,
      ZUL_DISPLAY_CODEC_CAPABILITY_TILES, ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP,
      ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING};
  return caps;
}

wuk::Result<QueryResult, MediaError> jpeg_query(Codec, const Capabilities &caps, MediaOptions, std::uint32_t width,
                                                std::uint32_t height) {
  const auto has = [&](std::uint32_t v) { return std::find(caps.begin(), caps.end(), v) != caps.end(); };
  ImageFormat f;
  std::uint32_t unit;
  int subsamp;
  if (has(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420)) {
    f = kFormatI420Bt601Full, unit = 16, subsamp = TJSAMP_420;
  } else if (has(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444)) {
    f = kFormatI444Bt601Full, unit = 8, subsamp = TJSAMP_444;
  } else {
    return wuk::err(MediaError::failed("Only yuv444 and yuv420 are supported"));
  }
  const std::uint32_t w = round_up_to_unit(width, unit), h = round_up_to_unit(height, unit);
  const unsigned long tj = tjBufSizeYUV2(static_cast<int>(w), 1, static_cast<int>(h), subsamp);
  const std::uint64_t img = image_size(f, w, h);
  if (tj != img) return wuk::err(MediaError::failed(fmt::format("Buffer size {} != image size {}", tj, img)));
  return QueryResult{f, w, h};
}

wuk::Result<std::unique_ptr<Decoder>, MediaError> jpeg_create(const DecoderRequest &r) {
  if (r.requested == kFormatBgraMem) return make_jpeg_decoder(fmt_bits::BGRA);
  if (r.requested == kFormatI444Bt601Full || r.requested == kFormatI420Bt601Full)
    return make_jpeg_decoder(layout_of(r.requested));
  return wuk::err(MediaError::failed(fmt::format("Unsupported image format {}", format_text(r.requested))));
}

}  // namespace zul::display::pipeline
