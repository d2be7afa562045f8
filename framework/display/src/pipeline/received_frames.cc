// Received frames: the bookkeeping between the display channel and the
// decode threads.
#include <zul/display/pipeline/received_frames.hpp>

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>

#include <zul/log.hpp>

namespace zul::display::pipeline {

namespace {
constexpr const char *kReceivedFramesTarget = "ZUL:received-frames";

// Passes values from any thread to one consumer; the mutex keeps a send, a replacement and a close
// from touching the sender at the same time.
template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<wuk::rt::UnboundedSender<T>> sender;
  void send(T v) {
    std::lock_guard l(mutex);
    // Without a sender, that is before the first replace() and after close(), the value is
    // dropped. The result is ignored, so a consumer that has gone away does not disturb the
    // producer.
    if (sender) (void)sender->send(std::move(v));
  }
  // Ends the stream handed out (its receiver sees the end).
  void close() {
    std::lock_guard l(mutex);
    sender.reset();
  }
  // The former sender is destroyed when the new one takes its place, so only the receiver handed
  // out last is fed.
  wuk::rt::Receiver<T> replace() {
    auto [tx, rx] = wuk::rt::unbounded_channel<T>();
    std::lock_guard l(mutex);
    sender.emplace(std::move(tx));
    // rx is a structured binding, which a return does not move from by itself.
    return std::move(rx);
  }
};

std::uint32_t elapsed_ms(const DecompressedFrame &f) {
  // Microseconds, the unit of g_get_monotonic_time(). A negative difference becomes 0 before the
  // cast to unsigned, and the division rounds down: 16700 us gives 16 ms.
  const std::int64_t us = g_get_monotonic_time() - f.creation_time();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(us, 0) / 1000);
}
}  // namespace

// Held through a shared_ptr by ReceivedFrames, its frame receivers and the pending decode
// callbacks, so a callback that ends late still finds it. The events, frames and waker mutexes are
// taken one after the other, not nested; keep it so, since no lock order is defined between them.
struct FrameReceiver::Shared {
  std::atomic<std::uint64_t> generation{0};
  std::mutex frames_mutex;
  std::unordered_map<std::uint64_t, DecompressedFrame> frames;
  std::mutex events_mutex;
  // Frames and layout changes in the order they arose; an event without a frame marks a layout
  // change.
  std::deque<StreamEvent> events;
  std::mutex waker_mutex;
  std::function<void()> waker;
  Slot<std::pair<std::uint64_t, std::uint32_t>> acks;
  Slot<DecodeErrorEvent> decode_errors;
  Slot<TileDecodeResult> tile_events;
  Slot<std::optional<DisplayLayout>> layouts;

  void wake() {
    // Copied under the lock and called after its release, so the callback may itself call
    // set_waker() without a deadlock.
    std::function<void()> w;
    {
      std::lock_guard l(waker_mutex);
      w = waker;
    }
    if (w) w();
  }
  void send_ack(std::uint64_t frame_id, std::uint32_t ms) { acks.send({frame_id, ms}); }
};

void FrameReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard l(s_->waker_mutex);
  s_->waker = std::move(waker);
}

// Delivers in queue order: if the first frame is still decoding and the second is done, nothing is
// returned until the first completes. An empty result means waiting for the next wake.
std::optional<StreamEvent> FrameReceiver::poll_next_event() {
  for (;;) {
    StreamEvent ev;
    {
      std::lock_guard l(s_->events_mutex);
      if (s_->events.empty()) return std::nullopt;
      auto &front = s_->events.front();
      if (front.frame && !front.frame->is_complete()) return std::nullopt;
      ev = std::move(front);
      s_->events.pop_front();
    }
    if (!ev.frame) return ev;
    {
      std::lock_guard l(s_->frames_mutex);
      auto it = s_->frames.find(ev.frame->swap_id());
      // The swap id may belong to another frame by now, since clear() starts the ids at 0 again,
      // so the entry goes only if it still equals the frame taken from the queue.
      if (it != s_->frames.end() && it->second == *ev.frame) s_->frames.erase(it);
    }
    const DecompressedFrame &f = *ev.frame;
    // Such frames have already left the queue and the map, so skipping them just moves on to the
    // next event. With the generation at 5, a frame made at 4 is dropped, as its layout is gone.
    if (f.is_broken() || f.generation() < s_->generation.load() || f.is_empty()) continue;
    if (f.is_first_frame()) ZUL_LOG_INFO(kReceivedFramesTarget, "Dispatching first frame ({}) ready event", f.frame_id());
    return ev;
  }
}

