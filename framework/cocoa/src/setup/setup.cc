// The process's one-time set-up, metrics, proxy texts and probes.
#include <zul/cocoa/setup.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <zul/core/fatal.hpp>
#include <zul/core/log-setup.hpp>
#include <zul/log.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/proxy.hpp>
#include <zul/zul-dirs.h>
#include <zul/zul-metrics.h>
#include <zul/zul-values.h>

#include <zul/cocoa/enums.hpp>
#include <zul/cocoa/sdk.hpp>
#include "zul/core/ascii.hpp"

#include "build_revision.h"

namespace {
constexpr const char *kSetupTarget = "ZUL:bootstrap";
std::once_flag setup_once;
ZulCocoaProxy *setup_default_proxy = nullptr;
std::mutex setup_metrics_lock;
bool setup_metrics_done = false;

std::string setup_dir_text(char *owned) {
  std::string s = owned != nullptr ? owned : "";
  g_free(owned);
  return s;
}

void setup_create_instance() { setup_default_proxy = zul_cocoa_proxy_new(); }
}  // namespace

namespace zul::cocoa {

wuk::Result<LoggingConfig, std::string> LoggingConfig::from_raw_config(const ZulCocoaRawLoggingConfig &raw) {
  LoggingConfig c;
  auto dir = string_from_cstring(raw.directory);
  if (!dir) return wuk::err(std::string("invalid log directory"));
  auto base = string_from_cstring(raw.basename);
  if (!base) return wuk::err(std::string("invalid log filename"));
  const auto level = log_level_from_cocoa(raw.level);
  if (!level) return wuk::err(std::string("invalid log level"));
  c.directory = std::move(*dir);
  c.basename = std::move(*base);
  c.level_name = log_level_text(*level);
  c.max_size = raw.max_size;
  c.max_rotations = raw.max_rotations;
  c.rotation_suffix = raw.rotation_suffix;
  c.rotation_interval = raw.rotation_interval;
  c.rotate_at_startup = raw.rotate_at_startup != FALSE;
  c.access_mode = raw.access_mode;
  return c;
}

std::vector<std::string> metrics_reporters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::string p = zul::ascii_lower(piece);
    p.erase(0, p.find_first_not_of(" \t\n\r"));
    p.erase(p.find_last_not_of(" \t\n\r") + 1);
    if (p == "jsonlogfile" || p == "emf") out.push_back(p);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string framework_full_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  gchar *dir = g_path_get_dirname(buf);
  std::string out = dir;
  g_free(dir);
  return out;
}

// A search-path variable with the framework's folder first and the
// desktop's folders after it (the XDG default when the variable is unset):
// the framework's data comes on top of the system's, never in place of it
// (without /usr/share the MIME database is gone, and with it every image
// format told by its content, the icon theme's SVG icons among them).
// Sets a variable only when it holds another value: a variable already as
// wanted (set before the program's first thread) is not written again while
// other threads may read the environment.
void bootstrap_set(const char *variable, const std::string &value) {
  const char *current = g_getenv(variable);
  if (current != nullptr && value == current) return;
  g_setenv(variable, value.c_str(), TRUE);
}

void bootstrap_prepend_dir(const char *variable, const std::string &own, const char *fallback) {
  const char *current = g_getenv(variable);
  const std::string rest = current != nullptr && *current != '\0' ? current : fallback;
  if (rest == own || rest.starts_with(own + ":")) {
    bootstrap_set(variable, rest);
    return;
  }
  bootstrap_set(variable, own + ":" + rest);
}

