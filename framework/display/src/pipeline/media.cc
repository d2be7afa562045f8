// Decoder choice and the per-stream display decoder.
#include <zul/display/pipeline/media.hpp>

#include <sched.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <turbojpeg.h>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-render-config.h>

namespace zul::display::pipeline {

namespace {
constexpr const char *kMediaTarget = "ZUL:media";
using Cap = ZulDisplayCodecCapability;

bool has(const Capabilities &caps, std::uint32_t v) { return std::find(caps.begin(), caps.end(), v) != caps.end(); }

const std::vector<Cap> &builtin_caps(Codec c) {
  static const std::vector<Cap> jpeg{ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420,
                                     ZUL_DISPLAY_CODEC_CAPABILITY_TILES, ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP,
                                     ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING};
  static const std::vector<Cap> lz4{
      ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING,     ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI,
      ZUL_DISPLAY_CODEC_CAPABILITY_TILES,                 ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB,       ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  static const std::vector<Cap> h264{
      ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING,       ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
      ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,          ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_BASELINE,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL,      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
      ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  static const std::vector<Cap> av1{
      ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING,       ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
      ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,          ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_PROFESSIONAL,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL,      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
      ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  switch (c) {
    case Codec::Jpg: return jpeg;
    case Codec::Lz4: return lz4;
    case Codec::H264: return h264;
    case Codec::Av1: break;
  }
  return av1;
}

struct ContextKey {
  std::uint32_t profile;
  ImageFormat format;
  std::uint8_t hardware;
  std::uint8_t codec;
  auto operator<=>(const ContextKey &) const = default;
};
}  // namespace

constexpr auto kMediaCodecTexts = zul::enum_texts<Codec>({
    {Codec::Jpg, "jpeg"},
    {Codec::Lz4, "lz4"},
    {Codec::H264, "h264"},
    {Codec::Av1, "av1"},
});
static_assert(kMediaCodecTexts.covers(Codec::Jpg, Codec::Av1));

constexpr auto kMediaCodecDebugNames = zul::enum_texts<Codec>({
    {Codec::Jpg, "Jpg"},
    {Codec::Lz4, "Lz4"},
    {Codec::H264, "H264"},
    {Codec::Av1, "Av1"},
});
static_assert(kMediaCodecDebugNames.covers(Codec::Jpg, Codec::Av1));

std::string_view codec_text(Codec c) { return kMediaCodecTexts.text(c, "av1"); }

std::string_view codec_debug_name(Codec c) { return kMediaCodecDebugNames.text(c, "Av1"); }

constexpr auto kMediaContextTypeTexts = zul::enum_texts<ContextType>({
    {ContextType::Vt, "hardware"},
    {ContextType::Ffmpeg, "ffmpeg"},
});
static_assert(kMediaContextTypeTexts.covers(ContextType::Vt, ContextType::Ffmpeg));

std::string_view context_type_text(ContextType t) { return kMediaContextTypeTexts.text(t, "ffmpeg"); }

wuk::Result<Codec, MediaError> parse_codec(std::string_view text) {
  for (Codec c : {Codec::Jpg, Codec::Lz4, Codec::H264, Codec::Av1})
    if (codec_text(c) == text) return c;
  return wuk::err(MediaError{MediaErrorKind::HardwareFailure, fmt::format("Unknown codec name '{}'", text)});
}

wuk::Result<DisplayCompressedData, std::string> DisplayCompressedData::build(std::vector<std::uint8_t> payload,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::vector<CompressedUnit> units) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  const std::span<const std::uint8_t> bytes(*owned);
  return share(std::move(owned), bytes, width, height, std::move(units));
}

wuk::Result<DisplayCompressedData, std::string> DisplayCompressedData::share(std::shared_ptr<const void> owner,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::vector<CompressedUnit> units) {
  for (const auto &u : units)
    if (std::uint64_t{u.offset} + u.length > bytes.size()) return wuk::err(std::string("SliceOutOfBounds"));
  DisplayCompressedData d;
  d.owner = std::move(owner);
  d.payload = bytes;
  d.width = width;
  d.height = height;
  d.units = std::move(units);
  return d;
}

std::vector<std::pair<std::string, std::vector<std::string>>> candidates(
    std::optional<std::vector<std::string>> enabled, bool keep_tiles_groups, bool keep_full_range, bool keep_444,
    std::optional<std::string> lossless_color_space) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (Codec c : {Codec::H264, Codec::Jpg, Codec::Lz4}) {
    const std::string name(codec_text(c));
    if (enabled && std::find(enabled->begin(), enabled->end(), name) == enabled->end()) continue;
    CodecCapabilities caps(builtin_caps(c));
    if (!keep_tiles_groups) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP);
    if (!keep_full_range) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL);
    if (!keep_444) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444);
    if (caps.contain(ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING)) {
      if (lossless_color_space == "yuv_rec601") {
        caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709);
      } else if (lossless_color_space == "yuv_rec709") {
        caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601);
      } else {
        caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709);
        caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601);
        caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420);
      }
    }
    out.emplace_back(name, caps.names());
  }
  return out;
}

