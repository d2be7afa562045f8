// Fakes of the framework client and the authenticator for the connect
// flow's tests: property values by key path with observers (the current
// value at once, then each change), recorded calls, scripted outcomes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow/flow_client.hpp"
#include "flow/zulauth/zulauth_binding.hpp"

namespace zul::viewer::testing_fake {

// Most state is public so that tests can preset answers, read the records and fire the stored
// handlers themselves. The register_ methods only store a handler, and registering again replaces
// the one before; the handlers are empty until then, so a test must not call one too early.
class FakeFlowClient final : public FlowClient, public std::enable_shared_from_this<FakeFlowClient> {
 public:
  // The parameter hides the member of the same name, so the initializer moves from the parameter
  // into the member.
  explicit FakeFlowClient(ClientParams params) : params(std::move(params)) {}

  ClientParams params;
  std::vector<std::string> calls;      // "connect s1 t1", "disconnect", "store <path>", ...
  std::vector<std::string> observed;   // key paths in the order observed
  // Registering the channel trouble or notices handler adds nothing here.
  std::vector<std::string> registered; // callbacks registered, in order
  // set() stores here and notifies; writing to the map directly notifies no one, which suits
  // values that should exist before anything observes them.
  std::map<std::string, ClientValue> values;
  std::optional<ServerInfo> server;
  std::uint32_t transport = 0;
  // Written by set_seamless_windows() and read back by seamless_windows().
  bool seamless = false;
  // Changed by the test alone: the two switch_to_ methods record the call and leave this flag as
  // it was.
  bool seamless_active = false;
  // Each connect takes the next outcome; with none left it waits for
  // complete_connect().
  std::deque<std::optional<ConnectFailure>> outcomes;
  // Holds one completion at a time; a further connect replaces one still waiting, which is then
  // never called.
  std::function<void(std::optional<ConnectFailure>)> pending_completion;
  // Taken from the latest connect. The test calls it to play a connection that drops.
  std::function<void(std::uint32_t)> disconnect_handler;
  std::optional<std::string> certificate_store;
  // One entry for each connect, in order; an entry is nullopt when no store was set at that
  // moment.
  std::vector<std::optional<std::string>> stores_at_connect;
  std::function<void(bool)> configuration_handler;
  std::function<void(const std::string &, bool)> collaboration_handler;
  std::function<void(const std::string &)> timezone_handler;
  std::function<void(std::optional<std::int64_t>)> idle_handler;
  std::function<void(const std::vector<ClientNotice> &)> notices_handler;
  std::function<void(const DisplayLayoutInfo &)> layout_handler;
  int idle_resets = 0;

  void set(const std::string &key, ClientValue value);
  void complete_connect(std::optional<ConnectFailure> failure);
  std::size_t live_observations() const;

  std::string host() const override { return params.host; }
  std::uint16_t web_port() const override { return params.web_port; }
  std::optional<std::string> web_url_path() const override { return params.web_url_path; }
  ProxyConfigRef proxy() const override { return params.proxy; }
  bool seamless_windows() const override { return seamless; }
  void set_certificate_store(std::optional<std::string> path) override;
  void connect_async(const std::string &session_id, const std::string &auth_token,
                     std::optional<std::string> extension_data, std::function<void(std::uint32_t)> on_disconnect,
                     std::function<void(std::optional<ConnectFailure>)> completion) override;
  // Recorded only: neither disconnect_handler nor a waiting completion is called, so a test that
  // needs those effects triggers them itself.
  void disconnect() override { calls.push_back("disconnect"); }
  std::unique_ptr<ClientObservation> observe(std::string_view key_path,
                                             std::function<void(const ClientValue &)> handler) override;
  // Claims any feature asked for, so code that depends on a feature takes the supported path.
  bool has_feature(std::string_view) const override { return true; }
  std::optional<ServerInfo> server_info() const override { return server; }
  std::uint32_t transport_type() const override { return transport; }
  void register_configuration_received_handler(std::function<void(bool)> handler) override;
  // The flag is part of the entry: a high request reads "requestConfiguration 1", a low one
  // "requestConfiguration 0".
  void request_configuration(bool high) override { calls.push_back(std::string("requestConfiguration ") + (high ? "1" : "0")); }
  void register_layout_received_handler(std::function<void(const DisplayLayoutInfo &)> handler) override {
    registered.push_back("layoutReceived");
    layout_handler = std::move(handler);
  }
  void register_collaboration_event_handler(std::function<void(const std::string &, bool)> handler) override {
    registered.push_back("collaborationEvent");
    collaboration_handler = std::move(handler);
  }
  void register_idle_warning_handler(std::function<void(std::optional<std::int64_t>)> handler) override {
    registered.push_back("idleWarning");
    idle_handler = std::move(handler);
  }
  void reset_idle_timeout() override { ++idle_resets; }
  void register_channel_trouble_handler(
      std::function<void(const std::string &, std::uint32_t, const std::string &)> handler) override {
    channel_trouble_handler = std::move(handler);
  }
  std::function<void(const std::string &, std::uint32_t, const std::string &)> channel_trouble_handler;
  void register_notices_handler(std::function<void(const std::vector<ClientNotice> &)> handler) override {
    notices_handler = std::move(handler);
  }
  // Keeps the id and does not call notices_handler; a test that expects a shorter list must
  // deliver it.
  void remove_notice(std::uint64_t id) override { removed_notices.push_back(id); }
  std::vector<std::uint64_t> removed_notices;
  void send_sas() override { calls.push_back("sendSAS"); }
  void send_lock_session() override { calls.push_back("sendLockSession"); }
  void register_timezone_event_handler(std::function<void(const std::string &)> handler) override {
    registered.push_back("timezoneEvent");
    timezone_handler = std::move(handler);
  }
  bool is_seamless_windows_active() const override { return seamless_active; }
  void switch_to_seamless_windows() override { calls.push_back("switchToSeamlessWindows"); }
  void switch_to_classic() override { calls.push_back("switchToClassic"); }
  // Without a name the entry reads "disconnectCollaborator (none)".
  void disconnect_collaborator(const std::optional<std::string> &name) override {
    calls.push_back("disconnectCollaborator " + name.value_or("(none)"));
  }
  // Answers with an empty list before returning, so the caller's block runs inside this call.
  void get_extensions_info(std::function<void(std::vector<ExtensionInfo>)> block) override { block({}); }
  // Screenshots wait for the test to answer them.
  std::vector<ScreenshotDone> screenshot_requests;
  void get_screenshot(ScreenshotDone done) override {
    calls.push_back("getScreenshot");
    // Kept in the order requested, so a test can answer several out of turn or leave one open.
    screenshot_requests.push_back(std::move(done));
  }

