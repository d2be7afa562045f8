// The display decompressor and its decode thread.
#include <zul/display/pipeline/decompressor.hpp>

#include <gio/gio.h>

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/runtime.h>
#include <zul/log.hpp>

namespace zul::display::pipeline {

namespace {
constexpr const char *kDecompressorTarget = "ZUL:display";

// Delivers the result once on the submitting context; a request dropped
// unsent delivers "closed".
class ResultSender {
 public:
  ResultSender(GMainContext *ctx, DecodeCallback fn) : ctx_(ctx ? g_main_context_ref(ctx) : nullptr), fn_(std::move(fn)) {}
  ResultSender(ResultSender &&o) noexcept : ctx_(o.ctx_), fn_(std::move(o.fn_)) { o.ctx_ = nullptr, o.fn_ = nullptr; }
  ResultSender &operator=(ResultSender &&) = delete;
  ~ResultSender() {
    if (fn_) deliver(std::nullopt);
    if (ctx_) g_main_context_unref(ctx_);
  }
  void send(DecodeOutcome outcome) { deliver(std::move(outcome)); }

 private:
  void deliver(std::optional<DecodeOutcome> o) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    if (!fn) return;
    if (ctx_ == nullptr) return;
    wuk::rt::invoke_on(ctx_, [fn = std::move(fn), o = std::make_shared<std::optional<DecodeOutcome>>(std::move(o))]() mutable {
      fn(std::move(*o));
    });
  }
  GMainContext *ctx_;
  DecodeCallback fn_;
};
}  // namespace

struct DisplayDecompressor::Request {
  DisplayCompressedData data;
  ResultSender result;
  std::uint64_t frame_id;
  DecodeTarget target;
  ImageFormat format;
  PictureBound head;
  bool answered = false;
};

// The decode thread's side of the runtime's queue: requests come in order,
// one decoder decodes them in that order on its own thread (a decode may take
// milliseconds and keeps the codec's state from one tile to the next).
struct DisplayDecompressor::Queue {
  explicit Queue(wuk::rt::Receiver<Request> rx) : requests(std::move(rx)) {}
  wuk::rt::Receiver<Request> requests;
  // Set by the destructor: what is still queued is cancelled, not decoded.
  std::atomic<bool> closed{false};
};

DisplayDecompressor::DisplayDecompressor(Codec codec, MediaOptions options, Capabilities capabilities,
                                         bool format_selection)
    : capabilities_(std::move(capabilities)),
      options_(options),
      format_selection_(format_selection),
      codec_(codec) {
  auto [tx, rx] = wuk::rt::unbounded_channel<Request>();
  queue_ = std::make_shared<Queue>(std::move(rx));
  requests_.emplace(std::move(tx));
  thread_ = std::thread(decode_thread, queue_, codec, capabilities_, options);
}

DisplayDecompressor::~DisplayDecompressor() {
  // Queued requests are cancelled, not decoded: their results report the
  // channel closed. The request in hand finishes first; with the sender gone
  // the thread then drops what is left and ends.
  queue_->closed.store(true, std::memory_order_release);
  requests_.reset();
  if (thread_.joinable()) thread_.join();
}

std::size_t DisplayDecompressor::queued() const { return queue_->requests.len(); }

void DisplayDecompressor::configure(Rect rect) {
  if (configured() && rect == rect_) return;
  ImageFormat format = kFormatBgraMem;
  std::uint32_t w = rect.width, h = rect.height;
  if (format_selection_) {
    auto q = query(codec_, capabilities_, options_, rect.width, rect.height);
    if (q.is_ok()) {
      format = q.value().format, w = q.value().width, h = q.value().height;
    } else {
      ZUL_LOG_WARN(kDecompressorTarget, "Failed to select image format for {} decoder: {}. Using default image format",
                   codec_debug_name(codec_), q.error().message);
    }
  }
  ZUL_LOG_INFO(kDecompressorTarget, "Configured decompressor for {} decoder. Size: {}x{}. Format Selection: {}. Format: {}.",
               codec_debug_name(codec_), w ? w : rect.width, h ? h : rect.height, format_selection_ ? "on" : "off",
               format_text(format));
  image_format_ = format, width_ = w, height_ = h, rect_ = rect;
}