MediaOptions media_options(Codec codec, bool hardware_allowed, std::uint32_t renderer_caps, std::uint32_t n_heads,
                           std::optional<std::uint32_t> n_processors) {
  MediaOptions o;
  if (is_video(codec) && hardware_allowed) {
    if (renderer_caps & ZUL_RENDERER_CAP_SUPPORT_VA_DRM)
      o.hardware = 2;
    else if (renderer_caps & ZUL_RENDERER_CAP_SUPPORT_VT)
      o.hardware = 1;
  }
  if (n_heads >= 2) {
    std::uint32_t procs = n_processors.value_or(available_processors());
    if (procs == 0) procs = 1;
    o.threads = std::max<std::uint32_t>(1, procs / n_heads);
  }
  return o;
}

wuk::Result<ProbedContext, MediaError> probe_context(Codec codec, const Capabilities &caps, std::uint8_t hardware) {
  std::optional<std::uint32_t> matrix, subsampling, profile;
  for (std::uint32_t c : caps) {
    switch (c) {
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601:
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709:
        if (!matrix) matrix = c;
        break;
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB:
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_GRAY:
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_CMYK:
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YCCK:
        if (!matrix) return wuk::err(MediaError::failed("Only bt601 and bt709 are supported"));
        break;
      case ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444:
      case ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420:
        if (!subsampling) subsampling = c;
        break;
      case ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_422:
      case ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_440:
      case ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_411:
        if (!subsampling) return wuk::err(MediaError::failed("Only yuv444 and yuv420 are supported"));
        break;
      default:
        if (c >= 12 && c <= 18 && !profile) {
          const std::vector<std::uint32_t> ok = codec == Codec::Av1 ? std::vector<std::uint32_t>{18, 13, 14}
                                                                    : std::vector<std::uint32_t>{12, 13, 14};
          if (!has(ok, c)) {
            std::vector<std::string> names;
            for (auto v : ok) names.emplace_back(codec_capability_debug_name(static_cast<Cap>(v)));
            return wuk::err(MediaError::failed(fmt::format("Only {} are supported", fmt::join(names, ", "))));
          }
          profile = c;
        }
    }
  }
  ImageFormat format = (subsampling == ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420 ? fmt_bits::I420 : fmt_bits::I444) |
                       fmt_bits::MEM |
                       (matrix == ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601 ? fmt_bits::BT601 : fmt_bits::BT709) |
                       (has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL) ? fmt_bits::FULL_RANGE : 0);

  static std::mutex cache_mutex;
  static std::map<ContextKey, std::pair<ContextType, ImageFormat>> *cache = nullptr;
  std::lock_guard l(cache_mutex);
  if (cache == nullptr) {
    install_ffmpeg_log_callback();
    cache = new std::map<ContextKey, std::pair<ContextType, ImageFormat>>();
  }
  const ContextKey key{profile.value_or(0), format, hardware, static_cast<std::uint8_t>(codec)};
  if (auto it = cache->find(key); it != cache->end())
    return ProbedContext{key.profile, it->second.first, it->second.second};
  std::pair<ContextType, ImageFormat> chosen{ContextType::Ffmpeg, (format & ~0xFF00u) | fmt_bits::FFMPEG};
  if (hardware != 0) {
    auto hw = probe_hw_format(codec, key.profile, format);
    if (hw.is_ok()) {
      chosen = {ContextType::Vt, hw.value()};
    } else {
      ZUL_LOG_INFO(kMediaTarget, "Hardware decoder probe failed: {}", hw.error().message);
      ZUL_LOG_DEBUG(kMediaTarget, "Hardware context is not available on this platform");
    }
  }
  ZUL_LOG_INFO(kMediaTarget, "Selected context: {}, image-format: {}", context_type_text(chosen.first),
               format_text(chosen.second));
  cache->emplace(key, chosen);
  return ProbedContext{key.profile, chosen.first, chosen.second};
}

