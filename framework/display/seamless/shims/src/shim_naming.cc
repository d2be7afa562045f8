#include "zul/seamless/shim_naming.hpp"

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <zul/log.hpp>

#include "zul/zul-maker.h"

namespace zul::seamless {

namespace {

// Decodes UTF-8 one scalar at a time; an invalid byte reads as U+FFFD.
template <typename F>
void naming_each_scalar(std::string_view s, F &&f) {
  const char *p = s.data();
  const char *end = p + s.size();
  while (p < end) {
    if (*p == '\0') {
      f(char32_t{0}, std::string_view(p, 1));
      ++p;
      continue;
    }
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      f(char32_t{0xFFFD}, std::string_view(p, 1));
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    f(static_cast<char32_t>(c), std::string_view(p, next - p));
    p = next;
  }
}

bool naming_is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:x}", fnv1a64(bytes)); }

std::string sanitize_bundle_id(std::string_view name) {
  std::string out;
  naming_each_scalar(name, [&](char32_t c, std::string_view) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      out += static_cast<char>(c);
    else
      out += '-';
  });
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "app-" + fnv1a64_hex(name);
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string sanitize_bundle_name(std::string_view text) {
  // Mapped scalars with their bytes, then trimmed at scalar boundaries.
  std::vector<std::pair<char32_t, std::string>> mapped;
  naming_each_scalar(text, [&](char32_t c, std::string_view bytes) {
    if (c == '/' || c == ':' || c == '\\' || naming_is_control(c))
      mapped.emplace_back(U'-', "-");
    else if (c == 0xFFFD && bytes != "\xEF\xBF\xBD")
      mapped.emplace_back(c, "\xEF\xBF\xBD");
    else
      mapped.emplace_back(c, std::string(bytes));
  });
  auto trimmed = [](char32_t c) { return is_unicode_white_space(c) || c == '-' || c == '.'; };
  std::size_t b = 0, e = mapped.size();
  while (b < e && trimmed(mapped[b].first)) ++b;
  while (e > b && trimmed(mapped[e - 1].first)) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += mapped[i].second;
  return out;
}

// ---- health monitor ----

namespace {

struct NamingMonitor {
  HealthDisplay display;
  std::weak_ptr<ConnState> state;
  std::function<void()> tick;
};

gboolean naming_monitor_tick(gpointer data) {
  auto *m = static_cast<NamingMonitor *>(data);
  if (!m->display.exists || !m->display.exists()) {
    if (auto state = m->state.lock()) state->shim_monitor_running.store(false);
    return G_SOURCE_REMOVE;
  }
  auto state = m->state.lock();
  if (state && state->is_active() && m->display.seamless_enabled && m->display.seamless_enabled()) {
    m->tick();
    return G_SOURCE_CONTINUE;
  }
  if (state) state->shim_monitor_running.store(false);
  return G_SOURCE_REMOVE;
}

void naming_monitor_free(gpointer data) { delete static_cast<NamingMonitor *>(data); }

}  // namespace

void start_shim_health_monitor(HealthDisplay display, const SharedConnState &state, std::function<void()> tick) {
  if (state->shim_monitor_running.exchange(true)) {
    ZUL_LOG_DEBUG("ZUL:seamless_macos", "Shim health monitor already running");
    return;
  }
  auto *m = new NamingMonitor{std::move(display), state, std::move(tick)};
  GSource *source = g_timeout_source_new(1000);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, naming_monitor_tick, m, naming_monitor_free);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// ---- log retention ----

std::optional<std::int32_t> parse_shim_pid(std::string_view name) {
  constexpr std::string_view prefix = "zul-shim-";
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = rest.substr(0, dot), suffix = rest.substr(dot + 1);
  if (suffix != "log") {
    if (suffix.size() <= 4 || suffix.substr(0, 4) != "log.") return std::nullopt;
    for (char c : suffix.substr(4))
      if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  }
  if (stem.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (stem[0] == '+' || stem[0] == '-') {
    negative = stem[0] == '-';
    i = 1;
  }
  if (i == stem.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
    v = v * 10 + (stem[i] - '0');
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v <= 0) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::uint64_t parse_retention_days(const char *value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  std::string_view s(value);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return v;
}

std::string shim_log_dir() {
  const char *dir = std::getenv("ZUL_LOG_DIR");
  if (dir != nullptr) {
    std::string_view d(dir);
    if (d.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return std::string(d);
  }
  std::string state;
  const char *xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else {
    const char *home = std::getenv("HOME");
    state = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state";
  }
  return state + "/" ZUL_MAKER_ID ".zul/logs";
}

namespace {

std::uint64_t naming_days_to_seconds(std::uint64_t days) {
  return days > std::numeric_limits<std::uint64_t>::max() / 86400 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : days * 86400;
}

// Whether the pid is known to be gone: a null signal fails with anything but EPERM.
bool naming_process_gone(std::int32_t pid) { return ::kill(pid, 0) != 0 && errno != EPERM; }

}  // namespace

ShimRetention ShimRetention::from_environment() {
  return {parse_retention_days(std::getenv("ZUL_SEAMLESS_LOG_RETENTION_DAYS"), 7),
          parse_retention_days(std::getenv("ZUL_SEAMLESS_LOG_MAX_AGE_DAYS"), 90)};
}

void prune_shim_logs_in(const std::string &folder, std::int64_t now) {
  prune_shim_logs_with(folder, now, ShimRetention::from_environment());
}

void start_shim_log_pruning() {
  std::thread([folder = shim_log_dir(), settings = ShimRetention::from_environment()] {
    prune_shim_logs_with(folder, static_cast<std::int64_t>(std::time(nullptr)), settings);
  }).detach();
}

void prune_shim_logs_with(const std::string &folder, std::int64_t now, ShimRetention settings) {
  const std::uint64_t retention_days = settings.retention_days;
  const std::uint64_t max_days = settings.max_age_days;
  const std::uint64_t retention = naming_days_to_seconds(retention_days);
  const std::uint64_t max_age = naming_days_to_seconds(max_days);
  const std::uint64_t cutoff = std::max(retention, max_age);
  DIR *d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= 8 || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
    if (name.compare(0, 9, "zul-shim-") != 0) continue;
    // The suffix rule holds for names with and without a pid.
    const auto rest = std::string_view(name).substr(9);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    if (!parse_shim_pid("zul-shim-1." + std::string(rest.substr(dot + 1)))) continue;
    const std::string path = folder + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (st.st_mtime > now) continue;
    const std::uint64_t age = static_cast<std::uint64_t>(now - st.st_mtime);
    const auto pid = parse_shim_pid(name);
    bool remove = false;
    if (max_days < 1 || age < cutoff)
      remove = pid && naming_process_gone(*pid) && age >= retention;
    else
      remove = !pid || naming_process_gone(*pid);
    if (remove) ::unlink(path.c_str());
  }
  ::closedir(d);
}

void prune_shim_logs() { prune_shim_logs_in(shim_log_dir(), static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace zul::seamless
