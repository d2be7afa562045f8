// libFuzzer target: one server message body of the audio channel, decoded
// through the checked walker with a counting allocator, then handled by the
// channel's message handling on a stand-in channel (with a payload).
//
// Properties: once the decoded message is freed nothing stays allocated, and
// the decoded message never holds more than four times the input's size
// plus 64 KiB at its peak; a failed decode is a text naming the decoder;
// every message the handling queues encodes to a non-empty envelope; a
// packet played holds the payload it came with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/counting_allocator.hpp"

#include "protocol/dispatch.h"
#include "protocol/protocol.h"

namespace {

namespace dispatch = zul::features::audio::dispatch;

class AudioFuzzChannel final : public dispatch::ChannelHost {
 public:
  void enqueue(zul::features::audio::protocol::ClientMessage message, wuk::Bytes) override {
    if (zul::features::audio::protocol::encode(message).empty()) std::abort();
  }
  void protocol_error(const std::string &) override {}
  std::string remote_description() const override { return "fuzz"; }
  void notify(dispatch::Property) override {}
  void configure_audio(unsigned, unsigned, unsigned, unsigned) override {}
  void reconfigure_audio_playback(unsigned, bool) override {}
  void play_audio_packet(ZulAudioPacket *packet) override {
    GBytes *bytes = zul_audio_packet_get_bytes(packet);
    gsize size = 0;
    const void *data = g_bytes_get_data(bytes, &size);
    const bool same = size == 4 && std::memcmp(data, "opus", 4) == 0;
    g_bytes_unref(bytes);
    if (!same) std::abort();
  }
  void configure_webcam(unsigned w, unsigned h, unsigned fps, const std::string &, unsigned bitrate) override {
    if (w == 0 || h == 0 || w > dispatch::kMaxWebcamDimension || h > dispatch::kMaxWebcamDimension) std::abort();
    if (fps == 0 || fps > 120 || bitrate == 0) std::abort();
  }
  void record_receive_interval(std::int64_t) override {}
  std::int64_t monotonic_us() override { return ++clock_; }

 private:
  std::int64_t clock_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zul::test::CountingAllocator counts;
  ProtobufCAllocator &allocator = counts.allocator;
  std::string error;
  ProtobufCMessage *message =
      zul::features::audio::protocol::kSchema.decode_server_into(data, size, &allocator, error);
  if (message == nullptr) {
    if (error.rfind("failed to decode Protobuf message", 0) != 0) std::abort();
  } else {
    AudioFuzzChannel channel;
    dispatch::ChannelCore core(channel);
    core.set_playback_channels(6);
    core.set_recording_enabled(true);
    core.set_avsync(true);
    core.set_pending_attach([](dispatch::AttachOutcome) {});
    const wuk::Bytes payload = wuk::Bytes::from_static("opus");
    const auto &server = *reinterpret_cast<const zul::features::audio::protocol::ServerMessage *>(message);
    core.handle_message(0, server, payload);
    core.handle_message(0, server, payload);
    protobuf_c_message_free_unpacked(message, &allocator);
  }
  if (counts.live != 0) std::abort();
  if (counts.peak > 4 * size + 64 * 1024) std::abort();
  return 0;
}