// Either way one reference is kept, which the destructor gives back.
ReceivedFrames::ReceivedFrames(GMainContext *ctx)
    : ctx_(g_main_context_ref(ctx ? ctx : g_main_context_ref_thread_default())), s_(std::make_shared<Shared>()) {
  if (ctx == nullptr) g_main_context_unref(ctx_);  // ref_thread_default took one
}

ReceivedFrames::~ReceivedFrames() {
  streams_.clear();
  // The streams end with the frames they come from, also while a frame
  // receiver outlives them: their consumers then stop.
  s_->acks.close();
  s_->decode_errors.close();
  s_->tile_events.close();
  s_->layouts.close();
  g_main_context_unref(ctx_);
}

// As with the three streams below, a second call ends the stream that the first one returned.
AckStream ReceivedFrames::acks() { return s_->acks.replace(); }
DecodeErrorStream ReceivedFrames::decode_errors() { return s_->decode_errors.replace(); }
TileDecodeResultStream ReceivedFrames::tile_events() { return s_->tile_events.replace(); }
LayoutReceiveStream ReceivedFrames::layout_events() { return s_->layouts.replace(); }
FrameReceiver ReceivedFrames::frame_receiver() { return FrameReceiver(s_); }

void ReceivedFrames::add_stream(std::uint32_t stream_id, FrameStream stream) {
  // An emplace alone would keep an existing entry, so a restarted stream with the same id would go
  // on with its old decoder.
  streams_.erase(stream_id);
  streams_.emplace(stream_id, std::move(stream));
}

void ReceivedFrames::remove_stream(std::uint32_t stream_id) { streams_.erase(stream_id); }

// The pointer leads into streams_: do not keep it across a removal or replacement of that stream,
// or clear().
FrameStream *ReceivedFrames::stream(std::uint32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Of several streams on one layer, the one with the lowest id is the original: with streams 3 and
// 5 on the same layer, this is true for 5 and false for 3.
bool ReceivedFrames::check_mirror_mode(std::uint32_t stream_id, DisplayLayer layer) const {
  for (const auto &[id, s] : streams_)
    if (id < stream_id && s.layer == layer) return true;
  return false;
}

// True tells the caller that the tile belongs to a mirrored stream and is not to be decoded.
bool ReceivedFrames::handle_mirror_mode(std::uint32_t stream_id, DisplayLayer layer, std::uint64_t frame_index,
                                        std::uint64_t grab) {
  if (!mirror_mode_ || !check_mirror_mode(stream_id, layer)) return false;
  // The count of 1 is the share that swap() gives back, so a frame with only mirrored tiles still
  // completes. A real tile arriving later adds its own share in push_tile().
  if (!current()) add_frame(frame_index, 1, grab);
  return true;
}

// The frame being filled, or nothing before its first tile. The copy returned acts on the same
// frame as the copies in the map and the event queue, which is how tile counts changed through it
// reach the consumer.
std::optional<DecompressedFrame> ReceivedFrames::current() const {
  std::lock_guard l(s_->frames_mutex);
  auto it = s_->frames.find(swap_id_);
  if (it == s_->frames.end()) return std::nullopt;
  return it->second;
}

std::size_t ReceivedFrames::open_frames() const {
  std::lock_guard l(s_->frames_mutex);
  return s_->frames.size();
}

std::uint64_t ReceivedFrames::generation() const { return s_->generation.load(); }

std::uint32_t ReceivedFrames::n_heads() const {
  if (!layout_) return 1;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(layout_->heads().size()));
}

void ReceivedFrames::wake_up() { s_->wake(); }

// Queues the event at once, before anything is decoded, which fixes the frame's place in the
// delivery order; the open tile count holds it back until then. tile_count must include one share
// for swap().
DecompressedFrame ReceivedFrames::add_frame(std::uint64_t frame_index, std::int32_t tile_count, std::uint64_t grab) {
  DecompressedFrame f(frame_index, swap_id_, s_->generation.load(), tile_count, grab);
  {
    std::lock_guard l(s_->events_mutex);
    s_->events.push_back(StreamEvent{f});
  }
  std::lock_guard l(s_->frames_mutex);
  s_->frames.insert_or_assign(swap_id_, f);
  return f;
}

