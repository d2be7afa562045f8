// The framework's entry: the one-time set-up of the process (logging to the
// viewer's callback or to rotating files, the environment the media
// libraries need, the one SDK handle), metrics, proxy texts and probes.
#pragma once

#include <zul/zul-export.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/cocoa/connect.hpp>
#include <zul/cocoa/proxy_config.hpp>
#include <zul/zul-cocoa.h>

struct ZUL_API ZulCocoaLoggingConfiguration {
  std::optional<std::string> basename, directory;
  std::int32_t level = 0;
  std::uint64_t max_size = 0, max_rotations = 0;
  std::int32_t rotation_suffix = 0, rotation_interval = 0;
  bool rotate_at_startup = false;
  std::int32_t access_mode = 0;
};

struct ZUL_API ZulCocoaMetricsConfiguration {
  std::optional<std::string> reporters, directory;
  std::uint32_t max_files = 10, max_reports_emf = 10, report_interval_emf = 60, max_reports_json = 10,
                report_interval_json = 60;
};


// (target, time in microseconds since 1970, level, message or none), on the
// thread that logs.
using ZulCocoaLogCallback =
    std::function<void(const std::string &target, std::int64_t time_us, _ZulCocoaLogLevel level,
                       const std::optional<std::string> &message)>;

class ZUL_API ZulCocoa {
 public:
  // The three once-only forms: the first one to run decides.
  static void loggingWithCallback(ZulCocoaLogCallback callback, _ZulCocoaLogLevel level);
  static void loggingWithConfig(const ZulCocoaLoggingConfiguration &config);
  static ZulCocoaProxy *getDefaultProxy();
  // The framework's end before the process exits (exit's handlers must not
  // run beside its threads): every session closed as a disconnect closes
  // it, the SDK thread ended and joined, in `within` at most. It needs
  // nothing of the calling thread's main loop. Returns whether all of it
  // ended in time (true when the framework never started).
  static bool shutdown(std::chrono::milliseconds within);

  static bool probe(const std::vector<zul::cocoa::ZulCocoaProbeEndpointValue> *endpoints, std::uint64_t timeout_ms,
                    ZulCocoaProbeHandler handler);
  static std::string saslPluginDir();
  static std::string saslConfigDir();
  static void metricsWithConfig(const ZulCocoaMetricsConfiguration &config);
  static std::unique_ptr<ZulCocoaProxyConfig> newProxyFromString(const std::string &text);
};

// Returns 0; a failing set-up ends the process (exit status 1) after its
// warning. A null callback is the fatal stop "null block".
ZUL_API int zul_sdk_initialize_with_log_callback(ZulCocoaLogCallback callback, std::int32_t level);

namespace zul::cocoa {

// The validated logging configuration.
struct LoggingConfig {
  std::string directory, basename, level_name;
  std::uint64_t max_size = 0, max_rotations = 0;
  std::int32_t rotation_suffix = 0, access_mode = 0, rotation_interval = 0;
  bool rotate_at_startup = false;
  // "invalid log directory", "invalid log filename", "invalid log level".
  static wuk::Result<LoggingConfig, std::string> from_raw_config(const ZulCocoaRawLoggingConfig &raw);
};

// The reporters named in the metrics configuration ("jsonlogfile", "emf"),
// trimmed and lower-cased; others dropped.
std::vector<std::string> metrics_reporters(std::string_view text);

// The environment bootstrap (first set-up call only): the media libraries'
// variables (before any thread starts), then the start-up line and the root
// certificates.
void bootstrap_environment(const char *level_name);
// The media libraries' variables alone (zul_sdk_prepare_environment).
void bootstrap_media_environment();
void bootstrap_initialize(const char *level_name);
// The framework's folder: beside the executable's folder ("../lib/zul"
// when installed, the executable's own folder in a build tree).
std::string framework_full_path();

}  // namespace zul::cocoa
