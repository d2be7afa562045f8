/*
 * Turns the program's arguments into a CommandLineOptions, or into an exit status with the text to
 * print. One table of CliEntry rows drives both the parser and the help text, so a row added there
 * is accepted at once and, when public, listed too. A map from option names to rows points into
 * that table, so the table must not change once it is built. The parser walks the arguments from
 * left to right and stores each value through the pointer to member or the callable its row
 * carries. One overload of parse returns its result without printing; the argc/argv one reads the
 * environment, prints and ends the process when the result is an exit.
 */
#include "app/command_line.hpp"

#include "platform/constants.hpp"
#include "app/run_outcome.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

using CliOptions = CommandLineOptions;

// Decides which field of a CliEntry parse uses. Flag writes a plain bool, OptionalFlag an optional
// one, so that "not given" stays distinct from false. OneOf and Custom call a function instead of
// writing through a pointer to member.
enum class CliKind { Flag, OptionalFlag, String, Uint, OneOf, Custom };

// What a Custom option asks of the parser after its own work: None goes on with the next argument,
// Help ends parsing with the usage text.
enum class CliAction { None, Help };

// One option. The builders below fill the first seven members by position, so reordering these
// means changing each builder as well.
struct CliEntry {
  const char *flag;
  // Null when the option has no short form; both cli_lookup and usage test for that.
  const char *short_name;
  // Affects the help text alone: parse accepts a non-public option just the same.
  bool is_public;
  // Does two jobs: it is the name shown in the help, and being non-null is what makes parse take
  // the next argument as the value. An entry whose kind needs a value must therefore have one.
  const char *placeholder;
  std::string description;
  std::string values;  // empty: none
  // Must agree with the member set below it. parse uses the matching pointer or function without
  // testing it for null, so a String entry without string_field would be undefined behaviour.
  CliKind kind;
  bool CliOptions::*flag_field = nullptr;
  std::optional<bool> CliOptions::*optional_flag_field = nullptr;
  // What an OptionalFlag stores when present; false lets a "--disable-..." option write to an
  // "enable_..." field.
  bool flag_value = true;
  std::optional<std::string> CliOptions::*string_field = nullptr;
  std::optional<std::int64_t> CliOptions::*uint_field = nullptr;
  // A port's value: none above 65535 (the connection once went to port
  // 65535 for a mistyped 80800, said nowhere).
  bool port = false;
  // Checks and stores the value in one go; returning false makes parse fail with the text in
  // values as the expected choices.
  std::function<bool(CliOptions &, const std::string &)> one_of = nullptr;
  std::function<CliAction(CliOptions &)> custom = nullptr;
};

// Joins the cases' raw values with "|" for the help and the error text. Taking them from the array
// keeps both in step with the enum's list of cases.
template <class E, std::size_t N>
std::string cli_values(const std::array<E, N> &cases) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) out += (i ? "|" : "") + std::string(raw_value(cases[i]));
  return out;
}