namespace {
std::uint32_t round_up(std::uint32_t v, std::uint32_t m) {
  if (m <= 1) return v;
  const std::uint64_t r = (std::uint64_t{v} + m - 1) / m * m;
  return r > UINT32_MAX ? UINT32_MAX / m * m : static_cast<std::uint32_t>(r);
}
}  // namespace

wuk::Result<QueryResult, MediaError> query(Codec codec, const Capabilities &caps, MediaOptions options,
                                           std::uint32_t width, std::uint32_t height) {
  switch (codec) {
    case Codec::Jpg: {
      ImageFormat f;
      std::uint32_t unit;
      int subsamp;
      if (has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420)) {
        f = kFormatI420Bt601Full, unit = 16, subsamp = TJSAMP_420;
      } else if (has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444)) {
        f = kFormatI444Bt601Full, unit = 8, subsamp = TJSAMP_444;
      } else {
        return wuk::err(MediaError::failed("Only yuv444 and yuv420 are supported"));
      }
      const std::uint32_t w = round_up(width, unit), h = round_up(height, unit);
      const unsigned long tj = tjBufSizeYUV2(static_cast<int>(w), 1, static_cast<int>(h), subsamp);
      const std::uint64_t img = image_size(f, w, h);
      if (tj != img) return wuk::err(MediaError::failed(fmt::format("Buffer size {} != image size {}", tj, img)));
      return QueryResult{f, w, h};
    }
    case Codec::Lz4: {
      auto sf = lz4_stream_format(caps);
      if (sf.is_err()) return wuk::err(std::move(sf.error()));
      const ImageFormat f = sf.value();
      std::uint32_t w = width;
      if (has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI) && layout_of(f) == fmt_bits::RGB && w < UINT32_MAX)
        w += 1;
      const std::uint32_t m = mcu(f);
      return QueryResult{f, round_up(w, m), round_up(height, m)};
    }
    case Codec::H264:
    case Codec::Av1: break;
  }
  auto ctx = probe_context(codec, caps, options.hardware);
  if (ctx.is_err()) return wuk::err(std::move(ctx.error()));
  const ImageFormat f = ctx.value().format;
  if (source_of(f) == fmt_bits::MEM) return QueryResult{f, width, height};
  return QueryResult{f, 0, 0};
}