// Returns the number of dirty rectangles added for the tile; 0 means there is nothing to decode,
// and the caller then drops the tile.
std::size_t ReceivedFrames::add_dirty_rects(DecompressedData &d, const TileUpdate &tile) {
  const DisplayLayout *layout = layout_ ? &*layout_ : nullptr;
  // Clip rectangles are relative to the tile: in a tile at (64, 32), a clip at (10, 5) becomes
  // (74, 37) with its size unchanged. The sum saturates, so a huge offset does not wrap round to
  // the left or top.
  auto moved = [&](const Rect &c) {
    return Rect{Rect::saturating_add(c.x, tile.rect.x), Rect::saturating_add(c.y, tile.rect.y), c.width, c.height};
  };
  // A discarded tile takes its dirty rectangles (and the tiles of units it
  // already added) with it: the renderer refuses a piece whose rectangles
  // are not its tiles' clips.
  const std::size_t rects_before = d.dirty_rects.size(), tiles_before = d.tiles.size();
  const std::uint64_t offset_before = d.image_offset;
  auto no_space = [&] {
    ZUL_LOG_WARN(kReceivedFramesTarget, "Discarding tile for stream, frame {}: insufficient space", tile.frame_index);
    d.dirty_rects.resize(rects_before);
    d.tiles.resize(tiles_before);
    d.image_offset = offset_before;
    return std::size_t{0};
  };
  // Without units the whole tile is one entry that owns the rectangles of all its clips; with
  // units each clip gets entries of its own, with just its own rectangles.
  if (!tile.has_units) {
    std::size_t sum = 0;
    if (tile.clip_rects.empty())
      sum = d.add_dirty_rects(layout, tile.rect, time_buffers_, tile.frame_index);
    else
      for (const auto &c : tile.clip_rects) sum += d.add_dirty_rects(layout, moved(c), time_buffers_, tile.frame_index);
    if (sum == 0) return 0;
    if (!d.add_tile(tile.rect, static_cast<std::uint32_t>(sum))) return no_space();
    return sum;
  }
  std::size_t total = 0;
  for (const auto &c : tile.clip_rects) {
    const Rect clip = moved(c);
    const std::size_t n = d.add_dirty_rects(layout, clip, time_buffers_, tile.frame_index);
    // A clip that yields no rectangles gets no tiles either, so the two lists stay in step.
    if (n == 0) continue;
    if (!d.add_many_tiles(clip, static_cast<std::uint32_t>(n))) return no_space();
    total += n;
  }
  return total;
}

