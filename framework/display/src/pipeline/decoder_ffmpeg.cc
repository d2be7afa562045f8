// H.264 and AV1 through libavcodec: the decoded frame handed on as it is, or
// converted to BGRA into a bounded destination with the colour library.
#include <algorithm>
#include <array>
#include <climits>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <pxq/color.hpp>
#include <wuk/runtime/runtime.h>
#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>
#include <zul/log.hpp>
#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {

namespace {
constexpr const char *kDecoderFfmpegTarget = "ZUL:media";
namespace cp = zul_color_primitives;

std::string av_error_text(int code) {
  char buf[64] = {};
  av_strerror(code, buf, sizeof buf);
  buf[sizeof buf - 1] = 0;
  gchar *valid = g_utf8_make_valid(buf, -1);
  std::string s(valid);
  g_free(valid);
  return s;
}

MediaError io_error(const char *what, int code) {
  const bool partial = code == AVERROR(EAGAIN) || code == AVERROR_EOF;
  return {partial ? MediaErrorKind::PartialTile : MediaErrorKind::DecodeFailed,
          fmt::format("{} failed: {}", what, av_error_text(code))};
}

const AVCodec *find_codec(Codec codec) {
  if (codec == Codec::H264) return avcodec_find_decoder(AV_CODEC_ID_H264);
  // Debian's FFmpeg decodes AV1 in software through libdav1d (or libaom);
  // its native AV1 decoder needs a hardware accelerator.
  for (const char *name : {"libdav1d", "libaom-av1"})
    if (const AVCodec *c = avcodec_find_decoder_by_name(name)) return c;
  return avcodec_find_decoder(AV_CODEC_ID_AV1);
}

// The rows of one picture to convert, in bands of `rows` rows.
struct Bands {
  const AVFrame *frame;
  std::uint32_t w, h, W;
  cp::PixelFormat pf;
  cp::ColorSpace cs;
  std::uint32_t planes, shift;
  std::uint64_t strides[3];
  std::uint8_t *out;
  std::uint64_t out_size;
  std::uint32_t count, rows;
  std::array<cp::Status, 64> failures;  // one a band
};

// Rows [job x rows, (job + 1) x rows) of the picture.
void convert_band(Bands *b, std::uint32_t job) {
  const AVFrame *frame = b->frame;
  const std::uint32_t y0 = job * b->rows;
  if (y0 >= b->h) return;
  const std::uint32_t rows = std::min(b->rows, b->h - y0);
  cp::SrcPlane src[3];
  for (std::uint32_t p = 0; p < b->planes; ++p) {
    const std::uint32_t first = p == 0 ? y0 : (y0 >> b->shift);
    const std::uint64_t n = p == 0 ? rows : plane_dim(rows, b->shift);
    src[p] = {frame->data[p] + first * b->strides[p], static_cast<std::size_t>(n * b->strides[p])};
  }
  const std::uint64_t dst_stride[1] = {std::uint64_t{b->W} * 4};
  const std::uint64_t offset = std::uint64_t{y0} * b->W * 4;
  cp::DstPlane dst[1] = {{b->out + offset, static_cast<std::size_t>(b->out_size - offset)}};
  // The widest column this processor runs: at 1080p the 256-bit one takes
  // half the 128-bit one's time on the processors the dispatch keeps to
  // 128 bits, for the same bytes.
  const auto st = cp::convert_image_widest(b->w, rows, {b->pf, b->cs, b->planes}, cp::Strides(b->strides, b->planes),
                                           cp::SrcPlanes(src, b->planes), {cp::PixelFormat::Bgra, cp::ColorSpace::Rgb, 1},
                                           cp::Strides(dst_stride, 1), dst);
  b->failures[job] = st;
}

// The stage after the decode: a decoded picture is converted to BGRA here,
// in bands on the runtime's blocking pool, while the decode thread goes on
// to decode the next unit, so that the decode never waits for a conversion
// (slice threads wait for a picture's slowest slice; a core the system gave
// away there is no longer also lost to the conversion). Outcomes leave in
// the order the pictures came, each as soon as its picture and those before
// it are done: a picture waits for nothing but its own bands.
//
// A picture's bands are run by a few blocking jobs (as many as the stage
// has threads), each taking the picture's next band until none is left; the
// last band done tells the picture converted. The pictures go in order
// through a runtime channel to one task, which waits for each in turn and
// hands on its outcome. The channel holds one picture less than the stage
// may: the task holds the one it waits for.
class ConversionStage {
 public:
  // A picture and what to tell its caller. No bands: its outcome is decided
  // (a failed decode, or a picture handed on as it is).
  struct Job {
    AVFrame *frame = nullptr;  // owned
    Bands bands{};
    std::optional<MediaError> error;
    DecodeDone done;
    std::atomic<std::uint32_t> next{0}, left{0};
    wuk::rt::OneshotSender<wuk::Ok> converted;
    ~Job() { av_frame_free(&frame); }
    wuk::Result<wuk::Ok, MediaError> outcome() {
      if (error) return wuk::err(std::move(*error));
      for (std::uint32_t b = 0; b < bands.count; ++b)
        if (bands.failures[b])
          return wuk::err(MediaError::failed(fmt::format("Failed to convert image: {}", cp::to_string(*bands.failures[b]))));
      return wuk::ok;
    }
  };