wuk::Result<std::unique_ptr<Decoder>, MediaError> create_decoder(Codec codec, const Capabilities &caps,
                                                                 std::uint32_t threads, std::uint8_t hardware,
                                                                 ImageFormat requested, PictureBound bound,
                                                                 std::uint32_t frame_threads) {
  auto unsupported = [&] { return wuk::err(MediaError::failed(fmt::format("Unsupported image format {}", format_text(requested)))); };
  switch (codec) {
    case Codec::Lz4: {
      const bool accepted = requested == kFormatBgraMem || requested == kFormatRgbMem ||
                            requested == (fmt_bits::NV12 | fmt_bits::MEM | fmt_bits::BT601) ||
                            requested == (fmt_bits::NV12 | fmt_bits::MEM | fmt_bits::BT709);
      if (!accepted) return unsupported();
      auto sf = lz4_stream_format(caps);
      if (sf.is_err()) return wuk::err(std::move(sf.error()));
      const ImageFormat stream = sf.value();
      if (requested != kFormatBgraMem && requested != stream)
        return wuk::err(MediaError::failed(fmt::format("Output format {} does not match requested {}",
                                                       format_text(stream), format_text(requested))));
      const bool qoi = has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI);
      if (qoi && layout_of(stream) != fmt_bits::RGB)
        return wuk::err(MediaError::failed("QOI content type requires RGB color space"));
      return make_lz4_decoder(stream, requested, qoi);
    }
    case Codec::Jpg:
      if (requested == kFormatBgraMem) return make_jpeg_decoder(fmt_bits::BGRA);
      if (requested == kFormatI444Bt601Full || requested == kFormatI420Bt601Full)
        return make_jpeg_decoder(layout_of(requested));
      return unsupported();
    case Codec::H264:
    case Codec::Av1: break;
  }
  auto ctx = probe_context(codec, caps, hardware);
  if (ctx.is_err()) return wuk::err(std::move(ctx.error()));
  if (ctx.value().type == ContextType::Vt) return make_vt_decoder(requested);
  const std::uint32_t layout = layout_of(requested);
  const bool yuv_ffmpeg = (layout == fmt_bits::I444 || layout == fmt_bits::I420 || layout == fmt_bits::NV12) &&
                          layout_valid(requested) && source_of(requested) == fmt_bits::FFMPEG &&
                          (color_space_of(requested) == fmt_bits::BT601 || color_space_of(requested) == fmt_bits::BT709);
  if (requested != kFormatBgraMem && !yuv_ffmpeg) return unsupported();
  if (requested == kFormatBgraMem && hardware != 0)
    ZUL_LOG_DEBUG(kMediaTarget, "Hardware context is not available on this platform");
  if (layout == fmt_bits::NV12) {
    if (hardware == 0) return wuk::err(MediaError::failed("NV12 requires hardware acceleration"));
    // The hardware-context path is not built on this platform (the media
    // options never select it).
    return wuk::err(MediaError::failed("No valid hardware config found"));
  }
  auto dec = make_ffmpeg_decoder(codec, threads, ctx.value().format, requested, bound,
                                 codec == Codec::H264 ? frame_threads : 0);
  if (dec.is_ok()) ZUL_LOG_INFO(kMediaTarget, "Initialized ffmpeg {} decoder {}", "software", fmt::ptr(dec.value().get()));
  return dec;
}

std::uint32_t h264_slice_count(std::span<const std::uint8_t> unit) noexcept {
  std::uint32_t slices = 0;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::uint8_t type = unit[i + 3] & 0x1F;
    if (type == 1 || type == 5) ++slices;
    i += 3;
  }
  return slices;
}

std::uint32_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t h264_decode_threads(std::uint32_t budget, std::uint32_t slices) noexcept {
  if (budget == 0) budget = available_processors();
  budget = std::min<std::uint32_t>(budget, 64);
  if (slices <= 1) return budget;
  for (std::uint32_t t = std::min(budget, slices); t > 1; --t)
    if (slices % t == 0) return t;
  return 1;
}

std::uint32_t h264_frame_threads(std::uint32_t budget) noexcept {
  if (budget == 0) budget = available_processors();
  return std::min<std::uint32_t>(budget, kFrameThreadsMax - 1) + 1;
}

bool h264_starts_afresh(std::span<const std::uint8_t> unit) noexcept {
  bool idr = false, sps = false, pps = false;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::uint8_t type = unit[i + 3] & 0x1F;
    idr = idr || type == 5, sps = sps || type == 7, pps = pps || type == 8;
    // Anything else coded (a non-IDR slice): not a picture to start from.
    if (type == 1) return false;
    i += 3;
  }
  return idr && sps && pps;
}

bool picture_fits_tile(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                       std::uint32_t height) {
  auto fits = [](std::uint64_t frame, std::uint64_t tile) { return frame >= (tile & ~std::uint64_t{1}) && frame <= (tile + 15) / 16 * 16; };
  return fits(frame_width, width) && fits(frame_height, height);
}

