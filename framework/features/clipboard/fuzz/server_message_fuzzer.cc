// libFuzzer target: server messages of the clipboard channel, decoded and
// run against a stand-in channel.
//
// Input layout: a list of records back to back, each two bytes of body
// length (little-endian) and the body; all run in order against one
// stand-in, so the iteration state set by one reaches the next.
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once a message is freed, the peak of one decode is at most
// 5x the body's size plus 64 KiB (the worst is a run of empty repeated
// strings: two bytes each on the wire, a pointer and a terminating NUL
// decoded; unknown fields are dropped before decoding), a decode failure is a text that names the
// decoder, and every client reply encodes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/clipboard_dispatch.h"
#include "protocol/clipboard_protocol.h"
#include "support/counting_allocator.hpp"

namespace {

namespace cb = zul::features::clipboard;

using zul::test::CountingAllocator;

class FuzzHost final : public cb::dispatch::DispatchHost {
 public:
  bool ready = false;
  void enqueue(cb::protocol::ClientMessage m) override {
    if (cb::protocol::encode(m).empty()) std::abort();
  }
  void ready_changed(bool value) override {
    // Notified on a change, and again as ready when the server changes its
    // policy while the channel is ready (its listeners read the switches
    // again): never a "not ready" twice.
    if (!value && !ready) std::abort();
    ready = value;
  }
  void update_event(std::vector<std::string>) override {}
  void request_data(std::uint32_t, const std::string &) override {}
  void store_data(std::uint32_t, const std::string &) override {}
  void protocol_error(const std::string &text) override {
    if (text.rfind("Unexpected data on clipboard channel with server ", 0) != 0) std::abort();
  }
  std::string remote_description() const override { return "fuzz"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzHost host;
  cb::dispatch::IterationState state;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t body_len = std::min<std::size_t>(in[0] | (std::size_t{in[1]} << 8), in.size() - 2);
    const auto body = in.subspan(2, body_len);
    in = in.subspan(2 + body_len);
    CountingAllocator counter;
    std::string error;
    ProtobufCMessage *message =
        cb::protocol::kSchema.decode_server_into(body.data(), body.size(), &counter.allocator, error);
    if (counter.peak > 5 * body.size() + 64 * 1024) std::abort();
    if (message == nullptr) {
      if (error.rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
      if (counter.live != 0) std::abort();
      continue;
    }
    cb::dispatch::on_message(state, *reinterpret_cast<const cb::protocol::ServerMessage *>(message), host);
    if (state.ready != host.ready) std::abort();
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    if (counter.live != 0) std::abort();
  }
  return 0;
}