void bootstrap_media_environment() {
  std::string lib = setup_dir_text(zul_dirs_get_lib_dir());
  std::string data = setup_dir_text(zul_dirs_get_data_dir());
  std::string framework = framework_full_path();
  bootstrap_set("GIO_EXTRA_MODULES", lib + "/gio/modules");
  bootstrap_prepend_dir("XDG_CONFIG_DIRS", framework + "/Resources/etc", "/etc/xdg");
  bootstrap_prepend_dir("XDG_DATA_DIRS", data, "/usr/local/share/:/usr/share/");
  // GStreamer runs its plugin scanner out of process, from this variable or
  // from the system's GStreamer. Only a scanner the framework ships (in its
  // libexec/) replaces the system's; naming one that is not there makes
  // GStreamer warn "External plugin loader failed" and scan in process.
  const std::string scanner = setup_dir_text(zul_dirs_get_libexec_zul_dir()) + "/gst-plugin-scanner";
  if (g_file_test(scanner.c_str(), G_FILE_TEST_IS_REGULAR) && g_file_test(scanner.c_str(), G_FILE_TEST_IS_EXECUTABLE))
    bootstrap_set("GST_PLUGIN_SCANNER", scanner);
}

void bootstrap_environment(const char *level_name) {
  bootstrap_media_environment();
  bootstrap_set("ZUL_LOG_LEVEL", level_name);
}

void bootstrap_initialize(const char *level_name) {
  (void)level_name;
  ZUL_LOG_INFO(kSetupTarget, "Starting ZUL SDK for Linux - revision: {}, os: '{}', arch: '{}'", ZUL_BUILD_REVISION,
               zul_system_info_get_os(), zul_system_info_get_arch());
  zul::session::root_certificates_init();
  ZUL_LOG_INFO(kSetupTarget, "Adjusting bundle paths");
}

}  // namespace zul::cocoa

using namespace zul::cocoa;

int zul_sdk_initialize_with_log_callback(ZulCocoaLogCallback callback, std::int32_t level) {
  require_block(static_cast<bool>(callback));
  const auto parsed_level = log_level_from_cocoa(level);
  if (!parsed_level) {
    std::fprintf(stderr, "invalid logging config: invalid log level\n");
    std::exit(1);
  }
  const std::string level_text = log_level_text(*parsed_level);
  const char *level_name = level_text.c_str();
  // setenv is not thread-safe: the variables are set before the logger or
  // the SDK thread can start a thread.
  bootstrap_environment(level_name);
  auto failure = zul::log::setup_logging_with_callback(
      [callback](const zul::log::Record &record) {
        std::int64_t now = g_get_real_time();
        auto lvl = log_level_to_cocoa(record.level);
        std::string message(record.message);
        callback(std::string(record.target), now, lvl,
                 message.empty() ? std::nullopt : std::optional<std::string>(std::move(message)));
      },
      level_name);
  if (failure) {
    ZUL_LOG_WARN(kSetupTarget, "Failed to initialize SDK logging with log callback: {}", *failure);
    std::exit(1);
  }
  bootstrap_initialize(level_name);
  return 0;
}

extern "C" void zul_sdk_prepare_environment(void) { bootstrap_media_environment(); }

extern "C" int zul_sdk_initialize_with_log_config(const ZulCocoaRawLoggingConfig *raw) {
  ZUL_REQUIRE_NON_NULL(raw);
  auto config = LoggingConfig::from_raw_config(*raw);
  if (config.is_err()) {
    std::fprintf(stderr, "invalid logging config: %s\n", config.error().c_str());
    std::exit(1);
  }
  const LoggingConfig &c = config.value();
  bootstrap_environment(c.level_name.c_str());
  auto failure = zul::log::setup_logging(c.basename, c.directory, c.level_name, static_cast<std::uint32_t>(c.max_size),
                                         static_cast<std::uint32_t>(c.max_rotations),
                                         static_cast<std::uint32_t>(c.rotation_suffix),
                                         static_cast<std::uint32_t>(c.rotation_interval), c.rotate_at_startup,
                                         static_cast<std::uint32_t>(c.access_mode));
  if (failure) {
    // A log file that cannot be opened is no reason to stop the viewer:
    // the records the configured level admits go to standard error. When
    // that cannot be set up either, logging was set up before: a second
    // set-up ends the process.
    const bool fallback = !zul::log::setup_stderr_logging(c.level_name);
    ZUL_LOG_WARN(kSetupTarget, "Failed to initialize SDK logging with log config: {}", *failure);
    if (!fallback) {
      zul::log::flush();
      std::exit(1);
    }
  }
  bootstrap_initialize(c.level_name.c_str());
  return 0;
}

