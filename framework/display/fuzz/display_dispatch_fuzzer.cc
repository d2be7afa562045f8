// The display channel's dispatch driven by a server: a negotiated version,
// then messages as the transport delivers them (delivery flags, body,
// payload), each decoded and dispatched against a stand-in frame assembly
// that keeps what a real one keeps (layout, streams, frames with their
// tiles' payloads) and never drains: nothing may crash, and what the
// assembly holds stays within the channel's caps (streams, open frames) and
// never exceeds the bytes the server sent.
//
// Input: [minor version][unreliable transport]{[flags][body length, 2 bytes
// LE][body][payload length, 2 bytes LE][payload]}...
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "dispatch/display_dispatch.hpp"
#include "protocol/protocol.h"

namespace dd = zul::display::dispatch;
namespace pl = zul::display::pipeline;

namespace {

class FuzzHost final : public dd::DispatchHost {
 public:
  std::uint32_t minor = 12;
  bool unreliable = false;
  std::int64_t now = 1;
  std::size_t sent = 0;
  bool has_protocol_version() override { return minor != 0xff; }
  bool protocol_is_at_least(std::uint32_t major, std::uint32_t m) override { return major < 1 || (major == 1 && minor >= m); }
  std::string remote_description() override { return "127.0.0.1 (fuzz)"; }
  bool unreliable_supported() override { return unreliable; }
  std::int64_t now_us() override { return now += 997; }
  void enqueue(const zul::display::protocol::ClientMessage &message) override {
    sent += zul::display::protocol::encode(message).size();
  }
  void protocol_error(const std::string &) override {}
  void notify(dd::Property) override {}
  void display_configuration_received(bool) override {}
  void screenshot_received(std::optional<wuk::Bytes>) override {}
  void seamless_data_received(const dd::SeamlessWindowData &) override {}
  void seamless_command_received(std::uint32_t, std::uint64_t) override {}
  void seamless_tracking_available() override {}
  std::vector<std::pair<std::string, std::string>> metric_labels() override { return {}; }
  void set_stats_frame_responsiveness(double) override {}
  void maybe_log_responsiveness_summary(std::int64_t) override {}
  std::pair<std::int64_t, std::uint32_t> input_signals() override { return {0, 0}; }
};

// Keeps frames (and the payloads of their tiles) as a frame assembly whose
// consumer never takes them would.
class HoardingAssembly final : public dd::FrameAssembly {
 public:
  struct Stream {
    pl::DisplayLayer layer;
    pl::UnreliableFrameState unreliable;
  };
  std::optional<zul::display::DisplayLayout> layout_;
  std::map<std::uint32_t, Stream> streams;
  std::vector<std::vector<std::shared_ptr<const void>>> frames;  // each frame's tile payloads
  bool current = false;

  std::size_t retained_bytes() const {
    std::set<const void *> seen;
    std::size_t n = 0;
    for (const auto &f : frames)
      for (const auto &p : f)
        if (seen.insert(p.get()).second) n += g_bytes_get_size(static_cast<GBytes *>(const_cast<void *>(p.get())));
    return n;
  }

  const std::optional<zul::display::DisplayLayout> &layout() const override { return layout_; }
  void set_layout(zul::display::DisplayLayout layout, bool) override {
    for (const auto &h : layout.heads())
      if (h.rect.width == 0 || h.rect.height == 0) std::abort();  // the real assembly asserts
    layout_ = std::move(layout);
  }
  void clear() override {
    layout_.reset();
    streams.clear();
    frames.clear();
    current = false;
  }
  std::size_t stream_count() const override { return streams.size(); }
  bool has_stream(std::uint32_t id) const override { return streams.count(id) != 0; }
  void add_stream(std::uint32_t id, pl::DisplayLayer layer, pl::Codec, pl::MediaOptions, pl::Capabilities, bool) override {
    streams[id] = Stream{layer, {}};
  }
  void remove_stream(std::uint32_t id) override { streams.erase(id); }
  pl::UnreliableFrameState *unreliable_state(std::uint32_t id) override { return &streams.at(id).unreliable; }
  pl::DisplayLayer stream_layer(std::uint32_t id) const override { return streams.at(id).layer; }
  bool handle_mirror_mode(std::uint32_t, pl::DisplayLayer, std::uint64_t, std::uint64_t) override { return false; }
  wuk::Result<bool, std::string> push_tile(pl::TileUpdate tile) override {
    if (!streams.count(tile.stream_id)) return wuk::err(std::string("Stream not found"));
    for (const auto &u : tile.data.units)
      if (std::uint64_t{u.offset} + u.length > tile.data.payload.size()) std::abort();
    if (!current) {
      frames.emplace_back();
      current = true;
    }
    frames.back().push_back(tile.data.owner);
    return true;
  }
  std::optional<bool> swap(std::uint64_t, std::uint64_t, bool) override {
    if (!current) return std::nullopt;
    current = false;
    return false;
  }
  std::size_t open_frames() const override { return frames.size(); }
};

struct DispatchReader {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::size_t u16() {
    const std::size_t lo = u8();
    return lo | (std::size_t{u8()} << 8);
  }
  std::span<const std::uint8_t> take(std::size_t k) {
    k = std::min(k, n);
    std::span<const std::uint8_t> out(p, k);
    p += k;
    n -= k;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzHost host;
  HoardingAssembly frames;
  dd::DisplayChannelCore core(host, frames);
  DispatchReader r{data, size};
  host.minor = r.u8();
  host.unreliable = r.u8() & 1;
  core.connected();
  core.set_frame_responsiveness_state(std::make_shared<dd::FrameResponsivenessState>());
  while (r.n > 0) {
    const std::uint32_t flags = r.u8() & 7;
    const auto body = r.take(r.u16());
    const auto payload = r.take(r.u16());
    auto decoded = zul::display::protocol::decode_server_message(body);
    if (decoded.is_err()) continue;
    core.dispatch_message(flags, *decoded.value(), wuk::Bytes::copy_from(payload.data(), payload.size()));
    // The memory budget: the caps hold, and nothing is kept that the server
    // did not send.
    if (frames.open_frames() > dd::kMaxOpenFrames + 1) std::abort();
    if (frames.stream_count() > dd::kMaxStreams) std::abort();
    if (frames.retained_bytes() > size) std::abort();
    core.update_responsiveness_when_no_frames();
  }
  core.pause();
  core.resume();
  core.trigger_software_fallback();
  core.disconnected();
  return 0;
}