// True means the tile is queued for decoding, false that it was dropped without an error. An
// unknown stream or a missing layout is refused before any count changes, so the current frame
// stays as it was.
wuk::Result<bool, std::string> ReceivedFrames::push_tile(TileUpdate tile) {
  auto sit = streams_.find(tile.stream_id);
  if (sit == streams_.end()) return wuk::err(std::string("Stream not found"));
  if (!layout_) return wuk::err(std::string("No display layout"));
  FrameStream &stream = sit->second;
  DisplayDecompressor &dec = *stream.decompressor;
  std::optional<DecompressedFrame> cur = current();
  // A new frame starts at 2: one share for this tile, one for swap(). Two more tiles raise it to
  // 4, and three decodes and the swap bring it back to 0.
  DecompressedFrame frame = cur ? *cur : add_frame(tile.frame_index, 2, tile.server_grab_time);
  if (cur) frame.increase_tile_count();

  // The decoder is set to the size of the first head that the tile touches, with the origin at 0,
  // 0.
  for (const auto &head : layout_->heads()) {
    if (tile.rect.intersection(head.rect)) {
      dec.configure(Rect{0, 0, head.rect.width, head.rect.height});
      break;
    }
  }
  // The tile may name the layer its data comes from; any value but 1 to 3 leaves the stream's own
  // layer.
  DisplayLayer data_layer = stream.layer;
  switch (tile.origin_layer) {
    case 1: data_layer = ZUL_DISPLAY_LAYER_FRAME; break;
    case 2: data_layer = ZUL_DISPLAY_LAYER_TILES; break;
    case 3: data_layer = ZUL_DISPLAY_LAYER_QUALITY_UPDATES; break;
    default: break;
  }

  DecodeTarget target;
  const std::size_t added = dec.with_decompressed_data(
      tile.stream_id, stream.layer, data_layer, frame, [&](DecompressedData &d) -> std::size_t {
        // Server-controlled input that would break the data piece's layout is
        // discarded with a warning.
        if (stream.layer == ZUL_DISPLAY_LAYER_FRAME && d.image_offset != 0) {
          ZUL_LOG_WARN(kReceivedFramesTarget, "Discarding second tile of frame {} for frame-layer stream {}", tile.frame_index,
                       tile.stream_id);
          return 0;
        }
        if (source_of(d.image_format) != fmt_bits::MEM && !d.tiles.empty()) {
          ZUL_LOG_WARN(kReceivedFramesTarget, "Discarding second tile of frame {} for stream {}: its decoder returns one picture",
                       tile.frame_index, tile.stream_id);
          return 0;
        }
        if (d.image_format != dec.image_format()) {
          ZUL_LOG_WARN(kReceivedFramesTarget, "Discarding tile of frame {} for stream {}: the stream changed format in the frame",
                       tile.frame_index, tile.stream_id);
          return 0;
        }
        // add_dirty_rects() advances image_offset by the room the tile takes, so the tile's bytes
        // run from the old offset to the new one: from 4096 to 12288 the decoder gets 8192 bytes
        // at 4096.
        const std::uint64_t before = d.image_offset;
        const std::size_t n = add_dirty_rects(d, tile);
        if (n == 0) return 0;
        if (auto *b = std::get_if<BufferHandle>(&d.target)) {
          target.buffer = *b;
          target.memory = b->as_slice().subspan(before, d.image_offset - before);
        } else {
          target.descriptor = std::make_unique<MediaDescriptor>(d.image_format);
        }
        return n;
      });

  if (added > 0) {
    // The callback holds the shared state and not this object, which may be gone when the decode
    // ends.
    auto s = s_;
    const std::uint64_t frame_index = tile.frame_index;
    const std::uint32_t stream_id = tile.stream_id;
    DecodeCallback done = [s, frame, frame_index, stream_id](std::optional<DecodeOutcome> outcome) mutable {
      DecompressedFrame f = frame;
      MediaError failure;
      bool failed = false;
      if (!outcome) {
        // The stream's decoder was closed with the tile still queued: its
        // stream ended (a server restarts a stream when its picture changes
        // size), which cancels what it had not decoded yet. Nothing failed.
        ZUL_LOG_INFO(kReceivedFramesTarget, "Tile {} of stream {} dropped: its stream ended before it was decoded",
                     f.frame_id(), stream_id);
        f.mark_broken();
      } else if (outcome->is_err()) {
        failure = std::move(*outcome).error(), failed = true;
      } else if (outcome->value()) {
        // The _locked accessor expects the frame's lock to be held. A null outcome carries no
        // descriptor, and then nothing is attached.
        auto l = f.lock();
        if (auto *d = f.inner().decompressed_data_for_stream_locked(stream_id)) d->set_descriptor(outcome->value());
      }
      if (failed) {
        switch (failure.kind) {
          case MediaErrorKind::HardwareFailure:
            ZUL_LOG_WARN(kReceivedFramesTarget, "Hardware decoder error: {}. Restarting display with software fallback", failure.message);
            // Only a hardware failure is reported to the consumer of decode errors; the other
            // kinds cost just this frame.
            s->decode_errors.send(DecodeErrorEvent{});
            break;
          case MediaErrorKind::PartialTile:
            ZUL_LOG_INFO(kReceivedFramesTarget, "Skipping partial tile, error: {}", failure.message);
            break;
          default:
            ZUL_LOG_WARN(kReceivedFramesTarget, "Could not decode tile {}: {}", f.frame_id(), failure.message);
        }
        // Must precede the decrease below: once the count is down, another thread may poll the
        // frame and would deliver it as good.
        f.mark_broken();
      }
      f.decrease_tile_count();
      // The last share may be given back here or in swap(), so both check for completion. A broken
      // frame is acknowledged too.
      if (f.is_complete()) s->send_ack(frame_index, elapsed_ms(f));
      s->wake();
    };
    if (auto queued = dec.decode(tile.frame_index, std::move(tile.data), std::move(target), ctx_, std::move(done));
        queued.is_err()) {
      // The tile will not be decoded, so its share is returned here; otherwise the frame would
      // stay incomplete and block each event behind it.
      frame.decrease_tile_count();
      return wuk::err(std::move(queued).error());
    }
    return true;
  }

  frame.purge_decompressed_data();
  // The share of swap() is still open, so the frame cannot complete here and no acknowledgement is
  // due.
  frame.decrease_tile_count();
  s_->wake();
  // The decoder did not get this codec frame, so the stream is marked broken for the unreliable
  // path.
  if (tile.codec_frame_id != 0 && tile.stream_supports_unreliable) stream.unreliable.broken = true;
  if (tile.unreliable_tile) s_->tile_events.send({tile.frame_index, tile.codec_frame_id, tile.stream_id});
  return false;
}