void ZulCocoa::loggingWithCallback(ZulCocoaLogCallback callback, _ZulCocoaLogLevel level) {
  std::call_once(setup_once, [&] {
    zul_sdk_initialize_with_log_callback(std::move(callback), level);
    setup_create_instance();
  });
}

void ZulCocoa::loggingWithConfig(const ZulCocoaLoggingConfiguration &config) {
  std::call_once(setup_once, [&] {
    ZulCocoaRawLoggingConfig raw{};
    raw.directory = config.directory ? config.directory->c_str() : nullptr;
    raw.basename = config.basename ? config.basename->c_str() : nullptr;
    raw.level = config.level;
    raw.max_size = static_cast<std::uint32_t>(config.max_size);
    raw.max_rotations = static_cast<std::uint32_t>(config.max_rotations);
    raw.rotation_suffix = config.rotation_suffix;
    raw.rotation_interval = config.rotation_interval;
    raw.rotate_at_startup = config.rotate_at_startup;
    raw.access_mode = config.access_mode;
    zul_sdk_initialize_with_log_config(&raw);
    setup_create_instance();
  });
}

ZulCocoaProxy *ZulCocoa::getDefaultProxy() {
  // The bare form still bootstraps the environment and the root
  // certificates, before the SDK thread starts.
  std::call_once(setup_once, [] {
    // Logging is the embedding program's own here: the level it set for
    // its children (the viewer's, from its preferences) stays theirs, so
    // that an extension logs at the level the person chose; "info" when
    // none was set.
    const char *set = g_getenv("ZUL_LOG_LEVEL");
    const std::string level = set != nullptr && *set != '\0' ? set : "info";
    bootstrap_environment(level.c_str());
    bootstrap_initialize(level.c_str());
    setup_create_instance();
  });
  return setup_default_proxy;
}

bool ZulCocoa::shutdown(std::chrono::milliseconds within) {
  if (setup_default_proxy == nullptr) return true;
  return setup_default_proxy->shut_down(std::chrono::steady_clock::now() + within);
}

bool ZulCocoa::probe(const std::vector<ZulCocoaProbeEndpointValue> *endpoints, std::uint64_t timeout_ms,
                     ZulCocoaProbeHandler handler) {
  ZulCocoaProxy *proxy = getDefaultProxy();
  if (proxy == nullptr) {
    g_log("ZUL:libzulcocoa", G_LOG_LEVEL_WARNING, "Unable to get proxy to probe");
    return false;
  }
  return zul_cocoa_proxy_probe(proxy, endpoints, timeout_ms, std::move(handler));
}

std::string ZulCocoa::saslPluginDir() { return setup_dir_text(zul_dirs_get_sasl_plugin_dir()); }
std::string ZulCocoa::saslConfigDir() { return setup_dir_text(zul_dirs_get_sasl_config_dir()); }

void ZulCocoa::metricsWithConfig(const ZulCocoaMetricsConfiguration &config) {
  {
    std::lock_guard lock(setup_metrics_lock);
    // The metrics accept one set-up per process: a second one is ignored.
    if (setup_metrics_done) return;
    setup_metrics_done = true;
  }
  if (config.reporters) {
    for (const std::string &r : metrics_reporters(*config.reporters)) {
      if (!config.directory) continue;  // a recorder needs a folder
      bool json = r == "jsonlogfile";
      zul_metrics_setup_json_recorder(json ? "viewer-metrics.json" : "viewer-metrics.emf", config.directory->c_str(),
                                      config.max_files, json ? config.max_reports_json : config.max_reports_emf, 0,
                                      static_cast<ZulRotationSuffix>(0), static_cast<ZulMetricsOutputFormat>(json ? 0 : 1),
                                      TRUE, json ? config.report_interval_json : config.report_interval_emf, nullptr);
    }
  }
  zul_metrics_initialize(nullptr);
  zul_cocoa_proxy_start_resource_monitor(getDefaultProxy());
}

std::unique_ptr<ZulCocoaProxyConfig> ZulCocoa::newProxyFromString(const std::string &text) {
  return zul_cocoa_proxy_parse_proxy(text.c_str());
}
