// libFuzzer target: a server message of the input channel, decoded and
// dispatched against a stand-in channel, cursor payload included.
//
// Input layout: byte 0 the options (bit 0: a payload follows, bits 1-3: the
// delivery flags, bits 4-7: the negotiated minor version 0..15 of 1.x),
// bytes 1-2 the body's length (little-endian), then the body, then the
// payload. A seed is a list of such records back to back, dispatched in
// order against one stand-in (so statuses set by one reach the next).
//
// Properties: the walk never hands out more cursor bytes than the payload
// holds, every image handed out has exactly width x height x 4 bytes and
// stays within the dimension cap, a decode failure is a text that names
// the decoder, and every decoded message has a text form for the logs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "protocol/dispatch.h"
#include "protocol/protocol.h"

namespace {

using zul::input::dispatch::Service;
using zul::input::dispatch::Status;

class FuzzHost final : public zul::input::dispatch::DispatchHost {
 public:
  std::optional<zul::input::dispatch::Version> version;
  Status statuses[zul::input::dispatch::kServiceCount] = {};
  bool server_pointer = false, relative = false, raw = false;
  std::uint64_t cursor_bytes = 0;

  std::optional<zul::input::dispatch::Version> negotiated_version() const override { return version; }
  Status status(Service s) const override { return statuses[static_cast<int>(s)]; }
  void set_status(Service s, Status v) override { statuses[static_cast<int>(s)] = v; }
  void set_supports_client_pointer() override {}
  void set_supports_server_pointer() override { server_pointer = true; }
  bool supports_server_pointer() const override { return server_pointer; }
  bool supports_relative_mouse() const override { return relative; }
  void set_supports_relative_mouse(bool v) override { relative = v; }
  bool raw_key_injection_enabled() const override { return raw; }
  void set_raw_key_injection_enabled(bool v) override { raw = v; }
  void enqueue_control(zul::input::protocol::ClientMessage m) override {
    if (zul::input::protocol::encode(m).size() != zul::input::protocol::encoded_len(m)) std::abort();
  }
  void on_motion_ack() override {}
  void protocol_error(const std::string &) override {}
  std::string remote_description() const override { return "fuzz"; }
  void pointer_position_changed(std::int32_t, std::int32_t) override {}
  void cursor_received(const zul::input::dispatch::CursorImageData &image) override {
    if (image.id == 0) std::abort();
    if (image.width > zul::input::dispatch::kMaxCursorDimension ||
        image.height > zul::input::dispatch::kMaxCursorDimension)
      std::abort();
    if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) std::abort();
    if (image.width > 0 && image.hotspot_x >= image.width) std::abort();
    if (image.height > 0 && image.hotspot_y >= image.height) std::abort();
    cursor_bytes += image.pixels.size();
  }
  void cursor_invalidated(std::uint64_t) override {}
  void cursor_update(std::uint64_t, bool) override {}
  void gamepad_connection_response(std::uint32_t, bool) override {}
  void gamepad_disconnected(std::uint32_t) override {}
  void gamepad_vibration(std::uint32_t, double, double) override {}
  void webauthn_request(const char *id, const char *request, int) override {
    if (id == nullptr || request == nullptr) std::abort();
  }
  void webauthn_cancel_request(const char *id) override {
    if (id == nullptr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzHost host;
  std::span<const std::uint8_t> in(data, size);
  // Seeds start with every status active, so the cursor walk is reached.
  for (auto &s : host.statuses) s = Status::Active;
  while (in.size() >= 3) {
    const std::uint8_t options = in[0];
    const std::size_t body_len = std::min<std::size_t>(in[1] | (std::size_t{in[2]} << 8), in.size() - 3);
    const auto body = in.subspan(3, body_len);
    in = in.subspan(3 + body_len);
    // The payload is the rest of the record list when bit 0 is set: the
    // last record gets it.
    std::span<const std::uint8_t> payload;
    const bool has_payload = (options & 1) != 0;
    if (has_payload) {
      payload = in;
      in = {};
    }
    host.version = zul::input::dispatch::Version{1, static_cast<std::uint32_t>(options >> 4)};
    auto decoded = zul::input::protocol::kSchema.decode_server_typed(body);
    if (decoded.is_err()) {
      if (decoded.error().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
      continue;
    }
    // The log lines' text form of whatever decoded: a case name first, or
    // "None".
    const std::string text = zul::input::protocol::text_form(*decoded.value());
    if (text != "None" && text.find('(') == std::string::npos) std::abort();
    const std::uint64_t before = host.cursor_bytes;
    zul::input::dispatch::on_message(host, (options >> 1) & 7, decoded.value().get(),
                                     has_payload ? &payload : nullptr);
    if (host.cursor_bytes - before > payload.size()) std::abort();
  }
  return 0;
}
