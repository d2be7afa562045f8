// Audio benchmarks: one received audio packet from body to signal, and the
// bare protobuf-c unpack of the same body for comparison.
#include <benchmark/benchmark.h>

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/dispatch.h"
#include "protocol/protocol.h"

namespace {

namespace dispatch = zul::features::audio::dispatch;
namespace proto = zul::features::audio::protocol;

// A GObject with one signal shaped like "play-audio-packet".
struct BenchEmitter {
  // The parent instance has to be the first member: GObject casts between BenchEmitter and GObject
  // by address alone, and the same holds for the class struct below.
  GObject parent_instance;
};
struct BenchEmitterClass {
  GObjectClass parent_class;
};
// Generates bench_emitter_get_type() and declares the two init functions that follow. The class
// init runs once, when the first emitter is created, and only then does bench_signal hold a valid
// id.
G_DEFINE_TYPE(BenchEmitter, bench_emitter, G_TYPE_OBJECT)
guint bench_signal = 0;
void bench_emitter_init(BenchEmitter *) {}
void bench_emitter_class_init(BenchEmitterClass *klass) {
  // The static scope flag promises that the packet stays valid for the whole emission, which lets
  // GObject pass it on without a copy. A handler therefore must not keep the pointer after it
  // returns.
  bench_signal = g_signal_new("play-audio-packet", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                              nullptr, G_TYPE_NONE, 1,
                              ZUL_TYPE_AUDIO_PACKET | G_SIGNAL_TYPE_STATIC_SCOPE);
}

// Only the packet signal and the clock do real work here. The other callbacks are empty, so the
// measured time is that of the core and the signal rather than of a host.
class BenchHost final : public dispatch::ChannelHost {
 public:
  explicit BenchHost(GObject *emitter) : emitter_(emitter) {}
  void enqueue(proto::ClientMessage, wuk::Bytes) override {}
  void protocol_error(const std::string &) override {}
  std::string remote_description() const override { return "bench"; }
  void notify(dispatch::Property) override {}
  void configure_audio(unsigned, unsigned, unsigned, unsigned) override {}
  void reconfigure_audio_playback(unsigned, bool) override {}
  void play_audio_packet(ZulAudioPacket *packet) override { g_signal_emit(emitter_, bench_signal, 0, packet); }
  void configure_webcam(unsigned, unsigned, unsigned, const std::string &, unsigned) override {}
  void record_receive_interval(std::int64_t) override {}
  std::int64_t monotonic_us() override { return g_get_monotonic_time(); }

 private:
  GObject *emitter_;
};

// AudioPacket {timestamp 1734567890123456, index 123456, strength 0.25}.
std::vector<std::uint8_t> audio_packet_body() {
  // The envelope only borrows the address of this stack object, so packing has to finish before
  // the function returns.
  Zul__Audio__AudioPacket packet = ZUL__AUDIO__AUDIO_PACKET__INIT;
  packet.timestamp = 1734567890123456;
  packet.index = 123456;
  packet.strength = 0.25f;
  Zul__Audio__ServerMessage envelope = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  // The case tag decides which oneof member is packed; setting the pointer alone would leave the
  // packet out of the body.
  envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_PACKET;
  envelope.audio_packet = &packet;
  // The pack call checks no bounds, so the buffer is sized from the same envelope, with no change
  // to it in between.
  std::vector<std::uint8_t> body(zul__audio__server_message__get_packed_size(&envelope));
  zul__audio__server_message__pack(&envelope, body.data());
  return body;
}

// One received packet from body to signal: the checked decode, the
// channel's message handling and the signal carrying the packet.
class BenchReceiver {
 public:
  // Members are initialised in declaration order, so emitter_ must stay declared before host_, and
  // host_ before core_. Creating the emitter also registers the signal that is connected by name
  // below.
  BenchReceiver() : emitter_(G_OBJECT(g_object_new(bench_emitter_get_type(), nullptr))), host_(emitter_), core_(host_) {
    // The handler holds the address of seen_, so a receiver must stay where it was built. Each
    // packet with a nonzero index adds one: index 123456 adds 1.
    g_signal_connect(emitter_, "play-audio-packet", G_CALLBACK(+[](GObject *, ZulAudioPacket *p, gpointer data) {
                       *static_cast<std::uint64_t *>(data) += zul_audio_packet_get_index(p) != 0;
                     }),
                     &seen_);
    // A 20 ms Opus frame's worth of payload.
    payload_ = wuk::Bytes::from_vector(std::vector<std::uint8_t>(160, 0x5a));
  }
  ~BenchReceiver() { g_object_unref(emitter_); }
  void receive(const std::vector<std::uint8_t> &body) {
    std::string error;
    ProtobufCMessage *message = proto::kSchema.decode_server_into(body.data(), body.size(), nullptr, error);
    // The cast relies on generated protobuf-c structs starting with their ProtobufCMessage base.
    // The message is freed only after this call and the emission inside it have returned.
    core_.handle_message(0, *reinterpret_cast<const proto::ServerMessage *>(message), payload_);
    protobuf_c_message_free_unpacked(message, nullptr);
  }
  bool reached_signal() const { return seen_ != 0; }

