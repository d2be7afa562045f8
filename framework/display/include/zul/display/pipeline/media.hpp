// The media layer: codecs, the compressed input of a decode, decoder errors,
// decoder choice and the per-stream display decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/display/codec_info.hpp>
#include <zul/display/pipeline/image.hpp>

namespace zul::display::pipeline {

enum class Codec : std::uint8_t { Jpg = 0, Lz4 = 1, H264 = 2, Av1 = 3 };

std::string_view codec_text(Codec c);        // "jpeg", "lz4", "h264", "av1"
std::string_view codec_debug_name(Codec c);  // "Jpg", "Lz4", "H264", "Av1"
constexpr bool is_video(Codec c) { return c == Codec::H264 || c == Codec::Av1; }

enum class MediaErrorKind : std::uint8_t { DecodeFailed = 0, HardwareFailure = 1, PartialTile = 2 };

struct MediaError {
  MediaErrorKind kind = MediaErrorKind::DecodeFailed;
  std::string message;
  static MediaError failed(std::string m) { return {MediaErrorKind::DecodeFailed, std::move(m)}; }
};

wuk::Result<Codec, MediaError> parse_codec(std::string_view text);

struct MediaOptions {
  std::uint32_t threads = 0;
  std::uint8_t hardware = 0;  // 0 none, 1 platform decoder, 2 hardware context
};

// One unit of a tiled payload: bytes [offset, offset + length) of the payload
// hold a width x height picture.
struct CompressedUnit {
  std::uint32_t offset = 0, length = 0, width = 0, height = 0;
};

// The compressed input of one tile: the payload, the full size and the units
// (none: the payload is one picture of the full size). Every unit lies inside
// the payload (the builder refuses others).
struct DisplayCompressedData {
  // Keeps the bytes alive (a vector of ours, or the received message's
  // payload, which is shared rather than copied).
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> payload;
  std::uint32_t width = 0, height = 0;
  std::vector<CompressedUnit> units;

  std::span<const std::uint8_t> bytes() const noexcept { return payload; }
  // "SliceOutOfBounds" for a unit outside the payload.
  static wuk::Result<DisplayCompressedData, std::string> build(std::vector<std::uint8_t> payload, std::uint32_t width,
                                                               std::uint32_t height, std::vector<CompressedUnit> units);
  // The same over bytes that `owner` keeps alive.
  static wuk::Result<DisplayCompressedData, std::string> share(std::shared_ptr<const void> owner,
                                                               std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                               std::uint32_t height, std::vector<CompressedUnit> units);
};

// Where one decode writes: memory with its bounds (formats in memory), or a
// descriptor whose storage the decoder fills (formats in decoder storage).
struct DecodeDest {
  std::span<std::uint8_t> memory;
  MediaDescriptor *storage = nullptr;
};

// The largest picture a video decoder of a stream may make: the size of the
// stream's head. 0 x 0 takes the size of the request in hand.
struct PictureBound {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PictureBound &) const = default;
};

// Whether a decoded picture of frame_width x frame_height is the picture of a
// width x height tile: at least its size less the one row or column that a
// 4:2:0 stream cannot code, at most its size rounded up to whole 16 x 16
// macroblocks (a stream that does not crop its coded size).
bool picture_fits_tile(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t width,
                       std::uint32_t height);

// At most this many pictures of a video decoder wait for their conversion
// or are in it: a decode_then waits before it adds one more. A caller
// cycling through its own destinations needs one more than this.
inline constexpr std::uint32_t kPicturesInConversion = 3;

// The most frame threads an H.264 decoder catching up with its stream runs
// on, and so the most pictures it holds back in them (one less): a caller
// that reports a backlog (Decoder::set_backlog) and cycles through its own
// destinations needs kPicturesInConversion + kPicturesHeldBehind + 1 of
// them. Display streams carry no B-frames, so nothing else is held.
inline constexpr std::uint32_t kFrameThreadsMax = 8;
inline constexpr std::uint32_t kPicturesHeldBehind = kFrameThreadsMax - 1;

// The outcome of one decode, handed on when its picture is in its
// destination.
using DecodeDone = std::function<void(wuk::Result<wuk::Ok, MediaError>)>;

// One stream's decoder.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual wuk::Result<wuk::Ok, MediaError> decode(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data,
                             DecodeDest dest) = 0;
  // The same decode, whose work after the decode itself (a video picture's
  // conversion to BGRA) may still run when the call returns, beside the
  // next call's decode. `done` gets the outcome once, in the order of the
  // calls, on this thread or on a runtime worker (the task that hands on a
  // video decoder's converted pictures), so it must not block; the
  // destination must stay alive until then, the data only for the call.
  // The default decodes in the call.
  virtual void decode_then(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data,
                           DecodeDest dest, DecodeDone done) {
    done(decode(width, height, data, dest));
  }
  // Returns once every decode_then before it has handed on its outcome.
  // The destructor does the same.
  virtual void finish() {}
  // The threads decoding runs on (FFmpeg's slice threads; 0 when the
  // decoder does not say).
  virtual std::uint32_t threads() const { return 0; }
  // How many units of the stream wait in front of the decoder (its decode
  // thread's queue) as the next decode_then comes. A decoder that has
  // fallen behind may then trade latency, already lost in the queue, for
  // rate: the H.264 decoder moves to frame threads at a key frame and back
  // to slice threads with low delay at a key frame once nothing has waited
  // for a while, each outcome still handed on once and in order (pictures
  // held in the frame threads at most kPicturesHeldBehind). Never told, a
  // decoder keeps to one picture out per unit in.
  virtual void set_backlog(std::size_t waiting) { (void)waiting; }
};