// Closes the current frame. Without one the result is empty and the swap id stays, so the next
// tile still opens a frame under it.
std::optional<bool> ReceivedFrames::swap(std::uint64_t send_time, std::uint64_t grab_time, bool first_frame) {
  std::optional<DecompressedFrame> f = current();
  if (!f) return std::nullopt;
  if (first_frame && first_frame_pending_) {
    first_frame_pending_ = false;
    f->mark_first_frame();
    ZUL_LOG_INFO(kReceivedFramesTarget, "First frame ({}) for current layout", f->frame_id());
  }
  // Set before the share is given back, since the consumer may take the frame as soon as it is
  // complete.
  f->set_server_timestamps(grab_time, send_time);
  f->decrease_tile_count();
  if (f->is_complete()) s_->send_ack(f->frame_id(), elapsed_ms(*f));
  const bool qu = f->is_origin_qu_only();
  s_->wake();
  // From here current() finds nothing until the next tile or mirrored tile opens a frame under the
  // new id.
  swap_id_ += 1;
  return qu;
}

wuk::Result<wuk::Ok, std::string> check_layout_head_count(std::size_t count) {
  if (count > kMaxLayoutHeads)
    return wuk::err(fmt::format("the layout has {} heads, more than the {} a layout may have", count, kMaxLayoutHeads));
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> check_layout_limits(const DisplayLayout &layout) {
  const auto &heads = layout.heads();
  // Checked first, so the loop below runs over a bounded number of heads.
  if (auto count = check_layout_head_count(heads.size()); count.is_err()) return count;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const Rect &r = heads[i].rect;
    if (r.width > kMaxHeadSide || r.height > kMaxHeadSide)
      return wuk::err(fmt::format("head {} is {}x{} px, more than the {} px a side a head may have", i, r.width,
                                  r.height, kMaxHeadSide));
    // Widened before multiplying: 65536 x 65536 would be 0 in 32 bits.
    const std::uint64_t pixels = std::uint64_t{r.width} * r.height;
    if (pixels > kMaxHeadPixels)
      return wuk::err(fmt::format("head {} has {} pixels, more than the {} a head may have", i, pixels, kMaxHeadPixels));
    sum += pixels;
  }
  if (sum > kMaxLayoutPixels)
    return wuk::err(
        fmt::format("the heads have {} pixels in all, more than the {} a layout may have", sum, kMaxLayoutPixels));
  return wuk::ok;
}

// A limit of 0 counts as not given: max_heads of 0 allows any number, and a 0 in either dimension
// skips the size check altogether.
wuk::Result<wuk::Ok, std::string> check_layout_announced(const DisplayLayout &layout, std::uint32_t max_heads,
                                                         std::uint32_t max_head_width, std::uint32_t max_head_height) {
  const auto &heads = layout.heads();
  if (max_heads > 0 && heads.size() > max_heads)
    return wuk::err(fmt::format("the layout has {} heads, more than the {} the server announced", heads.size(),
                                max_heads));
  if (max_head_width == 0 || max_head_height == 0) return wuk::ok;
  // Sides are compared by length, so a rotated head passes: 3840x2160 announced allows 2160x3840,
  // but not 2560x2560, whose shorter side exceeds 2160.
  const std::uint32_t longer = std::max(max_head_width, max_head_height);
  const std::uint32_t shorter = std::min(max_head_width, max_head_height);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const Rect &r = heads[i].rect;
    if (std::max(r.width, r.height) > longer || std::min(r.width, r.height) > shorter)
      return wuk::err(fmt::format("head {} is {}x{} px, larger than the {}x{} the server announced", i, r.width,
                                  r.height, max_head_width, max_head_height));
  }
  return wuk::ok;
}