 private:
  GObject *emitter_;
  BenchHost host_;
  dispatch::ChannelCore core_;
  wuk::Bytes payload_;
  std::uint64_t seen_ = 0;
};

void BM_AudioReceivePath(benchmark::State &state) {
  // Built once outside the loop, so packing the body is not part of the timing.
  const auto body = audio_packet_body();
  BenchReceiver receiver;
  for (auto _ : state) receiver.receive(body);
  if (!receiver.reached_signal()) state.SkipWithError("no packet reached the signal");
}
BENCHMARK(BM_AudioReceivePath);

// Both in one loop, alternately, so that they see the same machine load:
// the goal is the receive path at most 3x the bare unpack.
void BM_AudioReceivePathVersusBareUnpack(benchmark::State &state) {
  const auto body = audio_packet_body();
  BenchReceiver receiver;
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, bare{};
  constexpr int kBatch = 64;  // per clock reading, so the clock's own cost stays small
  for (auto _ : state) {
    // Three readings bound two spans: t1 ends the receive batch and starts the bare one. An
    // iteration's own reported time covers both batches, so the counters are the figures to read.
    const auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) receiver.receive(body);
    const auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Zul__Audio__ServerMessage *m = zul__audio__server_message__unpack(nullptr, body.size(), body.data());
      benchmark::DoNotOptimize(m);
      zul__audio__server_message__free_unpacked(m, nullptr);
    }
    const auto t2 = clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
  }
  if (!receiver.reached_signal()) state.SkipWithError("no packet reached the signal");
  // Each iteration handles 64 packets per side, so 1000 iterations divide each sum by 64000.
  const double n = static_cast<double>(state.iterations()) * kBatch;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / n;
  const double bare_ns = std::chrono::duration<double, std::nano>(bare).count() / n;
  state.counters["receive_ns"] = ours_ns;
  state.counters["bare_unpack_ns"] = bare_ns;
  // At 900 ns against 300 ns the ratio is 3, just within the goal.
  state.counters["ratio"] = ours_ns / bare_ns;
}
BENCHMARK(BM_AudioReceivePathVersusBareUnpack);

void BM_AudioBareUnpack(benchmark::State &state) {
  const auto body = audio_packet_body();
  for (auto _ : state) {
    Zul__Audio__ServerMessage *m = zul__audio__server_message__unpack(nullptr, body.size(), body.data());
    benchmark::DoNotOptimize(m);
    zul__audio__server_message__free_unpacked(m, nullptr);
  }
}
BENCHMARK(BM_AudioBareUnpack);

// The checked decode alone: where the receive path's time goes.
void BM_AudioCheckedDecode(benchmark::State &state) {
  const auto body = audio_packet_body();
  for (auto _ : state) {
    // A fresh error string per pass, as in receive(), keeps this cost comparable with the full
    // path.
    std::string error;
    ProtobufCMessage *message = proto::kSchema.decode_server_into(body.data(), body.size(), nullptr, error);
    benchmark::DoNotOptimize(message);
    protobuf_c_message_free_unpacked(message, nullptr);
  }
}
BENCHMARK(BM_AudioCheckedDecode);

}  // namespace

BENCHMARK_MAIN();