  explicit ConversionStage(std::uint32_t threads) : threads_(std::max<std::uint32_t>(threads, 1)) {}
  // What is in the stage is converted and handed on first.
  ~ConversionStage() {
    if (!deliverer_) return;
    tx_.reset();
    try {
      wuk::rt::wait_here(std::move(*deliverer_));
    } catch (const std::exception &e) {
      ZUL_LOG_WARN(kDecoderFfmpegTarget, "Conversion stage ended with: {}", e.what());
    }
  }

  std::uint32_t threads() const { return threads_; }

  // Queues the job behind those in the stage; first waits while
  // kPicturesInConversion pictures are there (each holds a decoded picture).
  // A decided outcome with nothing before it is handed on here.
  void submit(std::shared_ptr<Job> job) {
    if (job->bands.count == 0 && in_stage_.load(std::memory_order_acquire) == 0) {
      deliver(*job);
      return;
    }
    start();
    Item item{job, {}, {}};
    if (job->bands.count > 0) {
      auto [tx, rx] = wuk::rt::oneshot<wuk::Ok>();
      job->converted = std::move(tx);
      job->left.store(job->bands.count, std::memory_order_relaxed);
      item.converted = std::move(rx);
      const std::uint32_t runners = std::min(threads_, job->bands.count);
      try {
        for (std::uint32_t r = 0; r < runners; ++r) wuk::rt::runtime().spawn_blocking([job] { run_bands(*job); }).detach();
      } catch (const std::exception &e) {
        // No thread for a job (the pool could not grow): the bands no job
        // took are converted here, so that none is left unconverted while
        // the others write into the destination.
        ZUL_LOG_WARN(kDecoderFfmpegTarget, "Converting a picture on the decode thread: {}", e.what());
        run_bands(*job);
      }
    }
    in_stage_.fetch_add(1, std::memory_order_acq_rel);
    if (auto sent = wuk::rt::wait_here(tx_->send(std::move(item))); sent.is_err()) {
      // The task that hands outcomes on is gone (it failed): this one is
      // still told, once its bands are done.
      Item back = std::move(sent).error();
      if (!back.converted.is_terminated()) (void)wuk::rt::wait_here(std::move(back.converted));
      in_stage_.fetch_sub(1, std::memory_order_acq_rel);
      deliver(*job);
    }
  }

  // Returns once every job submitted before has handed on its outcome.
  void finish() {
    if (in_stage_.load(std::memory_order_acquire) == 0) return;
    auto [tx, rx] = wuk::rt::oneshot<wuk::Ok>();
    (void)wuk::rt::wait_here(tx_->send(Item{nullptr, {}, std::move(tx)}));
    (void)wuk::rt::wait_here(std::move(rx));
  }

 private:
  // One in the stage: a picture, or (no job) the point a finish waits for.
  struct Item {
    std::shared_ptr<Job> job;
    wuk::rt::OneshotReceiver<wuk::Ok> converted;
    wuk::rt::OneshotSender<wuk::Ok> reached;
  };
  struct Queue {
    explicit Queue(wuk::rt::Receiver<Item> r) : rx(std::move(r)) {}
    wuk::rt::Receiver<Item> rx;
  };

  void start() {
    if (deliverer_) return;
    auto [tx, rx] = wuk::rt::channel<Item>(kPicturesInConversion - 1);
    tx_.emplace(std::move(tx));
    deliverer_.emplace(wuk::rt::runtime().spawn(deliver_in_order(std::make_shared<Queue>(std::move(rx)), &in_stage_)));
  }

  // A blocking job: the picture's next band until none is left.
  static void run_bands(Job &job) {
    for (;;) {
      const std::uint32_t band = job.next.fetch_add(1, std::memory_order_relaxed);
      if (band >= job.bands.count) return;
      convert_band(&job.bands, band);
      if (job.left.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)job.converted.send(wuk::ok);
    }
  }

