// libFuzzer target: a server message of the main channel's session protocol,
// as the receive loop hands it to the dispatcher. The first byte picks the
// negotiated protocol version 1.0 to 1.9 (the gates that change what is
// accepted); the rest is the message body. The host stands in for the
// channel: it keeps the state the dispatcher reads and changes, and packs
// every message the dispatcher sends, so nothing but the dispatcher, the core
// and protobuf-c is linked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/main_channel_dispatch.hpp"

namespace mc = zul::session::main_channel;

namespace {

class FuzzHost final : public mc::DispatchHost {
 public:
  explicit FuzzHost(std::uint32_t minor) : minor_(minor) {}

  bool protocol_is_at_least(std::uint32_t major, std::uint32_t minor) override {
    return major < 1 || (major == 1 && minor <= minor_);
  }
  std::uint32_t connection_id() override { return 7; }
  std::uint32_t channel_id() override { return 1; }
  std::string remote_description() override { return "fuzz"; }
  std::int64_t now_us() override { return 1000000; }
  ZulFeatureSetting timezone_setting() override { return timezone_; }
  bool extensions_enabled() override { return extensions_; }
  void set_timezone_setting(ZulFeatureSetting setting) override { timezone_ = setting; }
  void set_extensions_enabled(bool enabled) override { extensions_ = enabled; }

  void channel_notified(ZulChannelName *channel, const std::string &token) override {
    touched_ += std::string(zul_channel_name_get_representation(channel)).size() + token.size();
  }
  void resource_notified(const std::string &domain, const std::string &id, const std::string &token) override {
    touched_ += domain.size() + id.size() + token.size();
  }
  void rtt_sample(std::int64_t, std::int64_t) override {}
  void idle_warning(GDateTime *when) override {
    if (when == nullptr) return;
    gchar *text = g_date_time_format_iso8601(when);
    touched_ += text != nullptr ? std::string(text).size() : 0;
    g_free(text);
  }
  void timezone_changed(const char *message) override {
    if (message != nullptr) touched_ += std::string(message).size();
  }
  void collaborators_updated(const std::string &user, bool, std::vector<mc::CollaboratorInfo> list) override {
    touched_ += user.size();
    for (const auto &c : list) touched_ += c.username.size();
  }
  void restart_ping_watchdog() override {}
  void send(const Zul__Main__ClientMessage &message) override {
    std::vector<std::uint8_t> out(protobuf_c_message_get_packed_size(&message.base));
    protobuf_c_message_pack(&message.base, out.data());
  }
  void close(Zul__Main__ConnectionClose__ClosingReason) override {}
  void protocol_error(const std::string &text) override { touched_ += text.size(); }

 private:
  std::uint32_t minor_;
  ZulFeatureSetting timezone_ = ZUL_FEATURE_SETTING_ALWAYS_OFF;
  bool extensions_ = false;
  std::size_t touched_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  auto *message = reinterpret_cast<Zul__Main__ServerMessage *>(
      protobuf_c_message_unpack(&zul__main__server_message__descriptor, nullptr, size - 1, data + 1));
  if (message == nullptr) return 0;
  FuzzHost host(data[0] % 10);
  mc::dispatch(host, message);
  protobuf_c_message_free_unpacked(&message->base, nullptr);
  return 0;
}
