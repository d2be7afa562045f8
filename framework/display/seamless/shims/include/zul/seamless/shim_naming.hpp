// Names of the per-application shims (bundle identifier and folder parts),
// the repeating health timer of a connection's shims, and the pruning of
// old shim log files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zul/seamless/conn_state.hpp>

namespace zul::seamless {

// FNV-1a 64 of the bytes, and its lower-case hexadecimal text (no leading zeros).
std::uint64_t fnv1a64(std::string_view bytes);
std::string fnv1a64_hex(std::string_view bytes);

// ASCII letters lower-cased, digits and "_" kept, everything else "-";
// "-" trimmed; "app-<hash>" when nothing is left.
std::string sanitize_bundle_id(std::string_view name);
// "/", ":", "\" and control characters become "-"; white space, "-" and "."
// trimmed at both ends (empty when nothing is left).
std::string sanitize_bundle_name(std::string_view text);
// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The display object the health timer watches (both asked on the timer's
// thread): whether it still exists and whether its seamless mode is on.
struct HealthDisplay {
  std::function<bool()> exists;
  std::function<bool()> seamless_enabled;
};
// Starts the 1 s timer on the global default context at most once per
// connection (the state's running flag); each tick runs `tick` while the
// display lives, the state is active and seamless mode is on.
void start_shim_health_monitor(HealthDisplay display, const SharedConnState &state, std::function<void()> tick);

// The positive pid a shim log name carries ("zul-shim-<pid>.log" with an
// optional rotation suffix of digits, "-" and ".").
std::optional<std::int32_t> parse_shim_pid(std::string_view name);
// A retention variable's value in days: an unsigned decimal with an
// optional "+", else the default.
std::uint64_t parse_retention_days(const char *value, std::uint64_t fallback);
// The folder of the shim logs: ZUL_LOG_DIR unless blank, else the viewer's
// log folder under the XDG state folder.
std::string shim_log_dir();
// One pruning run over the shim log folder; never fails.
void prune_shim_logs();
// The same over a given folder at a given wall-clock time, with the
// settings read from the environment now.
void prune_shim_logs_in(const std::string &folder, std::int64_t now_seconds);
// Starts a run on a thread of its own; the environment is read before it
// starts (other threads may change it meanwhile).
void start_shim_log_pruning();
struct ShimRetention {
  std::uint64_t retention_days = 7, max_age_days = 90;
  static ShimRetention from_environment();
};
void prune_shim_logs_with(const std::string &folder, std::int64_t now_seconds, ShimRetention settings);

}  // namespace zul::seamless
