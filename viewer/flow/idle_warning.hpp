// The server's idle warning: what the session does when it arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zul::viewer {

// "M:SS" of the seconds left before an idle disconnection (truncated; a
// deadline already past reads 0:00).
std::string idle_countdown_text(double seconds);

// What an idle warning does: withdraw the notice (no deadline), reset the
// idle timer while a file transfer or print job runs (the user is not
// idle), else warn with the countdown of the time left. Times are
// microseconds of the wall clock (g_get_real_time).
struct IdleWarningAction {
  enum class Kind { Withdraw, ResetTimer, Warn } kind = Kind::Withdraw;
  std::string countdown;
};
IdleWarningAction idle_warning_action(std::optional<std::int64_t> deadline_us, std::int64_t now_us,
                                      bool transfers_running);

}  // namespace zul::viewer
