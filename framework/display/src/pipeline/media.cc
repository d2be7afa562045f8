// Decoder choice and the per-stream display decoder.
#include <zul/display/pipeline/media.hpp>

#include <sched.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-render-config.h>

namespace zul::display::pipeline {

namespace {
constexpr const char *kMediaTarget = "ZUL:media";
using Cap = ZulDisplayCodecCapability;

bool has(const Capabilities &caps, std::uint32_t v) { return std::find(caps.begin(), caps.end(), v) != caps.end(); }

// Built on first use and kept for the life of the program, so the reference stays valid. The codec
// table stores this function's address because a constexpr row cannot hold a filled vector. The
// order carries weight: probe_context takes the first entry of each kind, so a list read in this
// order yields BT.709 and 4:4:4.
const std::vector<Cap> &h264_capabilities() {
  static const std::vector<Cap> caps{
      ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING,       ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
      ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,          ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_BASELINE,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL,      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
      ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  return caps;
}

// Differs from the H.264 list in one entry: the professional profile stands where that list has
// the baseline profile. No lossless entry is present in either, so the lossless colour step in
// candidates() leaves both alone.
const std::vector<Cap> &av1_capabilities() {
  static const std::vector<Cap> caps{
      ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING,       ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH,
      ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN,          ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_PROFESSIONAL,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL,      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709,
      ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601, ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444,
      ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  return caps;
}

// The codecs, in the order the client prefers them.
constexpr CodecRow kCodecRows[] = {
    {Codec::H264, "h264", "H264", true, h264_capabilities, video_query, video_create},
    {Codec::Jpg, "jpeg", "Jpg", true, jpeg_capabilities, jpeg_query, jpeg_create},
    {Codec::Lz4, "lz4", "Lz4", true, lz4_capabilities, lz4_query, lz4_create},
    {Codec::Av1, "av1", "Av1", false, av1_capabilities, video_query, video_create},
};

// Cache key for probe_context. The defaulted comparison gives std::map its ordering, member by
// member. Whatever can change the probe's answer has to be a member here, or one stream would be
// given the context chosen for another.
struct ContextKey {
  std::uint32_t profile;
  ImageFormat format;
  std::uint8_t hardware;
  std::uint8_t codec;
  auto operator<=>(const ContextKey &) const = default;
};
}  // namespace

std::span<const CodecRow> codec_rows() noexcept { return kCodecRows; }

// Cannot fail, so callers use the row without a check.
const CodecRow &codec_row(Codec c) noexcept {
  for (const CodecRow &row : kCodecRows)
    if (row.codec == c) return row;
  // Every enumerator has its row (the table's test walks them); a value
  // cast from outside the enumeration reads as the last.
  return kCodecRows[std::size(kCodecRows) - 1];
}

std::string_view codec_text(Codec c) { return codec_row(c).text; }

std::string_view codec_debug_name(Codec c) { return codec_row(c).debug_name; }

constexpr auto kMediaContextTypeTexts = zul::enum_texts<ContextType>({
    {ContextType::Vt, "hardware"},
    {ContextType::Ffmpeg, "ffmpeg"},
});
// Stops the build if the texts do not cover the enumerators from Vt to Ffmpeg, so that a new
// context type is not logged under the fallback name.
static_assert(kMediaContextTypeTexts.covers(ContextType::Vt, ContextType::Ffmpeg));

std::string_view context_type_text(ContextType t) { return kMediaContextTypeTexts.text(t, "ffmpeg"); }

// Matches the row's text exactly, case included: "jpeg" gives Codec::Jpg, while "Jpg" and "JPEG"
// are errors. Rows that are not offered still parse, so "av1" is accepted here although
// candidates() leaves it out.
wuk::Result<Codec, MediaError> parse_codec(std::string_view text) {
  for (const CodecRow &row : kCodecRows)
    if (row.text == text) return row.codec;
  return wuk::err(MediaError{MediaErrorKind::HardwareFailure, fmt::format("Unknown codec name '{}'", text)});
}

// Takes over the payload and passes it through share(), so both ways of building run the same unit
// check.
wuk::Result<DisplayCompressedData, std::string> DisplayCompressedData::build(std::vector<std::uint8_t> payload,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::vector<CompressedUnit> units) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  // The span has to be taken before owned is moved into share(). It stays valid afterwards because
  // moving the shared pointer does not move the vector it points to.
  const std::span<const std::uint8_t> bytes(*owned);
  return share(std::move(owned), bytes, width, height, std::move(units));
}

// Wraps bytes that live elsewhere without copying them. The owner must keep those bytes alive and
// in place, since the result holds only a span beside it. Width and height are stored as given and
// not compared with the payload.
wuk::Result<DisplayCompressedData, std::string> DisplayCompressedData::share(std::shared_ptr<const void> owner,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::vector<CompressedUnit> units) {
  // A unit may end exactly at the payload's end: with 10 bytes, offset 6 and length 4 pass, length
  // 5 does not. The sum is formed in 64 bits so that a large 32-bit offset cannot wrap round to a
  // small one. An empty list passes and means one whole picture.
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

// Walks the codec table, so the result keeps the table's order of preference whatever the order of
// the enabled list, and a name enabled twice still appears once. No enabled list means no
// restriction, whereas an empty one leaves no candidates.
std::vector<std::pair<std::string, std::vector<std::string>>> candidates(
    std::optional<std::vector<std::string>> enabled, bool keep_tiles_groups, bool keep_full_range, bool keep_444,
    std::optional<std::string> lossless_color_space) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const CodecRow &row : kCodecRows) {
    // Tested before the enabled list, so naming a codec there cannot bring in a row that is not
    // offered.
    if (!row.offered) continue;
    const std::string name(row.text);
    if (enabled && std::find(enabled->begin(), enabled->end(), name) == enabled->end()) continue;
    // A copy of the row's shared static list, so the filters below affect this call alone.
    CodecCapabilities caps(row.capabilities());
    if (!keep_tiles_groups) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP);
    if (!keep_full_range) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL);
    if (!keep_444) caps.filter(ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444);
    // A lossless codec is narrowed to the colour space asked for. An absent or unrecognised name
    // takes the last branch, which drops both YUV matrices and 4:2:0 with them, because subsampled
    // chroma cannot be restored exactly.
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

// Hardware is considered for video codecs alone, and VA DRM wins when the renderer reports both
// capabilities. Otherwise the option keeps its default.
MediaOptions media_options(Codec codec, bool hardware_allowed, std::uint32_t renderer_caps, std::uint32_t n_heads,
                           std::optional<std::uint32_t> n_processors) {
  MediaOptions o;
  if (is_video(codec) && hardware_allowed) {
    if (renderer_caps & ZUL_RENDERER_CAP_SUPPORT_VA_DRM)
      o.hardware = 2;
    else if (renderer_caps & ZUL_RENDERER_CAP_SUPPORT_VT)
      o.hardware = 1;
  }
  // Several heads share the processors evenly, rounded down: 8 processors and 3 heads give 2
  // threads each. With 4 processors and 8 heads the division gives 0, which the lower limit raises
  // to 1. A single head keeps the default thread setting.
  if (n_heads >= 2) {
    std::uint32_t procs = n_processors.value_or(available_processors());
    if (procs == 0) procs = 1;
    o.threads = std::max<std::uint32_t>(1, procs / n_heads);
  }
  return o;
}

// Reduces a capability list to one image format, then picks the context that can produce it,
// remembering the choice for the process. Both video_query and video_create come through here, so
// equal arguments lead them to the same context.
wuk::Result<ProbedContext, MediaError> probe_context(Codec codec, const Capabilities &caps, std::uint8_t hardware) {
  std::optional<std::uint32_t> matrix, subsampling, profile;
  for (std::uint32_t c : caps) {
    switch (c) {
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601:
      case ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709:
        // The first matrix listed wins. An unsupported colour space is an error only if it comes
        // before any matrix: RGB then REC709 fails, REC709 then RGB selects BT.709. The
        // subsampling cases work the same way.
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
        // The first value from 12 to 18 settles the profile, and later ones are not looked at. For
        // Av1, the list 13, 12 selects 13, while 12, 13 is refused because 12 is met first and is
        // not in its set.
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
  // Whatever the list leaves out gets a default: 4:4:4 without a subsampling entry, BT.709 without
  // a matrix, and no full-range flag unless that capability is present anywhere in the list.
  ImageFormat format = (subsampling == ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420 ? fmt_bits::I420 : fmt_bits::I444) |
                       fmt_bits::MEM |
                       (matrix == ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601 ? fmt_bits::BT601 : fmt_bits::BT709) |
                       (has(caps, ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL) ? fmt_bits::FULL_RANGE : 0);

  static std::mutex cache_mutex;
  static std::map<ContextKey, std::pair<ContextType, ImageFormat>> *cache = nullptr;
  // Held through the lookup, the probe and the insertion, so two streams starting together do not
  // probe the same key twice. The price is that a slow hardware probe makes other callers wait.
  // Capability errors have already returned by now and are never cached.
  std::lock_guard l(cache_mutex);
  // The first caller installs the log callback before any probe can run. The map is never freed,
  // so no destructor takes it away from a caller still running at exit.
  if (cache == nullptr) {
    install_ffmpeg_log_callback();
    cache = new std::map<ContextKey, std::pair<ContextType, ImageFormat>>();
  }
  // A list without a profile is stored as profile 0, which is also the value handed to the
  // hardware probe and returned to the caller.
  const ContextKey key{profile.value_or(0), format, hardware, static_cast<std::uint8_t>(codec)};
  if (auto it = cache->find(key); it != cache->end())
    return ProbedContext{key.profile, it->second.first, it->second.second};
  // Software is the starting choice: bits 8 to 15 of the format are replaced by the FFMPEG bits
  // and the rest is kept. Only a successful hardware probe overrides it.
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
  // A failed hardware probe is remembered as an ffmpeg choice, so the same key is not probed again
  // while the process lives.
  cache->emplace(key, chosen);
  return ProbedContext{key.profile, chosen.first, chosen.second};
}

// Rounds up to a multiple of m, so 1081 with 16 gives 1088. Units of 0 and 1 return the value
// unchanged, which also avoids dividing by zero. If the multiple would exceed 32 bits, the largest
// one that fits is returned, and that can be smaller than v.
std::uint32_t round_up_to_unit(std::uint32_t v, std::uint32_t m) noexcept {
  if (m <= 1) return v;
  const std::uint64_t r = (std::uint64_t{v} + m - 1) / m * m;
  return r > UINT32_MAX ? UINT32_MAX / m * m : static_cast<std::uint32_t>(r);
}

wuk::Result<QueryResult, MediaError> query(Codec codec, const Capabilities &caps, MediaOptions options,
                                           std::uint32_t width, std::uint32_t height) {
  return codec_row(codec).query(codec, caps, options, width, height);
}

// Reports the picture size only for a format whose source is MEM; for other sources both
// dimensions are 0.
wuk::Result<QueryResult, MediaError> video_query(Codec codec, const Capabilities &caps, MediaOptions options,
                                                 std::uint32_t width, std::uint32_t height) {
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
  return codec_row(codec).create(DecoderRequest{codec, caps, threads, hardware, requested, bound, frame_threads});
}

// Builds the decoder for the context that probe_context chose. On the ffmpeg path the requested
// format is checked first, so an unsupported one fails here instead of at the first picture.
wuk::Result<std::unique_ptr<Decoder>, MediaError> video_create(const DecoderRequest &r) {
  const ImageFormat requested = r.requested;
  auto ctx = probe_context(r.codec, r.caps, r.hardware);
  if (ctx.is_err()) return wuk::err(std::move(ctx.error()));
  // A hardware decoder is made from the requested format alone; the thread counts and the picture
  // bound are not passed to it.
  if (ctx.value().type == ContextType::Vt) return make_vt_decoder(requested);
  const std::uint32_t layout = layout_of(requested);
  // Besides BGRA in memory, ffmpeg may deliver its own planes, provided the layout, the source and
  // the colour matrix are all ones handled here. NV12 passes this test so that it can be refused
  // further down with a message of its own.
  const bool yuv_ffmpeg = (layout == fmt_bits::I444 || layout == fmt_bits::I420 || layout == fmt_bits::NV12) &&
                          layout_valid(requested) && source_of(requested) == fmt_bits::FFMPEG &&
                          (color_space_of(requested) == fmt_bits::BT601 || color_space_of(requested) == fmt_bits::BT709);
  if (requested != kFormatBgraMem && !yuv_ffmpeg)
    return wuk::err(MediaError::failed(fmt::format("Unsupported image format {}", format_text(requested))));
  if (requested == kFormatBgraMem && r.hardware != 0)
    ZUL_LOG_DEBUG(kMediaTarget, "Hardware context is not available on this platform");
  if (layout == fmt_bits::NV12) {
    if (r.hardware == 0) return wuk::err(MediaError::failed("NV12 requires hardware acceleration"));
    // The hardware-context path is not built on this platform (the media
    // options never select it).
    return wuk::err(MediaError::failed("No valid hardware config found"));
  }
  // The decoder is given both the format derived from the capabilities and the requested one,
  // which differ when BGRA is wanted. Frame threads are passed on for H.264 alone.
  auto dec = make_ffmpeg_decoder(r.codec, r.threads, ctx.value().format, requested, r.bound,
                                 r.codec == Codec::H264 ? r.frame_threads : 0);
  if (dec.is_ok()) ZUL_LOG_INFO(kMediaTarget, "Initialized ffmpeg {} decoder {}", "software", fmt::ptr(dec.value().get()));
  return dec;
}

// Counts the coded slices in an Annex B access unit by looking for 00 00 01 and reading the NAL
// type from the next byte's low five bits. 0x65 gives type 5, an IDR slice, and 0x41 gives type 1,
// a non-IDR slice. Input shorter than four bytes counts as 0.
std::uint32_t h264_slice_count(std::span<const std::uint8_t> unit) noexcept {
  std::uint32_t slices = 0;
  // Written as i + 3 < size because size - 3 would wrap on short input. A four-byte start code
  // needs no special case: its last three bytes match one step later.
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::uint8_t type = unit[i + 3] & 0x1F;
    if (type == 1 || type == 5) ++slices;
    // Together with the loop's own step this moves past the start code and the NAL header byte.
    i += 3;
  }
  return slices;
}

// Counts the processors this process may run on, which can be fewer than the machine has when its
// affinity is restricted. If the mask cannot be read, the hardware count is used, and since that
// may be 0 the result is held to at least 1. Callers may therefore divide by it or use it as a
// budget directly.
std::uint32_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Picks the largest thread count within the budget that divides the slices evenly, so that no
// thread is left with a larger share. Budget 6 with 8 slices tries 6 and 5, then settles on 4.
// Budget 4 with 7 slices finds no divisor and gives 1. A budget of 0 means all available
// processors.
std::uint32_t h264_decode_threads(std::uint32_t budget, std::uint32_t slices) noexcept {
  if (budget == 0) budget = available_processors();
  budget = std::min<std::uint32_t>(budget, 64);
  // With one slice, or none found, there is nothing to divide, and the capped budget is returned
  // whole.
  if (slices <= 1) return budget;
  for (std::uint32_t t = std::min(budget, slices); t > 1; --t)
    if (slices % t == 0) return t;
  return 1;
}

// One thread more than the budget, up to kFrameThreadsMax in total. Taking the minimum before
// adding 1 keeps the largest possible budget from wrapping to 0.
std::uint32_t h264_frame_threads(std::uint32_t budget) noexcept {
  if (budget == 0) budget = available_processors();
  return std::min<std::uint32_t>(budget, kFrameThreadsMax - 1) + 1;
}

// True when the unit holds an IDR slice, an SPS and a PPS, in whatever order, so that a decoder
// without earlier state can begin with it. It scans like h264_slice_count, but a single type 1
// slice settles the answer at once.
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

// Accepts a decoded size between the tile rounded down to even and the tile rounded up to a
// multiple of 16, since coded pictures may be cropped or padded that way. A tile side of 1081
// accepts 1080 to 1088. Both sides must fit.
bool picture_fits_tile(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                       std::uint32_t height) {
  auto fits = [](std::uint64_t frame, std::uint64_t tile) { return frame >= (tile & ~std::uint64_t{1}) && frame <= (tile + 15) / 16 * 16; };
  return fits(frame_width, width) && fits(frame_height, height);
}

// The blocking form of decode_then, with still images going straight to decode_still.
wuk::Result<wuk::Ok, MediaError> DisplayDecoder::decode(ImageFormat requested, const DisplayCompressedData &input, DecodeDest dest,
                                   PictureBound head) {
  if (is_video(codec_)) {
    std::optional<wuk::Result<wuk::Ok, MediaError>> outcome;
    decode_then(requested, input, dest, head, [&outcome](wuk::Result<wuk::Ok, MediaError> r) { outcome = std::move(r); });
    // Must run before the outcome is read. The decoder may call back later than decode_then
    // returns, and the callback writes to a local of this function by reference.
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
  // The head's size counts only when both sides are nonzero; otherwise the picture's own size is
  // the bound. Without a head, then, a change of picture size restarts the decoder.
  const PictureBound bound = head.width != 0 && head.height != 0 ? head : PictureBound{input.width, input.height};
  if (decoder_ && bound != bound_) {
    // A head of another size: its stream starts again with pictures of
    // that size, which the old decoder's limit may refuse.
    ZUL_LOG_INFO(kMediaTarget, "Restarting {} decoder for a picture bound of {}x{}", codec_debug_name(codec_),
                 bound.width, bound.height);
    decoder_.reset();
  }
  // The thread counts and output format are fixed when the decoder is made. Later pictures reuse
  // it as it is until the bound changes.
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
    // On failure decoder_ stays empty and bound_ keeps its old value, so the next picture tries to
    // create a decoder again.
    if (d.is_err()) return refuse(std::move(d.error()));
    decoder_ = std::move(d.value());
    decoder_->set_backlog(backlog_);
    bound_ = bound;
  }
  decoder_->decode_then(input.width, input.height, input.bytes(), dest, std::move(done));
}

// Makes a fresh decoder for each call, so still images carry no state from one to the next.
// Without units the payload is one picture; with units, each is decoded on its own and the results
// lie back to back in the destination, in list order.
wuk::Result<wuk::Ok, MediaError> DisplayDecoder::decode_still(ImageFormat requested, const DisplayCompressedData &input,
                                                              DecodeDest dest) {
  auto d = create_decoder(codec_, caps_, 0, 0, requested);
  if (d.is_err()) return wuk::err(std::move(d.error()));
  Decoder &dec = *d.value();
  if (input.units.empty()) return dec.decode(input.width, input.height, input.bytes(), dest);
  const auto bytes = input.bytes();
  std::size_t offset = 0;
  for (const auto &u : input.units) {
    // Checked again here, ahead of subspan, whose behaviour is undefined when the range is out of
    // bounds.
    if (std::uint64_t{u.offset} + u.length > bytes.size())
      return wuk::err(MediaError::failed("Unit lies outside the payload"));
    const std::uint64_t size = image_size(requested, u.width, u.height);
    // Unit sizes come with the data, so each is checked against the space left. Two units of 100
    // bytes fill 0 to 99 and 100 to 199, and a 150-byte destination refuses the second. Units
    // already decoded stay written when a later one fails.
    if (offset + size > dest.memory.size())
      return wuk::err(MediaError::failed(fmt::format("Unit of {}x{} does not fit in its destination", u.width, u.height)));
    DecodeDest sub{dest.memory.subspan(offset, size), nullptr};
    if (auto st = dec.decode(u.width, u.height, bytes.subspan(u.offset, u.length), sub); st.is_err()) return st;
    offset += size;
  }
  return wuk::ok;
}

}  // namespace zul::display::pipeline