std::size_t ReceivedFrames::time_buffer_bytes() const noexcept {
  std::size_t n = 0;
  for (const auto &b : time_buffers_) n += b.memory_bytes();
  return n;
}

// False means the layout was refused and nothing was changed; true also covers a layout that
// equals the current one.
bool ReceivedFrames::set_layout(DisplayLayout layout, bool time_buffers) {
  if (auto within = check_layout_limits(layout); within.is_err()) {
    ZUL_LOG_WARN(kReceivedFramesTarget, "Display layout refused: {}", within.error());
    return false;
  }
  // Overlapping heads are found by a sweep, not by comparing every pair.
  if (layout.has_overlapped_heads()) {
    mirror_mode_ = true;
    // In mirror mode only the first head is kept, and the comparison and the time buffers below
    // work on this reduced layout.
    layout = DisplayLayout(std::vector<DisplayHead>{layout.heads().front()});
    ZUL_LOG_INFO(kReceivedFramesTarget, "The display layout contains overlapping heads. Set mirror mode: {}", layout.description());
  } else {
    mirror_mode_ = false;
  }
  first_frame_pending_ = true;
  s_->layouts.send(layout_);
  const DisplayLayoutComparator cmp{0, false, false, true, false};
  // An equal layout keeps its generation and time buffers, so frames in flight stay valid; just
  // the first-frame mark is armed again.
  if (layout_ && cmp.compare_inner(*layout_, layout)) return true;
  // Makes poll_next_event() drop the frames of the former layout that are still queued.
  const std::uint64_t gen = s_->generation.fetch_add(1) + 1;
  layout_ = std::move(layout);
  time_buffers_.clear();
  if (time_buffers) {
    // Grids follow the heads kept (one in mirror mode), which the caps
    // bound. A head with no pixels cannot have one: from such a head on,
    // heads take their dirty rectangles whole.
    for (const auto &head : layout_->heads()) {
      if (head.rect.is_empty() || head.rect.width > kMaxTimeBufferSide || head.rect.height > kMaxTimeBufferSide) {
        ZUL_LOG_WARN(kReceivedFramesTarget, "No time buffer for head of size {}x{}: from it on dirty rectangles are taken whole",
                     head.rect.width, head.rect.height);
        // Stops rather than skips, so that buffer i still belongs to head i: if the second of
        // three heads is too large, only the first has a buffer.
        break;
      }
      time_buffers_.emplace_back(head.rect.width, head.rect.height, kTimeBufferBlockSize);
    }
  }
  {
    std::lock_guard l(s_->events_mutex);
    s_->events.push_back(StreamEvent{});
  }
  s_->wake();
  ZUL_LOG_INFO(kReceivedFramesTarget, "Received frames layout set to {}, generation increased to {}", layout_->description(), gen);
  return true;
}

// Returns to the state without layout or streams, with swap ids and generation starting again at
// 0. The waker and the channels handed out stay in place.
void ReceivedFrames::clear() {
  swap_id_ = 0;
  s_->generation.store(0);
  layout_.reset();
  {
    std::lock_guard l(s_->frames_mutex);
    s_->frames.clear();
  }
  {
    std::lock_guard l(s_->events_mutex);
    s_->events.clear();
  }
  first_frame_pending_ = true;
  time_buffers_.clear();
  streams_.clear();
  mirror_mode_ = false;
}

// Takes the frame out of both the queue and the map by its swap id; layout events carry no frame
// and are kept.
void ReceivedFrames::remove(const DecompressedFrame &frame) {
  const std::uint64_t swap = frame.swap_id();
  {
    std::lock_guard l(s_->events_mutex);
    std::erase_if(s_->events, [&](const StreamEvent &e) { return e.frame && e.frame->swap_id() == swap; });
  }
  std::lock_guard l(s_->frames_mutex);
  s_->frames.erase(swap);
}

}  // namespace zul::display::pipeline