// An optional sign and one or more digits; the number, or none when it does
// not fit a signed 64-bit integer.
std::optional<std::int64_t> cli_integer(const std::string &text) {
  std::size_t i = 0;
  bool negative = false;
  // The index moves past the sign only when there is one: "-12" goes on at 1 with negative set,
  // "12" stays at 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Covers both an empty text and a lone "+" or "-", neither of which has a digit.
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    // One foreign character rejects the whole text, so "80 " and "8k" give none rather than 80 and
    // 8.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  // The negative range reaches one further than the positive: 9223372036854775808 is refused here
  // but accepted with a minus sign.
  if (!negative && value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the smallest value, whose magnitude
  // has no positive signed counterpart.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Builds the one_of handler for an enum option. With lower set, the value is put in ASCII lower
// case before it is matched, so capitals on the command line don't matter for an enum with
// lower-case names. A value that doesn't parse leaves the field as it was.
template <class E, std::size_t N>
std::function<bool(CliOptions &, const std::string &)> cli_exact(std::optional<E> CliOptions::*field,
                                                                 bool lower, const std::array<E, N> &) {
  // Captures by value, because the handler lives on in the static table long after this call has
  // returned.
  return [field, lower](CliOptions &o, const std::string &value) {
    auto parsed = from_text<E>(lower ? zul::ascii_lower(value) : value);
    if (!parsed) return false;
    o.*field = parsed;
    return true;
  };
}

// The null placeholder means the option takes no value, so the argument after it is read on its
// own.
CliEntry cli_flag(const char *flag, const char *short_name, bool is_public, const char *description,
                  bool CliOptions::*field) {
  CliEntry e{flag, short_name, is_public, nullptr, description, "", CliKind::Flag};
  e.flag_field = field;
  return e;
}

// Passes false for is_public, so options made here work but don't appear in the help, whatever
// their description says.
CliEntry cli_optional_flag(const char *flag, const char *description, std::optional<bool> CliOptions::*field,
                           bool value) {
  CliEntry e{flag, nullptr, false, nullptr, description, "", CliKind::OptionalFlag};
  e.optional_flag_field = field;
  e.flag_value = value;
  return e;
}

CliEntry cli_string(const char *flag, bool is_public, const char *placeholder, const char *description,
                    std::optional<std::string> CliOptions::*field) {
  CliEntry e{flag, nullptr, is_public, placeholder, description, "", CliKind::String};
  e.string_field = field;
  return e;
}

// The entry accepts non-negative integers; a narrower port range is switched on afterwards through
// the entry's port member.
CliEntry cli_uint(const char *flag, bool is_public, const char *placeholder, const char *description,
                  std::optional<std::int64_t> CliOptions::*field) {
  CliEntry e{flag, nullptr, is_public, placeholder, description, "", CliKind::Uint};
  e.uint_field = field;
  return e;
}

// values is only text for people; the handler alone decides what is accepted, so the two have to
// be kept in agreement by the caller.
CliEntry cli_one_of(const char *flag, bool is_public, const char *placeholder, const char *description,
                    std::string values, std::function<bool(CliOptions &, const std::string &)> handler) {
  CliEntry e{flag, nullptr, is_public, placeholder, description, std::move(values), CliKind::OneOf};
  e.one_of = std::move(handler);
  return e;
}

CliEntry cli_custom(const char *flag, const char *short_name, const char *description,
                    std::function<CliAction(CliOptions &)> action) {
  CliEntry e{flag, short_name, true, nullptr, description, "", CliKind::Custom};
  e.custom = std::move(action);
  return e;
}

// Built once, on the first call, and constant from then on, which lets cli_lookup keep addresses
// of its elements. The order of the rows is the order of the help text.
const std::vector<CliEntry> &cli_entries() {
  static const std::vector<CliEntry> entries = [] {
    using O = CliOptions;
    std::vector<CliEntry> t;
    t.push_back(cli_flag("--version", "-v", true, "Print version and exit", &O::version));
    t.push_back(cli_flag("--reset", nullptr, true, "Reset all settings and exit", &O::reset));
    t.push_back(cli_custom("--fullscreen", nullptr, "Start in full-screen mode", [](O &o) {
      // Keeps the wider mode if it was already chosen, so "--fullscreen --use-all-monitors" and
      // the reverse order both end in AllMonitors.
      if (o.fullscreen_mode != FullscreenMode::AllMonitors) o.fullscreen_mode = FullscreenMode::Fullscreen;
      return CliAction::None;
    }));
    t.push_back(cli_custom("--use-all-monitors", nullptr, "Full-screen across all monitors", [](O &o) {
      o.fullscreen_mode = FullscreenMode::AllMonitors;
      return CliAction::None;
    }));
    t.push_back(cli_custom("--help", "-h", "Show this help", [](O &) { return CliAction::Help; }));
    t.push_back(cli_one_of("--log-level", true, "LEVEL", "Log verbosity", cli_values(kAllLogLevels),
                           cli_exact(&O::log_level, true, kAllLogLevels)));
    t.push_back(cli_one_of("--transport", true, "TYPE", "Transport to use", cli_values(kAllTransports),
                           cli_exact(&O::transport, false, kAllTransports)));
    // Both ports share one loop so that neither row can miss the port mark, which has to be set on
    // the row just pushed.
    for (auto [flag, text, field] : {std::tuple{"--web-port", "WebSocket port", &O::web_port},
                                     std::tuple{"--quic-port", "QUIC port", &O::quic_port}}) {
      t.push_back(cli_uint(flag, true, "PORT", text, field));
      t.back().port = true;
    }
    t.push_back(cli_one_of("--certificate-validation-policy", true, "POLICY", "Certificate policy",
                           cli_values(kAllCertificatePolicies),
                           cli_exact(&O::certificate_policy, false, kAllCertificatePolicies)));
    t.push_back(cli_uint("--audio-playback-channels", true, "N", "Number of playback audio channels",
                         &O::audio_playback_channels));
    t.push_back(cli_string("--extension-data", true, "DATA", "Additional endpoint data", &O::extension_data));
    t.push_back(cli_uint("--webcam-target-bitrate", true, "KBPS", "Webcam target bitrate in kbps",
                         &O::webcam_target_bitrate));
    t.push_back(cli_string("--metrics", true, "REPORTERS", "Metrics reporters (jsonlogfile|emf, comma-separated)",
                           &O::metrics_reporters));
    t.push_back(cli_one_of("--extensions-load-policy", true, "POLICY", "Extension load policy",
                           cli_values(kAllExtensionsLoadPolicies),
                           cli_exact(&O::extensions_load_policy, false, kAllExtensionsLoadPolicies)));
    t.push_back(cli_string("--download-path", true, "PATH", "Download folder for file storage", &O::download_path));
    t.push_back(cli_optional_flag("--smooth-playback", "Enable smooth playback mode", &O::smooth_playback, true));
    t.push_back(cli_optional_flag("--enable-hidpi", "Enable high pixel density", &O::enable_high_pixel_density, true));
    t.push_back(cli_optional_flag("--enable-yuv444-decoding", "Prefer YUV444 colors if supported",
                                  &O::enable_high_color_accuracy, true));
    // Stores false in enable_qu. Without the option nothing is written, so code reading the field
    // can tell "switched off" from "not mentioned".
    t.push_back(cli_optional_flag("--disable-qu", "Disable quality updates", &O::enable_qu, false));
    t.push_back(cli_optional_flag("--disable-hardware-decoder", "Prefer software decoder",
                                  &O::enable_hardware_decoder, false));
    t.push_back(cli_optional_flag("--redirect-timezone", "Enable timezone redirection",
                                  &O::enable_timezone_redirection, true));
    t.push_back(cli_one_of("--clipboard-sync", false, "MODE",
                           "When the local clipboard is offered to the remote session",
                           cli_values(kAllClipboardSyncModes),
                           cli_exact(&O::clipboard_sync_mode, true, kAllClipboardSyncModes)));
    t.push_back(cli_flag("--enable-icon-alias", nullptr, false, "Show the connection alias on the Dock icon",
                         &O::enable_icon_alias));
    t.push_back(cli_optional_flag("--disable-prompt-reconnect",
                                  "Close window on disconnection instead of returning to connection screen",
                                  &O::enable_prompt_reconnect, false));
    // Has its own handler because it accepts a word or a number. Adaptive is stored as 0, so
    // "adaptive" and "0" give the same result, while "-5" and 2147483648 are refused.
    t.push_back(cli_one_of("--smooth-playback-buffer", false, "MS|adaptive",
                           "Smooth playback buffer size in milliseconds, or 'adaptive'",
                           fmt::format("adaptive|0-{}", INT32_MAX), [](O &o, const std::string &value) {
                             if (value == "adaptive") {
                               o.smooth_playback_buffer = 0;
                               return true;
                             }
                             const auto n = cli_integer(value);
                             if (!n || *n < 0 || *n > INT32_MAX) return false;
                             o.smooth_playback_buffer = *n;
                             return true;
                           }));
    t.push_back(cli_string("--alias", false, "NAME", "Connection display name", &O::alias));
    t.push_back(cli_string("--auth-token", false, "TOKEN", "Authentication token", &O::auth_token));
    t.push_back(cli_uint("--audio-buffer-time", false, "MS", "Audio buffer time in ms", &O::audio_buffer_time));
    t.push_back(cli_uint("--audio-frame-length", false, "MS", "Audio frame length in ms", &O::audio_frame_length));
    t.push_back(cli_uint("--audio-buffer-time-avsync", false, "MS", "Audio buffer time during A/V sync in ms",
                         &O::audio_buffer_time_avsync));
    t.push_back(cli_uint("--debug-layer", false, "SEC", "Debug layer fadeout in seconds", &O::debug_layer_fadeout));
    t.push_back(cli_uint("--log-max-file-size", false, "MB", "Max log file size in megabytes before rotation",
                         &O::log_max_file_size_mb));
    t.push_back(cli_flag("--log-rotation-suffix", nullptr, false, "Use timestamp suffix when rotating logs",
                         &O::log_rotate_with_timestamp));
    t.push_back(cli_string("--custom-channels", false, "CHANNELS",
                           "Custom channel names (comma-separated, namespace::name format)", &O::custom_channels));
    t.push_back(cli_string("--fwx-alpn-versions", false, "VERSIONS", "FWX ALPN versions (comma-separated)",
                           &O::fwx_alpn_versions));
    t.push_back(cli_uint("--connection-failure-retry-attempts", false, "N", "Auto-retry on network failure",
                         &O::connection_failure_retry_attempts));
    t.push_back(cli_uint("--connection-block-retry-attempts", false, "N", "Auto-retry on busy gateway",
                         &O::connection_block_retry_attempts));
    t.push_back(cli_optional_flag("--disable-datagrams-audio", "Disable datagrams for audio",
                                  &O::enable_datagrams_audio, false));
    t.push_back(cli_optional_flag("--enable-datagrams-display", "Enable datagrams for display",
                                  &O::enable_datagrams_display, true));
    t.push_back(cli_optional_flag("--disable-quic-probe", "Skip QUIC probe", &O::enable_quic_probe, false));
    t.push_back(cli_optional_flag("--enable-seamless-windows-ui",
                                  "Enable the in-session Native Application Mode switch in the Display menu",
                                  &O::enable_seamless_windows_ui, true));
    t.push_back(cli_string("--os-lock-keyboard-shortcut", false, "KEYS", "OS lock shortcut (e.g. Shift+F9)",
                           &O::os_lock_shortcut));
    t.push_back(cli_string("--fullscreen-keyboard-shortcut", false, "KEYS", "Fullscreen shortcut (e.g. Shift+F11)",
                           &O::fullscreen_shortcut));
    t.push_back(cli_string("--fullscreen-all-keyboard-shortcut", false, "KEYS",
                           "All-monitors fullscreen shortcut (e.g. Shift+F12)", &O::fullscreen_all_shortcut));
    t.push_back(cli_string("--proxy", false, "URL", "Proxy (none|system|<url>)", &O::proxy));
    t.push_back(cli_flag("--standalone", "-s", true, "Allow multiple instances", &O::standalone));
    // The default of 30 is named in this text but not set by the table, so a change of the default
    // needs a change here too.
    t.push_back(cli_uint("--reconnect-seconds", true, "SECONDS",
                         "How long a session lost with the network is connected again by itself (default 30, 0: never)",
                         &O::reconnect_seconds));
    t.push_back(cli_flag("--exit-on-failure", nullptr, true,
                         "End with a non-zero exit status when a connection fails", &O::exit_on_failure));
    t.push_back(cli_flag("--log-to-stderr", nullptr, true,
                         "Also write the log to standard error (it does on a terminal)", &O::log_to_stderr));
    return t;
  }();
  return entries;
}

// Finds an entry by its long or short name. Both keys lead to the same CliEntry, so "-v" and
// "--version" behave alike and messages can name the long form for either.
const std::map<std::string, const CliEntry *, std::less<>> &cli_lookup() {
  static const auto lookup = [] {
    std::map<std::string, const CliEntry *, std::less<>> m;
    for (const auto &e : cli_entries()) {
      // The address is that of an element in the static table, not of a copy; iterating by value
      // here would leave dangling pointers.
      m[e.flag] = &e;
      if (e.short_name) m[e.short_name] = &e;
    }
    return m;
  }();
  return lookup;
}

}  // namespace

namespace command_line {

// Builds the help from the public entries. The program name is the part of the first argument
// after its last slash, so "/usr/bin/zulviewer" shows as "zulviewer"; with no arguments it falls
// back to "zul".
std::string usage(const std::vector<std::string> &args) {
  std::string program = "zul";
  if (!args.empty()) {
    const std::string &first = args.front();
    const auto slash = first.find_last_of('/');
    program = slash == std::string::npos ? first : first.substr(slash + 1);
  }
  std::string out = fmt::format(
      "Usage: {} [OPTIONS] [URI]\n\nArguments:\n"
      "  [URI]    Connection URI (zul://hostname:port#session-id) or .zul file\n\nOptions:\n",
      program);
  for (const auto &e : cli_entries()) {
    if (!e.is_public) continue;
    // The four blanks are as wide as "-v, ", which keeps the long names in one column.
    std::string left = e.short_name ? std::string(e.short_name) + ", " : std::string("    ");
    left += e.flag;
    if (e.placeholder) left += fmt::format(" <{}>", e.placeholder);
    // A left part that fills the column still gets one blank before the text.
    if (left.size() < 48) {
      left.resize(48, ' ');
    } else {
      left += ' ';
    }
    out += "  " + left + e.description;
    if (!e.values.empty()) out += " (" + e.values + ")";
    out += "\n";
  }
  // The variable goes in by name, as literal text: it is not expanded here.
  return out + RunOutcome::help_text("$XDG_STATE_HOME/" + bundle_id() + "/logs");
}

// Has no effect outside its result: the environment's URL comes in as a parameter and a failure or
// the help goes out as an Exit. The first problem met from the left ends the parse, and the
// options gathered up to then are dropped.
std::variant<CommandLineOptions, CommandLineOptions::Exit> parse(
    const std::vector<std::string> &args, const std::optional<std::string> &connect_url) {
  CommandLineOptions o;
  // Skips the program name. The test for empty matters because begin() + 1 on an empty vector is
  // undefined.
  std::vector<std::string> pending(args.empty() ? args.begin() : args.begin() + 1, args.end());
  std::vector<std::string> positional;
  std::size_t next = 0;
  // Failures share status 1 and go to the error text, with the newline added here so that messages
  // are written without one.
  auto fail = [](std::string message) { return CommandLineOptions::Exit{1, "", std::move(message) + "\n"}; };
  while (next < pending.size()) {
    // Has to be a copy: the insert below can reallocate pending, which would invalidate a
    // reference into it.
    std::string a = pending[next++];
    if (a.rfind("--", 0) == 0) {
      // Rewrites "--web-port=443" as "--web-port" followed by "443", so the rest of the loop knows
      // one form. The split is at the first "=", so a value may contain more of them. Short
      // options and URIs don't start with "--" and are left whole.
      if (const auto eq = a.find('='); eq != std::string::npos) {
        pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(next), a.substr(eq + 1));
        a.resize(eq);
      }
    }
    const auto found = cli_lookup().find(a);
    if (found == cli_lookup().end()) {
      // A lone "-" counts as an unknown option, while an empty argument is kept as a positional
      // one; the empty() test also guards front().
      if (!a.empty() && a.front() == '-') return fail("Unknown option: " + a + " (see zulviewer --help for the options)");
      positional.push_back(std::move(a));
      continue;
    }
    const CliEntry &e = *found->second;
    // given collects long names without repeats: "-v --version" yields a single "--version".
    // --standalone is deliberately kept out of the list.
    if (std::string_view(e.flag) != "--standalone" && std::find(o.given.begin(), o.given.end(), e.flag) == o.given.end())
      o.given.emplace_back(e.flag);
    std::optional<std::string> value;
    // Takes the next argument whatever it looks like, so "--alias -h" names the connection "-h".
    // This also lets "-5" reach the number check and be reported as a bad value rather than an
    // unknown option. At the end of the arguments value stays none.
    if (e.placeholder && next < pending.size()) value = pending[next++];
    switch (e.kind) {
      case CliKind::Flag:
        o.*e.flag_field = true;
        break;
      case CliKind::OptionalFlag:
        o.*e.optional_flag_field = e.flag_value;
        break;
      case CliKind::String:
        o.*e.string_field = value;
        break;
      case CliKind::Uint: {
        // A missing value and a malformed one end in the same message, the missing one quoted as
        // ''.
        const auto n = value ? cli_integer(*value) : std::nullopt;
        if (!n || *n < 0) {
          return fail(fmt::format("Invalid value for {}: '{}' must be a non-negative integer", e.flag,
                                  value.value_or("")));
        }
        // Port 0 passes the check above and is refused here, as is 80800. value can be
        // dereferenced because n could not exist without it.
        if (e.port && (*n > 65535 || *n == 0)) {
          return fail(fmt::format("Invalid value for {}: '{}' is not a port: a port is a whole number from 1 to 65535",
                                  e.flag, *value));
        }
        o.*e.uint_field = *n;
        break;
      }
      case CliKind::OneOf:
        // The test of value comes first, so the handler is not called without one.
        if (!value || !e.one_of(o, *value)) {
          return fail(fmt::format("Invalid value for {}: '{}' (expected {})", e.flag, value.value_or(""), e.values));
        }
        break;
      case CliKind::Custom:
        // Ends at once with status 0, leaving later arguments unread: "--help --bogus" prints the
        // help, whereas "--bogus --help" fails on the first.
        if (e.custom(o) == CliAction::Help) return CommandLineOptions::Exit{0, usage(args), ""};
        break;
    }
  }
  o.urls = std::move(positional);
  // The URL from the environment is a fallback: one positional argument is enough for it to be
  // ignored, even when it is blank.
  if (o.urls.empty() && connect_url) {
    // Blank means empty or just spaces, tabs and line ends. Any other text is passed on as it
    // stands, without trimming.
    if (connect_url->find_first_not_of(" \t\r\n") == std::string::npos)
      return fail(
          "ZUL_CONNECT_URL is set but empty: set it to a connection URI (zul://host:port#session) or the path of a "
          ".zul file, or unset it");
    o.urls.push_back(*connect_url);
  }
  return o;
}

// Returns only when there are options to run with; for the help or an error it prints and exits,
// so callers need no error path.
CommandLineOptions parse(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char *env = std::getenv("ZUL_CONNECT_URL");
  // getenv gives null for an unset variable, which becomes none; a variable set to "" is passed on
  // as an empty string, which is how the other overload tells the two apart.
  auto result = parse(args, env ? std::optional<std::string>(env) : std::nullopt);
  if (auto *exit = std::get_if<CommandLineOptions::Exit>(&result)) {
    // Help goes to stdout and errors to stderr, so the help can be piped. The unused one of the
    // two is empty and writes nothing.
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->status);
  }
  return std::get<CommandLineOptions>(std::move(result));
}

}  // namespace command_line
}  // namespace zul::viewer
