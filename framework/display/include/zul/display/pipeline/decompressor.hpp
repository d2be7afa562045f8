// One display stream's decompressor: its decode thread, its output format and
// its buffer pool.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <wuk/runtime/sync.h>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {

// The decode result: the filled descriptor (null: the pixels are in the
// buffer), or the decoder's error.
using DecodeOutcome = wuk::Result<std::shared_ptr<MediaDescriptor>, MediaError>;

// Called once per request on the main context that submitted it; nullopt when
// the request ended without a result (decompressor dropped, thread gone).
using DecodeCallback = std::function<void(std::optional<DecodeOutcome>)>;

// Where a tile's pixels go: a byte range of a pooled buffer (the handle keeps
// the buffer alive), or an empty descriptor the decoder fills.
struct DecodeTarget {
  BufferHandle buffer;
  std::span<std::uint8_t> memory;
  std::unique_ptr<MediaDescriptor> descriptor;
};

class DisplayDecompressor {
 public:
  DisplayDecompressor(Codec codec, MediaOptions options, Capabilities capabilities, bool format_selection);
  ~DisplayDecompressor();
  DisplayDecompressor(const DisplayDecompressor &) = delete;
  DisplayDecompressor &operator=(const DisplayDecompressor &) = delete;

  void configure(Rect rect);
  bool configured() const noexcept { return image_format_ != kFormatUnconfigured; }
  ImageFormat image_format() const noexcept { return image_format_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  Codec codec() const noexcept { return codec_; }
  const std::shared_ptr<BufferPool> &buffer_pool() const noexcept { return pool_; }

  // Finds or creates the frame's data piece of this stream (under the frame's
  // lock) and runs action on it.
  template <class F>
  auto with_decompressed_data(std::uint32_t stream_id, DisplayLayer layer, DisplayLayer origin_layer,
                              const DecompressedFrame &frame, F &&action) {
    auto guard = frame.lock();
    DecompressedData *d = find_or_create_data(frame.inner(), stream_id, layer, origin_layer);
    return action(*d);
  }

  // Queues a decode; the callback runs later on ctx. Fails ("Decompressor
  // not configured") when not configured; the target is dropped.
  wuk::Result<wuk::Ok, std::string> decode(std::uint64_t frame_id, DisplayCompressedData data, DecodeTarget target,
                                           GMainContext *ctx, DecodeCallback done);

  // Requests queued and not yet started (for tests).
  std::size_t queued() const;

 private:
  struct Request;
  struct Queue;
  DecompressedData *find_or_create_data(ZulDecompressedFrame &frame, std::uint32_t stream_id, DisplayLayer layer,
                                        DisplayLayer origin_layer);
  static void decode_thread(std::shared_ptr<Queue> queue, Codec codec, Capabilities caps, MediaOptions options);
  static void complete(Request &req, wuk::Result<wuk::Ok, MediaError> st);

  std::shared_ptr<Queue> queue_;
  // Feeds the decode thread; reset by the destructor, which ends the thread.
  std::optional<wuk::rt::UnboundedSender<Request>> requests_;
  Capabilities capabilities_;
  MediaOptions options_;
  Rect rect_{};
  std::shared_ptr<BufferPool> pool_;
  ImageFormat image_format_ = kFormatUnconfigured;
  std::uint32_t width_ = 0, height_ = 0;
  std::thread thread_;
  bool format_selection_;
  Codec codec_;
};

}  // namespace zul::display::pipeline