wuk::Result<wuk::Ok, MediaError> DisplayDecoder::decode(ImageFormat requested, const DisplayCompressedData &input, DecodeDest dest,
                                   PictureBound head) {
  if (is_video(codec_)) {
    std::optional<wuk::Result<wuk::Ok, MediaError>> outcome;
    decode_then(requested, input, dest, head, [&outcome](wuk::Result<wuk::Ok, MediaError> r) { outcome = std::move(r); });
    finish();
    return std::move(*outcome);
  }
  return decode_still(requested, input, dest);
}

void DisplayDecoder::decode_then(ImageFormat requested, const DisplayCompressedData &input, DecodeDest dest,
                                 PictureBound head, DecodeDone done) {
  if (!is_video(codec_)) {
    // Still images decode in the call; a video decoder never runs beside
    // them (a stream has one codec).
    done(decode_still(requested, input, dest));
    return;
  }
  // An outcome decided here comes after those still being converted.
  const auto refuse = [this, &done](MediaError e) {
    finish();
    done(wuk::err(std::move(e)));
  };
  if (!input.units.empty())
    return refuse(MediaError{MediaErrorKind::HardwareFailure,
                             fmt::format("{} decoder requires full frame data", codec_text(codec_))});
  const PictureBound bound = head.width != 0 && head.height != 0 ? head : PictureBound{input.width, input.height};
  if (decoder_ && bound != bound_) {
    // A head of another size: its stream starts again with pictures of
    // that size, which the old decoder's limit may refuse.
    ZUL_LOG_INFO(kMediaTarget, "Restarting {} decoder for a picture bound of {}x{}", codec_debug_name(codec_),
                 bound.width, bound.height);
    decoder_.reset();
  }
  if (!decoder_) {
    // H.264's slice threads follow the stream: its first access unit (an
    // IDR picture with its parameter sets) says how many slices a
    // picture has.
    const std::uint32_t threads = codec_ == Codec::H264
                                      ? h264_decode_threads(options_.threads, h264_slice_count(input.bytes()))
                                      : options_.threads;
    // Frame threads, should the stream outrun its slice threads: on the
    // whole budget, whatever the slices.
    const std::uint32_t frame_threads = codec_ == Codec::H264 ? h264_frame_threads(options_.threads) : 0;
    auto d = create_decoder(codec_, caps_, threads, options_.hardware, requested, bound, frame_threads);
    if (d.is_err()) return refuse(std::move(d.error()));
    decoder_ = std::move(d.value());
    decoder_->set_backlog(backlog_);
    bound_ = bound;
  }
  decoder_->decode_then(input.width, input.height, input.bytes(), dest, std::move(done));
}

wuk::Result<wuk::Ok, MediaError> DisplayDecoder::decode_still(ImageFormat requested, const DisplayCompressedData &input,
                                                              DecodeDest dest) {
  auto d = create_decoder(codec_, caps_, 0, 0, requested);
  if (d.is_err()) return wuk::err(std::move(d.error()));
  Decoder &dec = *d.value();
  if (input.units.empty()) return dec.decode(input.width, input.height, input.bytes(), dest);
  const auto bytes = input.bytes();
  std::size_t offset = 0;
  for (const auto &u : input.units) {
    if (std::uint64_t{u.offset} + u.length > bytes.size())
      return wuk::err(MediaError::failed("Unit lies outside the payload"));
    const std::uint64_t size = image_size(requested, u.width, u.height);
    if (offset + size > dest.memory.size())
      return wuk::err(MediaError::failed(fmt::format("Unit of {}x{} does not fit in its destination", u.width, u.height)));
    DecodeDest sub{dest.memory.subspan(offset, size), nullptr};
    if (auto st = dec.decode(u.width, u.height, bytes.subspan(u.offset, u.length), sub); st.is_err()) return st;
    offset += size;
  }
  return wuk::ok;
}

}  // namespace zul::display::pipeline