  // The settings pushed before connecting are only recorded.
  std::vector<std::string> settings_applied;
  // Of the setters from here on, this one alone leaves an entry in settings_applied;
  // set_seamless_windows() changes its flag and the others ignore their argument.
  void set_audio_buffer_time(std::uint32_t) override { settings_applied.push_back("audioBufferTime"); }
  void set_audio_buffer_time_avsync(std::uint32_t) override {}
  void set_audio_frame_length(std::uint32_t) override {}
  void set_audio_playback_channels(std::uint32_t) override {}
  void set_connection_block_retry_attempts(std::uint32_t) override {}
  void set_connection_failure_retry_attempts(std::uint32_t) override {}
  void set_network_warning_timeout_ms(std::uint32_t) override {}
  void set_custom_channels(std::vector<CustomChannel>) override {}
  void set_debug_layer_fadeout(std::uint32_t) override {}
  void set_enable_datagrams_audio(bool) override {}
  void set_enable_datagrams_display(bool) override {}
  void set_enabled_codecs(const std::string &) override {}
  void set_enable_hardware_decoder(bool) override {}
  void set_enable_high_color_accuracy(bool) override {}
  void set_enable_high_pixel_density(bool) override {}
  void set_enable_pixel_format_selection(bool) override {}
  void set_enable_printer_redirection(bool) override {}
  void set_enable_qu(bool) override {}
  void set_enable_quic_probe(bool) override {}
  void set_enable_timezone_redirection(bool) override {}
  void set_extensions_load_policy(std::uint32_t) override {}
  void set_clipboard_sync_mode(std::uint32_t) override {}
  void set_lossless_colorspace(std::uint32_t) override {}
  void set_seamless_windows(bool value) override { seamless = value; }
  void set_smooth_playback(bool) override {}
  void set_smooth_playback_buffer_ms(std::int32_t) override {}
  void set_sharp_quality_max(std::uint32_t) override {}
  void set_sharp_quality_min(std::uint32_t) override {}
  void set_smooth_quality_max(std::uint32_t) override {}
  void set_smooth_quality_min(std::uint32_t) override {}
  void set_webcam_target_bitrate(std::uint32_t) override {}
  // Reports each message as not sent and keeps no trace of it.
  bool send_custom_channel_message(const std::string &, const std::string &, const wuk::Bytes &) override {
    return false;
  }

 private:
  struct Observer {
    std::string key;
    std::function<void(const ClientValue &)> handler;
    // Cleared when the observation is destroyed. The entry itself stays in observers_, so set()
    // and live_observations() must check this flag.
    bool alive = true;
  };
  // Shared pointers keep an observer in place when the vector grows, and let the observation's
  // closure and the copy made in set() refer to the same flag.
  std::vector<std::shared_ptr<Observer>> observers_;
};

// An authenticator whose outcomes are scripted; every call recorded.
struct AuthScript {
  // One for each call of the factory, including calls that a scripted error then fails.
  std::vector<zulauth::AuthenticatorConfig> configs;
  // Each creation takes the front entry: with {error, nullopt} the first fails and the second
  // succeeds. Once the queue is empty, creation succeeds.
  std::deque<std::optional<zulauth::BindingError>> create_results;
  // Read in the same way as create_results, except that a connect held by hold_connect takes no
  // entry.
  std::deque<std::optional<zulauth::BindingError>> connect_results;
  // The next connect stays pending (a server that never answers) until it
  // is dropped, which is recorded as "connect dropped".
  bool hold_connect = false;
  // Each authenticate needs an entry here, even one meant to succeed; with none left it returns an
  // "unscripted" error.
  std::deque<wuk::Result<std::vector<zulauth::SessionTarget>, zulauth::BindingError>> authenticate_results;
  // Username and password of each attempt, stored before the result is chosen, so failed attempts
  // are listed too.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> credentials_sent;
  // Returned unchanged by https_status() whether or not a connect has taken place, so set it
  // before the flow asks.
  zulauth::HttpStatus https;
  // Shared by the factory and its authenticators, so the order holds across them: a creation, a
  // connect and a login read "new", "connect", "authenticate".
  std::vector<std::string> calls;
};

// A factory whose authenticators read `script`.
std::function<wuk::rt::Task<wuk::Result<std::shared_ptr<zulauth::AuthenticatorProtocol>, zulauth::BindingError>>(
    zulauth::AuthenticatorConfig)>
scripted_authenticators(std::shared_ptr<AuthScript> script);

}  // namespace zul::viewer::testing_fake
