// The extension program's flow: the environment it reads, the start-up
// exchange with the host (one SetupVirtualChannelRequest for
// "webrtc-signaling", its answer, the relay connection and its token, the
// ready event), the hand-over to the bridge tasks while the application's
// event loop shows the page, and the shutdown with its exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wuk/runtime/runtime.h>
#include <zul/log.hpp>

#include "webrtc_bridge.hpp"

namespace zul::webrtc {

inline constexpr const char *kSignalingChannel = "webrtc-signaling";
inline constexpr const char *kLogFileName = "zulwebrtcredirextension.log";

// The level a ZUL_LOG_LEVEL value selects: exact words "debug", "warn",
// "warning", "error"; any other non-empty value info; unset or empty: none
// (the logging's default stays).
std::optional<zul::log::Level> log_level_from_env(const char *value);

// The log folder: ZUL_LOG_DIR as given when set and not empty, else the
// per-user default.
std::string log_dir_from_env(const char *value);

// The application as the flow uses it: the web view (created on the main
// thread before the loop runs), the event loop, and a stop of that loop
// that any thread may ask for.
class ExtensionApp {
 public:
  virtual ~ExtensionApp() = default;
  virtual std::shared_ptr<WebViewPort> create_webview() = 0;
  virtual void run() = 0;
  virtual void quit() = 0;
};

struct ExtensionOptions {
  int in_fd = 0;   // host messages
  int out_fd = 1;  // requests to the host
  // Starts the rolling log file (the program); tests capture records instead.
  bool start_logging = true;
  // Makes the runtime; throws when it cannot (the program: a multi-thread
  // runtime with one worker per core).
  std::function<std::unique_ptr<wuk::rt::Runtime>()> make_runtime;
  // Where "Error: ..." goes when the runtime cannot be made.
  std::function<void(const std::string &)> report_error;
};

// Steps after the application object exists; returns the exit status (1
// when the runtime cannot be made, else 0).
int run_extension(ExtensionApp &app, const ExtensionOptions &options);

}  // namespace zul::webrtc
