// Scripted peers of the connection tests: a connector that opens real
// WebSocket/TLS stream pairs on loopback (or fails as told), a main channel
// and data channels whose handshake outcome is scripted, and an extension
// relay.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zul/session/connection.hpp>
#include <zul/zul-channel.h>
#include <zul/testing/main_loop.hpp>

// The scripted classes (defined with GLib's macros at global scope): the
// main channel "TestMainChannel", data channels "zul::display",
// "zul::input", "zul::audio", the custom channel and the extension relay.
GType test_main_channel_get_type();
GType test_display_channel_get_type();
GType test_input_channel_get_type();
GType test_audio_channel_get_type();
GType test_custom_channel_get_type();
GType test_relay_get_type();

namespace connection_test {

// Runs the default main context until `done` or the time-out.
using zul::testing::iterate_until;
// Runs the default main context for about `ms` milliseconds.
void iterate_for(int ms);

// One scripted outcome of an initialisation (main or data channel): success
// when `domain` is 0.
struct Outcome {
  GQuark domain = 0;
  int code = 0;
  std::string message;
  static Outcome ok() { return {}; }
  static Outcome fail(GQuark domain, int code, std::string message) { return {domain, code, std::move(message)}; }
};

// Outcomes taken by the next initialisations of the scripted channel
// classes, first in first out; an empty script succeeds.
std::deque<Outcome> &init_script();

// The scripted main channel class ("TestMainChannel"): properties of the
// session's main channel, its signals, and a handshake whose outcome comes
// from init_script(). Its negotiated version is `version_minor` (major 1).
void test_main_channel_set(ZulChannel *channel, guint connection_id, guint version_minor);
// Emits the main channel's signals as the session protocol would.
void test_main_channel_notify_channel(ZulChannel *channel, const char *namespace_, const char *name,
                                      const char *token);
void test_main_channel_rtt_sample(ZulChannel *channel, gint64 sent, gint64 received);
// Installs scripted main-channel calls counting the messages it would send;
// restores the previous ones when destroyed.
struct MainChannelCallCounter {
  MainChannelCallCounter();
  ~MainChannelCallCounter();
  int reset_idle_timeouts = 0;
  std::vector<std::size_t> flow_stats_reports;
};

// Data channel classes: "zul::display", "zul::input" and "zul::audio"
// (scripted handshake), and the custom channel class.
// Payloads queued on custom channels (through the component hooks).
std::vector<std::string> &custom_messages();
// The extension relay class: properties "channel-name", "extension-id",
// "connection-id", "pid"; signals "request-channel", "channel-disconnected";
// construction fails when init_script() starts with a failure.
int &relays_closed();
// Installs hooks for the test classes above.
void install_test_hooks();

// A connector that answers each connect with the next scripted step.
class ScriptedOpener : public zul::session::StreamOpener {
 public:
  struct Step {
    GQuark domain = 0;  // 0: open a stream
    int code = 0;
    std::string message;
    // Added to the test clock before answering (the time the attempt took).
    std::int64_t takes_us = 0;
  };
  std::deque<Step> script;
  std::vector<std::string> names;
  std::vector<gint64> times_us;  // real monotonic time each answer was ready
  std::int64_t *clock_us = nullptr;

  void connect(const std::string &stream_name, GCancellable *cancellable, Done done) override;
  ~ScriptedOpener() override;

 private:
  std::vector<GObject *> server_ends_;
};

}  // namespace connection_test

namespace connection_test {

// The log records of the process (installed once, at debug level).
struct LoggedLine {
  std::string target;
  std::string message;
};
void capture_logs();
std::vector<LoggedLine> take_logs();
// Messages of the target "ZUL:connection" that start with `prefix`.
std::vector<std::string> connection_logs(const std::vector<LoggedLine> &lines, const std::string &prefix);

}  // namespace connection_test