enum class ContextType : std::uint8_t { Vt = 0, Ffmpeg = 1 };
std::string_view context_type_text(ContextType t);

struct ProbedContext {
  std::uint32_t profile = 0;
  ContextType type = ContextType::Ffmpeg;
  ImageFormat format = 0;
};

struct QueryResult {
  ImageFormat format = 0;
  std::uint32_t width = 0, height = 0;
};

using Capabilities = std::vector<std::uint32_t>;

// The client's codec list: (codec name, capability names).
std::vector<std::pair<std::string, std::vector<std::string>>> candidates(
    std::optional<std::vector<std::string>> enabled, bool keep_tiles_groups, bool keep_full_range, bool keep_444,
    std::optional<std::string> lossless_color_space);
MediaOptions media_options(Codec codec, bool hardware_allowed, std::uint32_t renderer_caps, std::uint32_t n_heads,
                           std::optional<std::uint32_t> n_processors = std::nullopt);
wuk::Result<QueryResult, MediaError> query(Codec codec, const Capabilities &caps, MediaOptions options,
                                           std::uint32_t width, std::uint32_t height);
wuk::Result<ProbedContext, MediaError> probe_context(Codec codec, const Capabilities &caps, std::uint8_t hardware);
// Video decoders take the bound's pixel count as their limit: a stream
// declaring a larger picture is a decode error before it costs the memory.
// `frame_threads`: the frame threads an H.264 decoder may move to when it
// falls behind its stream (0: it never does).
wuk::Result<std::unique_ptr<Decoder>, MediaError> create_decoder(Codec codec, const Capabilities &caps,
                                                                 std::uint32_t threads, std::uint8_t hardware,
                                                                 ImageFormat requested, PictureBound bound = {},
                                                                 std::uint32_t frame_threads = 0);

// A stream's decoder as its decode thread runs it: video codecs keep one
// decoder (created at the first request, bounded by the head's size, made
// again when the head's size changes), still-image codecs make one per
// request.
class DisplayDecoder {
 public:
  DisplayDecoder(Codec codec, Capabilities caps, MediaOptions options)
      : codec_(codec), caps_(std::move(caps)), options_(options) {}
  wuk::Result<wuk::Ok, MediaError> decode(ImageFormat requested, const DisplayCompressedData &input, DecodeDest dest,
                     PictureBound head = {});
  // The same, its outcome handed to `done` in the order of the calls once
  // the picture is in `dest` (see Decoder::decode_then): a video stream's
  // next request decodes while this one's picture is converted. `dest`
  // must stay alive until `done`; `input` only for the call.
  void decode_then(ImageFormat requested, const DisplayCompressedData &input, DecodeDest dest, PictureBound head,
                   DecodeDone done);
  // Waits until every decode_then has handed on its outcome.
  void finish() {
    if (decoder_) decoder_->finish();
  }
  // The video decoder's threads (0 before the first request).
  std::uint32_t threads() const { return decoder_ ? decoder_->threads() : 0; }
  // The units waiting behind the next request (see Decoder::set_backlog).
  void set_backlog(std::size_t waiting) {
    backlog_ = waiting;
    if (decoder_) decoder_->set_backlog(waiting);
  }

 private:
  wuk::Result<wuk::Ok, MediaError> decode_still(ImageFormat requested, const DisplayCompressedData &input,
                                                DecodeDest dest);
  Codec codec_;
  Capabilities caps_;
  MediaOptions options_;
  std::unique_ptr<Decoder> decoder_;
  PictureBound bound_;
  std::size_t backlog_ = 0;
};

// ---- the codec table ---------------------------------------------------------
// Every codec the display decodes is one row: its name on the wire and in
// debug texts, whether the client offers it, what it can decode, and its
// decoder family's two calls. A codec is added by a row (media.cc) and its
// decoder's file; nothing else switches on the codec.

struct DecoderRequest {
  Codec codec;
  const Capabilities &caps;
  std::uint32_t threads = 0;
  std::uint8_t hardware = 0;
  ImageFormat requested = 0;
  PictureBound bound;
  std::uint32_t frame_threads = 0;
};

struct CodecRow {
  Codec codec;
  std::string_view text;
  std::string_view debug_name;
  bool offered;  // in the client's codec list
  const std::vector<ZulDisplayCodecCapability> &(*capabilities)();
  wuk::Result<QueryResult, MediaError> (*query)(Codec codec, const Capabilities &caps, MediaOptions options,
                                                std::uint32_t width, std::uint32_t height);
  wuk::Result<std::unique_ptr<Decoder>, MediaError> (*create)(const DecoderRequest &request);
};