DecompressedData *DisplayDecompressor::find_or_create_data(ZulDecompressedFrame &frame, std::uint32_t stream_id,
                                                           DisplayLayer layer, DisplayLayer origin_layer) {
  if (auto *d = frame.decompressed_data_for_stream_locked(stream_id)) return d;
  auto d = std::make_unique<DecompressedData>();
  // Head sizes come from the server: an image larger than any display
  // (16384 x 16384 BGRA) gets no buffer, and its tiles are discarded for lack
  // of space instead of allocating gigabytes.
  constexpr std::uint64_t kMaxImageBytes = std::uint64_t{16384} * 16384 * 4;
  const std::uint64_t size = image_size(image_format_, width_, height_);
  if (size > kMaxImageBytes)
    ZUL_LOG_WARN(kDecompressorTarget, "Image of {}x{} for stream {} is too large for a buffer", width_, height_, stream_id);
  if (source_of(image_format_) == fmt_bits::MEM && size <= kMaxImageBytes) {
    if (!pool_) pool_ = std::make_shared<BufferPool>(0);
    if (pool_->buffer_size() != size) pool_->resize(size);
    d->target = pool_->acquire();
  }
  d->layer = layer, d->origin_layer = origin_layer, d->stream_id = stream_id;
  d->image_format = image_format_, d->width = width_, d->height = height_;
  auto *raw = d.get();
  frame.add_decompressed_data_locked(std::move(d));
  return raw;
}

wuk::Result<wuk::Ok, std::string> DisplayDecompressor::decode(std::uint64_t frame_id, DisplayCompressedData data,
                                                              DecodeTarget target, GMainContext *ctx,
                                                              DecodeCallback done) {
  if (!configured()) return wuk::err(std::string("Decompressor not configured"));
  Request req{std::move(data), ResultSender(ctx, std::move(done)), frame_id, std::move(target), image_format_,
              PictureBound{rect_.width, rect_.height}};
  // A request the queue refuses (the thread is gone) comes back and drops
  // here: its result reports the channel closed.
  (void)requests_->send(std::move(req));
  return wuk::ok;
}

// Hands a request's outcome back and releases its target: a buffer handle is
// dropped, a descriptor becomes the result on success and is freed with its
// storage on failure.
void DisplayDecompressor::complete(Request &req, wuk::Result<wuk::Ok, MediaError> st) {
  if (std::exchange(req.answered, true)) return;
  if (st.is_err())
    ZUL_LOG_DEBUG(kDecompressorTarget, "Decode frame {} failed", req.frame_id);
  else
    ZUL_LOG_DEBUG(kDecompressorTarget, "Decode frame {} completed", req.frame_id);
  req.target.buffer = BufferHandle();
  if (st.is_err()) {
    req.target.descriptor.reset();
    req.result.send(wuk::err(std::move(st).error()));
  } else {
    std::shared_ptr<MediaDescriptor> descriptor;
    if (req.target.descriptor) descriptor = std::shared_ptr<MediaDescriptor>(std::move(req.target.descriptor));
    req.result.send(std::move(descriptor));
  }
}

// A video request's picture may still be converting when the thread takes
// the next request, or (a stream behind its decoder, on frame threads)
// still be decoding several requests later: the decoder hands the outcomes
// back in order, from a runtime task, and the request (its data piece's
// buffer) lives until then. Dropping the decoder at the end finishes what
// is in conversion.
void DisplayDecompressor::decode_thread(std::shared_ptr<Queue> queue, Codec codec, Capabilities caps,
                                        MediaOptions options) {
  DisplayDecoder decoder(codec, std::move(caps), options);
  for (;;) {
    std::optional<Request> next = wuk::rt::wait_here(queue->requests.recv());
    if (!next) break;
    if (queue->closed.load(std::memory_order_acquire)) continue;  // cancelled: reports closed
    auto req = std::make_shared<Request>(std::move(*next));
    ZUL_LOG_DEBUG(kDecompressorTarget, "Start decode frame {}", req->frame_id);
    DecodeDest dest{req->target.memory, req->target.descriptor.get()};
    // The requests queued behind this one: a stream that outruns its
    // decoder's slice threads gets frame threads (see Decoder::set_backlog).
    decoder.set_backlog(queue->requests.len());
    try {
      decoder.decode_then(req->format, req->data, dest, req->head,
                          [req](wuk::Result<wuk::Ok, MediaError> st) { complete(*req, std::move(st)); });
    } catch (const std::exception &e) {
      // Allocation failures on sizes a server chose end the tile, never the
      // process. What was handed on before stays first; a request already
      // handed on is not answered twice.
      decoder.finish();
      complete(*req, wuk::err(MediaError::failed(fmt::format("Decoder failed: {}", e.what()))));
    }
  }
}

}  // namespace zul::display::pipeline