  // The picture goes back to the decoder's pool before its caller hears.
  static void deliver(Job &job) {
    auto done = std::move(job.done);
    auto outcome = job.outcome();
    av_frame_free(&job.frame);
    done(std::move(outcome));
  }

  static wuk::rt::Task<void> deliver_in_order(std::shared_ptr<Queue> queue, std::atomic<std::uint32_t> *in_stage) {
    for (;;) {
      std::optional<Item> item = co_await queue->rx.recv();
      if (!item) co_return;
      if (item->reached.valid()) {
        (void)item->reached.send(wuk::ok);
        continue;
      }
      if (!item->converted.is_terminated()) (void)co_await item->converted;
      deliver(*item->job);
      item->job.reset();
      in_stage->fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  const std::uint32_t threads_;
  // Pictures submitted and not yet handed on.
  std::atomic<std::uint32_t> in_stage_{0};
  std::optional<wuk::rt::Sender<Item>> tx_;
  std::optional<wuk::rt::JoinHandle<void>> deliverer_;
};

// When a stream counts as behind its decoder, and as caught up again. Units
// waiting in the decode thread's queue have lost their latency already:
// three of them are more than a passing burst (a frame's tiles, a late
// packet), and the decoder moves to frame threads at the next key frame.
// It moves back once no unit has waited as thirty units came (half a
// second at 60 Hz): a queue that empties now and then while the frame
// threads just keep up would otherwise send it back at every key frame.
constexpr std::size_t kBehindAt = 3;
constexpr std::uint32_t kCaughtUpAfter = 30;

// Opens an H.264 or AV1 context. Slice threads decode a unit's picture
// before the call returns (one picture out per unit in); frame threads hold
// back one picture for every thread but one.
AVCodecContext *open_context(const AVCodec *c, bool frame_threads, std::uint32_t threads, PictureBound bound, int *error) {
  AVCodecContext *ctx = avcodec_alloc_context3(c);
  if (ctx == nullptr) return nullptr;
  if (frame_threads) {
    // Low delay turns frame threading off in FFmpeg: not set here.
    ctx->thread_type = FF_THREAD_FRAME;
  } else {
    // Slice threads only, as many as the caller chose for the stream: a
    // frame thread holds a picture back, and a display stream's every
    // picture is shown as it comes.
    ctx->thread_type = FF_THREAD_SLICE;
    // One picture out per access unit in: FFmpeg 5.1 has no synchronous
    // receive flag, low delay is its equivalent (no reordering delay,
    // dav1d's frame delay 1). Display streams carry no B-frames.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  ctx->thread_count = static_cast<int>(std::min<std::uint32_t>(threads, 64));
  // The server's stream declares its own picture size. Its head bounds it:
  // FFmpeg refuses a picture of more pixels than the head's, rounded up to
  // whole macroblocks and to FFmpeg's row alignment (at most 64), before
  // allocating its pictures (libdav1d takes the same limit as its frame
  // size limit). FFmpeg 5.1 has no width and height limits: H.264 sizes are
  // checked against the head's by the parser below, AV1 pictures of another
  // shape are refused after decoding.
  if (bound.width != 0 && bound.height != 0) {
    const std::uint64_t pixels = (std::uint64_t{bound.width} + 63) / 64 * 64 * ((std::uint64_t{bound.height} + 15) / 16 * 16);
    ctx->max_pixels = static_cast<std::int64_t>(std::min<std::uint64_t>(pixels, static_cast<std::uint64_t>(INT_MAX)));
  }
  if (const int r = avcodec_open2(ctx, c, nullptr); r < 0) {
    avcodec_free_context(&ctx);
    *error = r;
    return nullptr;
  }
  return ctx;
}

class FfmpegDecoder final : public Decoder {
 public:
  FfmpegDecoder(AVCodecContext *ctx, AVFrame *frame, ImageFormat stream, ImageFormat output, PictureBound bound,
                std::uint32_t frame_threads)
      : ctx_(ctx), frame_(frame), stream_(stream), output_(output), bound_(bound), frame_threads_(frame_threads),
        stage_(std::make_unique<ConversionStage>(threads())) {}
  ~FfmpegDecoder() override {
    ZUL_LOG_INFO(kDecoderFfmpegTarget, "Finalized ffmpeg decoder {}", fmt::ptr(this));
    // The pictures the frame threads hold and those in conversion are
    // finished and handed on before the codec goes.
    if (framed_) drain();
    stage_.reset();
    if (parser_ != nullptr) av_parser_close(parser_);
    avcodec_free_context(&parser_ctx_);
    avcodec_free_context(&ctx_);
    avcodec_free_context(&framed_ctx_);
    av_frame_free(&frame_);
  }

  // H.264 streams are read by FFmpeg's parser before the decoder sees them:
  // the decoder sizes its per-macroblock tables from a parameter set before
  // it checks the pixel limit (some 30 MiB for a stream declaring
  // 8192 x 8192), the parser only reads the size.
  bool watch_declared_size() {
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    parser_ctx_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || parser_ctx_ == nullptr) return false;
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
  }

  std::uint32_t threads() const override {
    return (ctx_->active_thread_type & FF_THREAD_SLICE) != 0 ? static_cast<std::uint32_t>(std::max(ctx_->thread_count, 1)) : 1;
  }

  wuk::Result<wuk::Ok, MediaError> decode(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data, DecodeDest dest) override {
    std::optional<wuk::Result<wuk::Ok, MediaError>> outcome;
    decode_then(W, H, data, dest, [&outcome](wuk::Result<wuk::Ok, MediaError> r) { outcome = std::move(r); });
    finish();
    return std::move(*outcome);
  }

  void decode_then(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data, DecodeDest dest,
                   DecodeDone done) override {
    auto job = std::make_shared<ConversionStage::Job>();
    job->done = std::move(done);
    keep_pace(data);
    if (framed_) return decode_framed(W, H, data, dest, std::move(job));
    if (awaiting_key_) {
      if (!h264_starts_afresh(data)) {
        job->error = MediaError::failed("Waiting for a key frame: the decoder lost its references");
        stage_->submit(std::move(job));
        return;
      }
      avcodec_flush_buffers(ctx_);
      awaiting_key_ = false;
    }
    if (auto st = stage(W, H, data, dest, *job); st.is_err()) job->error = std::move(st).error();
    stage_->submit(std::move(job));
  }

  // On frame threads, the pictures they hold are pushed out first.
  void finish() override {
    if (framed_) push_out();
    stage_->finish();
  }

  void set_backlog(std::size_t waiting) override { backlog_ = waiting; }

 private:
  // A unit sent to the frame threads, its picture not yet come out.
  struct Held {
    std::int64_t seq;
    std::shared_ptr<ConversionStage::Job> job;
    std::uint32_t W, H;
    DecodeDest dest;
    bool decided = false;  // its picture placed, or its outcome an error
  };

  // Whether the stream is behind (hysteresis above), and the move between
  // slice and frame threads that follows, made at a key frame only: a
  // fresh context starts there with nothing lost, and the one left has
  // handed on every picture it held.
  void keep_pace(std::span<const std::uint8_t> data) {
    if (frame_threads_ <= 1 || framed_failed_) return;
    if (backlog_ >= kBehindAt) {
      behind_ = true, calm_ = 0;
      waited_ = std::max(waited_, backlog_);
    } else if (backlog_ == 0) {
      if (behind_ && ++calm_ >= kCaughtUpAfter) behind_ = false;
    } else {
      calm_ = 0;
    }
    if (behind_ == framed_ || !h264_starts_afresh(data)) return;
    if (behind_) {
      enter_frame_threads();
    } else {
      drain();
      leave_frame_threads();
      ZUL_LOG_INFO(kDecoderFfmpegTarget,
                   "H.264 decoder {} back on {} slice threads with low delay at a key frame: no unit waited in front "
                   "of it for {} units",
                   fmt::ptr(this), threads(), kCaughtUpAfter);
    }
  }

  void enter_frame_threads() {
    if (framed_ctx_ == nullptr) {
      int error = 0;
      framed_ctx_ = open_context(avcodec_find_decoder(AV_CODEC_ID_H264), true, frame_threads_, bound_, &error);
      if (framed_ctx_ == nullptr) {
        framed_failed_ = true;
        ZUL_LOG_WARN(kDecoderFfmpegTarget, "H.264 decoder {} stays on slice threads behind its stream: {}", fmt::ptr(this),
                     error != 0 ? av_error_text(error) : std::string("no context for frame threads"));
        return;
      }
    }
    framed_ = true, awaiting_key_ = false;
    ZUL_LOG_INFO(kDecoderFfmpegTarget,
                 "H.264 decoder {} on {} frame threads from a key frame: {} units waited in front of it", fmt::ptr(this),
                 framed_ctx_->thread_count, waited_);
    waited_ = 0;
  }

  // Back to the slice threads (their context starts again at the key frame
  // that follows); the frame threads' context, drained, is ready for the
  // next time.
  void leave_frame_threads() {
    avcodec_flush_buffers(framed_ctx_);
    avcodec_flush_buffers(ctx_);
    framed_ = false;
  }

  // A unit to the frame threads. Its job waits in held_ for its picture
  // (known by the unit's number, which FFmpeg carries to the picture as its
  // timestamp); outcomes go on in the order of the units. With nothing
  // waiting behind it, what the threads hold is pushed out at once: no
  // later unit may come to push it (a still screen sends none), and the
  // queue's latency that frame threads trade is gone.
  void decode_framed(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data, DecodeDest dest,
                     std::shared_ptr<ConversionStage::Job> job) {
    const std::int64_t seq = next_seq_++;
    held_.push_back(Held{seq, std::move(job), W, H, dest});
    if (auto st = send(framed_ctx_, data, seq); st.is_err()) {
      // Refused before FFmpeg saw it (its size): it gives no picture.
      decide(held_.back(), std::move(st).error());
    } else {
      receive_framed();
    }
    hand_on_decided();
    if (backlog_ == 0) push_out();
  }

  // Every picture the frame threads hold, out without ending the stream:
  // each unit sent to them gives back the oldest picture they hold, and an
  // end-of-sequence unit alone is one FFmpeg decodes to nothing, leaving
  // its references as they were. A thread that holds one of those holds
  // no picture, so as many as the threads take them all out.
  void push_out() {
    static constexpr std::uint8_t kEndOfSequence[] = {0, 0, 0, 1, 0x0A};
    for (int pushes = 0; pushes < framed_ctx_->thread_count && has_undecided(); ++pushes) {
      AVPacket *pkt = av_packet_alloc();
      if (pkt == nullptr) break;
      filler_.assign(std::begin(kEndOfSequence), std::end(kEndOfSequence));
      filler_.resize(filler_.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = filler_.data();
      pkt->size = static_cast<int>(sizeof kEndOfSequence);
      pkt->pts = kFillerSeq;
      const int sent = avcodec_send_packet(framed_ctx_, pkt);
      av_packet_free(&pkt);
      if (sent < 0 && sent != AVERROR(EAGAIN)) last_error_ = io_error("avcodec_send_packet", sent);
      receive_framed();
    }
    if (has_undecided()) {
      // Not out after all (FFmpeg held more than its threads): the end of
      // their stream, whose references go with it; the units up to the
      // next key frame would decode from nothing, and fail instead.
      drain();
      avcodec_flush_buffers(framed_ctx_);
      framed_ = false, awaiting_key_ = true;
      ZUL_LOG_WARN(kDecoderFfmpegTarget, "H.264 decoder {} drained its frame threads mid-stream: waiting for a key frame",
                   fmt::ptr(this));
    }
    hand_on_decided();
  }

  bool has_undecided() const {
    return std::any_of(held_.begin(), held_.end(), [](const Held &h) { return !h.decided; });
  }

  // Every picture the frame threads give now (none while they fill).
  void receive_framed() {
    for (;;) {
      AVFrame *f = av_frame_alloc();
      if (f == nullptr) return;
      const int got = avcodec_receive_frame(framed_ctx_, f);
      if (got < 0) {
        av_frame_free(&f);
        if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) last_error_ = io_error("avcodec_receive_frame", got);
        return;
      }
      place(f);
    }
  }

  // Hands on what the frame threads hold: the end of their stream.
  void drain() {
    if (const int r = avcodec_send_packet(framed_ctx_, nullptr); r < 0 && r != AVERROR_EOF)
      last_error_ = io_error("avcodec_send_packet", r);
    for (;;) {
      AVFrame *f = av_frame_alloc();
      if (f == nullptr) break;
      const int got = avcodec_receive_frame(framed_ctx_, f);
      if (got < 0) {
        av_frame_free(&f);
        if (got == AVERROR_EOF) break;
        if (got != AVERROR(EAGAIN)) {
          last_error_ = io_error("avcodec_receive_frame", got);
          continue;
        }
        break;
      }
      place(f);
    }
    for (Held &h : held_)
      if (!h.decided) decide(h, no_picture());
    hand_on_decided();
  }

  // A picture of the frame threads to the job of its unit; the units before
  // it that are still waiting gave none (a broken unit).
  void place(AVFrame *f) {
    const std::int64_t seq = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    if (seq == kFillerSeq) {
      av_frame_free(&f);
      return;
    }
    Held *owner = nullptr;
    for (Held &h : held_) {
      if (h.decided) continue;
      if (seq == AV_NOPTS_VALUE || h.seq == seq) {
        owner = &h;
        break;
      }
      if (h.seq > seq) break;
      decide(h, no_picture());
    }
    if (owner == nullptr) {
      av_frame_free(&f);
      return;
    }
    owner->decided = true;
    ConversionStage::Job &job = *owner->job;
    if (auto st = check_size(f, owner->W, owner->H); st.is_err()) {
      av_frame_free(&f);
      job.error = std::move(st).error();
      return;
    }
    if (source_of(output_) == fmt_bits::FFMPEG) {
      if (owner->dest.storage == nullptr) {
        av_frame_free(&f);
        job.error = MediaError::failed("No storage to decode into");
        return;
      }
      owner->dest.storage->set_frame(f);
      return;
    }
    job.frame = f;
    if (auto st = plan(owner->W, owner->H, owner->dest.memory, job); st.is_err()) job.error = std::move(st).error();
  }

  static void decide(Held &h, MediaError e) {
    h.decided = true;
    h.job->error = std::move(e);
  }

  // A unit that gave no picture: the error FFmpeg last reported, as a
  // slice-threaded decode of it would have failed.
  MediaError no_picture() {
    if (last_error_) return *std::exchange(last_error_, std::nullopt);
    return MediaError{MediaErrorKind::PartialTile, "avcodec_receive_frame failed: the unit gave no picture"};
  }

  // The outcomes decided at the front of held_, in order, to the stage.
  void hand_on_decided() {
    while (!held_.empty() && held_.front().decided) {
      auto job = std::move(held_.front().job);
      held_.pop_front();
      stage_->submit(std::move(job));
    }
  }
  // Decodes the unit and readies its job: the picture and its bands, or
  // nothing more to do (the frame handed on as the descriptor's storage).
  wuk::Result<wuk::Ok, MediaError> stage(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> data,
                                         DecodeDest dest, ConversionStage::Job &job) {
    if (source_of(output_) == fmt_bits::FFMPEG) {
      if (dest.storage == nullptr) return wuk::err(MediaError::failed("No storage to decode into"));
      AVFrame *f = av_frame_alloc();
      if (f == nullptr) return wuk::err(MediaError::failed("Failed to allocate frame"));
      if (auto st = decode_into(data, f, W, H); st.is_err()) {
        av_frame_free(&f);
        return st;
      }
      dest.storage->set_frame(f);
      return wuk::ok;
    }
    if (auto st = decode_into(data, frame_, W, H); st.is_err()) return st;
    // The picture moves to the job (FFmpeg's reference-counted buffers: the
    // next decode writes another buffer, never this one).
    job.frame = av_frame_alloc();
    if (job.frame == nullptr) {
      av_frame_unref(frame_);
      return wuk::err(MediaError::failed("Failed to allocate frame"));
    }
    av_frame_move_ref(job.frame, frame_);
    return plan(W, H, dest.memory, job);
  }

  // A picture of another size than its tile is a decode error, not a
  // picture cropped or padded into the tile.
  static wuk::Result<wuk::Ok, MediaError> check_size(const AVFrame *frame, std::uint32_t W, std::uint32_t H) {
    if (frame->width > 0 && frame->height > 0 &&
        picture_fits_tile(static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height), W, H))
      return wuk::ok;
    return wuk::err(MediaError::failed(
        fmt::format("Decoded picture of {}x{} does not match its tile of {}x{}", frame->width, frame->height, W, H)));
  }

  wuk::Result<wuk::Ok, MediaError> decode_into(std::span<const std::uint8_t> data, AVFrame *frame, std::uint32_t W, std::uint32_t H) {
    if (auto st = decode_into(data, frame); st.is_err()) return st;
    if (auto st = check_size(frame, W, H); st.is_err()) {
      av_frame_unref(frame);
      return st;
    }
    return wuk::ok;
  }

  // The unit to a context, numbered (the number comes back as its
  // picture's timestamp). An error of a frame-threaded context may be an
  // earlier unit's, whose picture then never comes.
  wuk::Result<wuk::Ok, MediaError> send(AVCodecContext *ctx, std::span<const std::uint8_t> data, std::int64_t seq) {
    if (data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
      return wuk::err(MediaError::failed("Access unit too large"));
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) return wuk::err(MediaError::failed("Failed to allocate packet"));
    packet_.assign(data.begin(), data.end());
    packet_.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (auto st = check_declared_size(data.size()); st.is_err()) {
      av_packet_free(&pkt);
      return st;
    }
    pkt->data = packet_.data();
    pkt->size = static_cast<int>(data.size());
    pkt->pts = seq;
    const int sent = avcodec_send_packet(ctx, pkt);
    av_packet_free(&pkt);
    if (sent < 0) {
      if (ctx == framed_ctx_ && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) {
        last_error_ = io_error("avcodec_send_packet", sent);
        return wuk::ok;
      }
      return wuk::err(io_error("avcodec_send_packet", sent));
    }
    return wuk::ok;
  }

  wuk::Result<wuk::Ok, MediaError> decode_into(std::span<const std::uint8_t> data, AVFrame *frame) {
    if (auto st = send(ctx_, data, next_seq_++); st.is_err()) return st;
    // FFmpeg 5.1 has no receive-with-flags call; slice threading and no
    // frame threading already give one picture per access unit.
    av_frame_unref(frame);
    const int got = avcodec_receive_frame(ctx_, frame);
    if (got < 0) return wuk::err(io_error("avcodec_receive_frame", got));
    ZUL_LOG_DEBUG(kDecoderFfmpegTarget, "FFmpeg receive frame status: {}", got);
    return wuk::ok;
  }

  // The coded size the stream's latest parameter set declares (known once a
  // slice follows it) may not pass the head's size in whole macroblocks.
  wuk::Result<wuk::Ok, MediaError> check_declared_size(std::size_t size) {
    if (parser_ == nullptr) return wuk::ok;
    std::uint8_t *out = nullptr;
    int out_size = 0;
    (void)av_parser_parse2(parser_, parser_ctx_, &out, &out_size, packet_.data(), static_cast<int>(size),
                           AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    const auto whole = [](std::uint32_t v) { return (std::uint64_t{v} + 15) / 16 * 16; };
    if (parser_->coded_width < 0 || parser_->coded_height < 0 ||
        static_cast<std::uint64_t>(parser_->coded_width) > whole(bound_.width) ||
        static_cast<std::uint64_t>(parser_->coded_height) > whole(bound_.height))
      return wuk::err(MediaError::failed(fmt::format("Stream declares a picture of {}x{}, larger than its head of {}x{}",
                                            parser_->coded_width, parser_->coded_height, bound_.width, bound_.height)));
    return wuk::ok;
  }

  // How the job's picture is converted into `out`: its format, matrix and
  // bands. Everything that can refuse the picture is checked here, on the
  // decode thread; the bands only run the conversion.
  wuk::Result<wuk::Ok, MediaError> plan(std::uint32_t W, std::uint32_t H, std::span<std::uint8_t> out,
                                        ConversionStage::Job &job) {
    const AVFrame *frame = job.frame;
    cp::PixelFormat pf;
    std::uint32_t planes;
    std::uint32_t shift;
    switch (frame->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P: pf = cp::PixelFormat::I420, planes = 3, shift = 1; break;
      case AV_PIX_FMT_YUV444P:
      case AV_PIX_FMT_YUVJ444P: pf = cp::PixelFormat::I444, planes = 3, shift = 0; break;
      case AV_PIX_FMT_NV12: pf = cp::PixelFormat::Nv12, planes = 2, shift = 1; break;
      default: return wuk::err(MediaError::failed(fmt::format("Unsupported frame format: {}", frame->format)));
    }
    const bool full = (stream_ >> 24) == 1;
    const cp::ColorSpace cs = color_space_of(stream_) == fmt_bits::BT601 ? (full ? cp::ColorSpace::Bt601Fr : cp::ColorSpace::Bt601)
                                                                         : (full ? cp::ColorSpace::Bt709Fr : cp::ColorSpace::Bt709);
    const std::uint32_t w = std::min<std::uint32_t>(W, static_cast<std::uint32_t>(std::max(frame->width, 0)));
    const std::uint32_t h = std::min<std::uint32_t>(H, static_cast<std::uint32_t>(std::max(frame->height, 0)));
    const std::uint64_t need = std::uint64_t{W} * H * 4;
    if (out.size() < need)
      return wuk::err(MediaError::failed(fmt::format("Destination of {} bytes is too small for {}x{}", out.size(), W, H)));
    std::uint64_t strides[3];
    for (std::uint32_t p = 0; p < planes; ++p) {
      if (frame->linesize[p] <= 0) {
        ZUL_LOG_WARN(kDecoderFfmpegTarget, "Discarding frame with line size {} in plane {}", frame->linesize[p], p);
        return wuk::err(MediaError::failed("Unexpected frame line size"));
      }
      strides[p] = static_cast<std::uint64_t>(frame->linesize[p]);
    }
    // The rows are converted in bands, each a whole number of chroma rows,
    // on the stage's threads (as many as the codec's slice threads). Four
    // bands a thread, of at least 64 rows: the threads take the next band
    // as they come free, so a thread the system has put aside (its cores
    // shared with other work) holds up one small band, not half the
    // picture, while the others convert the rest.
    Bands &b = job.bands;
    b = Bands{frame, w, h, W, pf, cs, planes, shift, {strides[0], strides[1], strides[2]}, out.data(), need, 1, 0, {}};
    b.failures.fill(std::nullopt);
    const std::uint32_t threads = stage_->threads();
    const std::uint32_t rows_min = 64;
    b.count = threads <= 1 ? 1
                           : std::max<std::uint32_t>(1, std::min<std::uint32_t>({threads * 4, h / rows_min,
                                                                                 static_cast<std::uint32_t>(b.failures.size())}));
    b.rows = ((h + b.count - 1) / b.count + 1) & ~1u;
    b.count = b.rows == 0 ? 1 : (h + b.rows - 1) / b.rows;
    if (b.count <= 1) b.rows = h;
    return wuk::ok;
  }

  AVCodecContext *ctx_;
  AVFrame *frame_;
  ImageFormat stream_, output_;
  PictureBound bound_;
  AVCodecParserContext *parser_ = nullptr;
  AVCodecContext *parser_ctx_ = nullptr;
  std::vector<std::uint8_t> packet_;
  // Frame threads for a stream the slice threads fall behind (H.264 only;
  // 0 or 1: never), their context opened at the first move to them.
  std::uint32_t frame_threads_;
  AVCodecContext *framed_ctx_ = nullptr;
  bool framed_ = false, framed_failed_ = false;
  // The number of the units push_out sends (never a picture's).
  static constexpr std::int64_t kFillerSeq = -2;
  // Drained mid-stream (see push_out): no references until a key frame.
  bool awaiting_key_ = false;
  std::vector<std::uint8_t> filler_;
  std::size_t backlog_ = 0, waited_ = 0;
  bool behind_ = false;
  std::uint32_t calm_ = 0;
  std::int64_t next_seq_ = 0;
  std::deque<Held> held_;
  std::optional<MediaError> last_error_;
  std::unique_ptr<ConversionStage> stage_;
};

}  // namespace

wuk::Result<std::unique_ptr<Decoder>, MediaError> make_ffmpeg_decoder(Codec codec, std::uint32_t threads,
                                                                      ImageFormat stream_format, ImageFormat output,
                                                                      PictureBound bound, std::uint32_t frame_threads) {
  const AVCodec *c = find_codec(codec);
  if (c == nullptr) return wuk::err(MediaError::failed(fmt::format("Failed to open {} codec", codec_debug_name(codec))));
  int error = 0;
  AVCodecContext *ctx = open_context(c, false, threads, bound, &error);
  if (ctx == nullptr && error == 0)
    return wuk::err(MediaError::failed(fmt::format("Failed to allocate {} codec context", codec_debug_name(codec))));
  if (ctx == nullptr)
    return wuk::err(MediaError::failed(
        fmt::format("{} failed: {}", fmt::format("avcodec_open2 {}", codec_debug_name(codec)), av_error_text(error))));
  AVFrame *frame = av_frame_alloc();
  if (frame == nullptr) {
    avcodec_free_context(&ctx);
    return wuk::err(MediaError::failed("Failed to allocate decode frame"));
  }
  auto decoder = std::make_unique<FfmpegDecoder>(ctx, frame, stream_format, output, bound,
                                                 codec == Codec::H264 ? frame_threads : 0);
  if (codec == Codec::H264 && bound.width != 0 && bound.height != 0 && !decoder->watch_declared_size())
    return wuk::err(MediaError::failed("Failed to allocate H264 parser"));
  return std::unique_ptr<Decoder>(std::move(decoder));
}

namespace {
void log_callback(void *avcl, int level, const char *format, va_list args) {
  const bool info = level < AV_LOG_VERBOSE;
  if (!zul::log::enabled(info ? zul::log::Level::Info : zul::log::Level::Debug, kDecoderFfmpegTarget)) return;
  char line[1024] = {};
  int prefix = 1;
  const int n = av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
  if (n <= 0) return;
  line[sizeof line - 1] = 0;
  gchar *text = g_utf8_make_valid(line, -1);
  g_strchomp(text);
  if (*text != 0) {
    static const char *const names[] = {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug"};
    const int idx = level < -8 ? 7 : std::min((level + 8) / 8, 7);
    g_log("ZUL:media", info ? G_LOG_LEVEL_INFO : G_LOG_LEVEL_DEBUG, "[%s] %s", names[idx], text);
  }
  g_free(text);
}
}  // namespace

void install_ffmpeg_log_callback() { av_log_set_callback(log_callback); }

}  // namespace zul::display::pipeline