// The rows in the order the client prefers the codecs.
std::span<const CodecRow> codec_rows() noexcept;
const CodecRow &codec_row(Codec c) noexcept;

// A size rounded up to whole units of m (m of 0 or 1: unchanged), kept
// below 2^32.
std::uint32_t round_up_to_unit(std::uint32_t v, std::uint32_t m) noexcept;

// The families' calls the rows name: TurboJPEG (decoder_jpeg.cc), LZ4
// (decoder_lz4.cc) and video through FFmpeg or the platform's decoder
// (media.cc).
const std::vector<ZulDisplayCodecCapability> &jpeg_capabilities();
wuk::Result<QueryResult, MediaError> jpeg_query(Codec codec, const Capabilities &caps, MediaOptions options,
                                                std::uint32_t width, std::uint32_t height);
wuk::Result<std::unique_ptr<Decoder>, MediaError> jpeg_create(const DecoderRequest &request);
const std::vector<ZulDisplayCodecCapability> &lz4_capabilities();
wuk::Result<QueryResult, MediaError> lz4_query(Codec codec, const Capabilities &caps, MediaOptions options,
                                               std::uint32_t width, std::uint32_t height);
wuk::Result<std::unique_ptr<Decoder>, MediaError> lz4_create(const DecoderRequest &request);
wuk::Result<QueryResult, MediaError> video_query(Codec codec, const Capabilities &caps, MediaOptions options,
                                                 std::uint32_t width, std::uint32_t height);
wuk::Result<std::unique_ptr<Decoder>, MediaError> video_create(const DecoderRequest &request);

// ---- decoders (one per codec family) ---------------------------------------

// LZ4 streams: the format of the decompressed pixels.
wuk::Result<ImageFormat, MediaError> lz4_stream_format(const Capabilities &caps);
std::unique_ptr<Decoder> make_lz4_decoder(ImageFormat stream_format, ImageFormat output, bool qoi);
// The QOI-style pixel coding: writes the first min(w * h, dest.size() / 3)
// pixels, 3 bytes each, and nothing after them. qoi_decode uses the SSSE3
// kernel when the processor has SSSE3 (checked once), else the portable one;
// both give the same bytes for every input.
void qoi_decode(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> dest);
void qoi_decode_portable(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h,
                         std::span<std::uint8_t> dest);
// Only when qoi_ssse3_supported() (elsewhere than x86 it is the portable one).
void qoi_decode_ssse3(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h,
                      std::span<std::uint8_t> dest);
bool qoi_ssse3_supported() noexcept;
wuk::Result<wuk::Ok, MediaError> lz4_decode(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> block,
                       std::span<std::uint8_t> dest, std::size_t expected, bool qoi);

wuk::Result<std::unique_ptr<Decoder>, MediaError> make_jpeg_decoder(std::uint32_t layout);

// The slices one H.264 access unit codes its picture in (its coded slice
// NAL units, types 1 and 5, of the primary picture; 0 when it has none).
std::uint32_t h264_slice_count(std::span<const std::uint8_t> access_unit) noexcept;
// The processors this process may run on (its affinity), at least 1.
std::uint32_t available_processors() noexcept;
// The slice threads an H.264 stream's decoder gets from a budget (0: the
// processors available): a picture's slices are shared out between them
// and none waits for a thread, so the count divides the slices (4 slices
// on a budget of 3 get 2 threads, not 3 with one slice left for a second
// round); a picture of one slice keeps the budget, whose threads convert
// it to BGRA in bands. Frame threads are used only by a decoder behind its
// stream (Decoder::set_backlog): each holds back a picture, and every frame
// of a display stream that keeps up is shown as it comes.
std::uint32_t h264_decode_threads(std::uint32_t budget, std::uint32_t slices) noexcept;
// The frame threads of an H.264 stream behind its pace on a budget (0: the
// processors available): one more than the budget, as FFmpeg itself
// counts them (one thread mostly waits on the next), at most
// kFrameThreadsMax.
std::uint32_t h264_frame_threads(std::uint32_t budget) noexcept;
// Whether an H.264 access unit is an IDR picture that carries its sequence
// and picture parameter sets: where a decoder may start afresh.
bool h264_starts_afresh(std::span<const std::uint8_t> access_unit) noexcept;

// FFmpeg: hardware path never taken on this platform (no hardware context).
wuk::Result<std::unique_ptr<Decoder>, MediaError> make_ffmpeg_decoder(Codec codec, std::uint32_t threads,
                                                                      ImageFormat stream_format, ImageFormat output,
                                                                      PictureBound bound, std::uint32_t frame_threads = 0);
void install_ffmpeg_log_callback();

// The platform H.264 decoder (a stand-in here that reports itself unavailable).
wuk::Result<std::unique_ptr<Decoder>, MediaError> make_vt_decoder(ImageFormat requested);
wuk::Result<ImageFormat, MediaError> probe_hw_format(Codec codec, std::uint32_t profile, ImageFormat format);

}  // namespace zul::display::pipeline
