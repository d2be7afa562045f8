// The dispatch's frame assembly over ReceivedFrames: streams get a
// decompressor with its decode thread.
#include "dispatch/display_dispatch.hpp"

namespace zul::display::dispatch {

namespace {

// Forwards each call to the ReceivedFrames it was given. What it adds itself is the building of a
// stream's decompressor and the answers for stream ids that are not known.
class ReceivedFramesAssembly final : public FrameAssembly {
 public:
  explicit ReceivedFramesAssembly(pipeline::ReceivedFrames &frames) : frames_(frames) {}

  const std::optional<DisplayLayout> &layout() const override { return frames_.layout(); }
  // The layout is taken by value and moved on, so the caller's copy is not needed afterwards.
  void set_layout(DisplayLayout layout, bool unreliable_supported) override {
    frames_.set_layout(std::move(layout), unreliable_supported);
  }
  void clear() override { frames_.clear(); }
  std::size_t stream_count() const override { return frames_.stream_count(); }
  bool has_stream(std::uint32_t stream_id) const override { return frames_.stream_valid(stream_id); }
  // The stream is complete, with layer and decompressor, before it is handed over. The
  // decompressor is owned by the stream, so it goes wherever the stream is moved.
  void add_stream(std::uint32_t stream_id, pipeline::DisplayLayer layer, pipeline::Codec codec,
                  pipeline::MediaOptions options, pipeline::Capabilities capabilities, bool format_selection) override {
    pipeline::FrameStream stream;
    stream.layer = layer;
    stream.decompressor =
        std::make_unique<pipeline::DisplayDecompressor>(codec, options, std::move(capabilities), format_selection);
    frames_.add_stream(stream_id, std::move(stream));
  }
  void remove_stream(std::uint32_t stream_id) override { frames_.remove_stream(stream_id); }
  // Points into the stream's own entry, or is null for an unknown id. Do not keep it across
  // remove_stream or clear.
  pipeline::UnreliableFrameState *unreliable_state(std::uint32_t stream_id) override {
    auto *s = frames_.stream(stream_id);
    return s != nullptr ? &s->unreliable : nullptr;
  }
  // An unknown id reads as the frame layer, so call has_stream first where the difference matters.
  pipeline::DisplayLayer stream_layer(std::uint32_t stream_id) const override {
    auto *s = frames_.stream(stream_id);
    return s != nullptr ? s->layer : ZUL_DISPLAY_LAYER_FRAME;
  }
  bool handle_mirror_mode(std::uint32_t stream_id, pipeline::DisplayLayer layer, std::uint64_t frame_index,
                          std::uint64_t grab_timestamp) override {
    return frames_.handle_mirror_mode(stream_id, layer, frame_index, grab_timestamp);
  }
  wuk::Result<bool, std::string> push_tile(pipeline::TileUpdate tile) override {
    return frames_.push_tile(std::move(tile));
  }
  std::optional<bool> swap(std::uint64_t send_timestamp, std::uint64_t grab_timestamp, bool server_swap) override {
    return frames_.swap(send_timestamp, grab_timestamp, server_swap);
  }
  std::size_t open_frames() const override { return frames_.open_frames(); }

 private:
  // Not owned: it must outlive this object.
  pipeline::ReceivedFrames &frames_;
};

}  // namespace

// The caller owns the adapter but not the frames behind it.
std::unique_ptr<FrameAssembly> received_frames_assembly(pipeline::ReceivedFrames &frames) {
  return std::make_unique<ReceivedFramesAssembly>(frames);
}

}  // namespace zul::display::dispatch
