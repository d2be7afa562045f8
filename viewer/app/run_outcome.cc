/*
 * Keeps the process's record of unresolved failures and derives the exit status from it. A failure
 * prints one line on standard error, replaces its owner's earlier record and then runs the hook,
 * if set. Success or forgetting removes the owner's record. One mutex guards the list and the
 * hook.
 */
#include "app/run_outcome.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/log_manager.hpp"

namespace zul::viewer {
namespace {

struct OutcomeState {
  std::mutex mutex;
  // The failures still shown, oldest first, one per owner.
  std::vector<std::pair<const void *, ExitStatus>> failures;
  std::function<void()> on_failure;

  // Does not lock: the caller must already hold the mutex.
  void drop(const void *owner) {
    std::erase_if(failures, [owner](const auto &f) { return f.first == owner; });
  }
};

OutcomeState &outcome_state() {
  // Never deleted, so no static destructor can take it away from code still running at exit.
  static auto *state = new OutcomeState();  // read while the process exits
  return *state;
}

}  // namespace

// Empty parts are left out with their punctuation. "a", "b" and "/x" give "zulviewer: a: b (log:
// /x)"; "a" alone gives "zulviewer: a". The closing line break is added after the replacement,
// which would turn it into a space.
std::string RunOutcome::line(std::string_view what, std::string_view advice, std::string_view log_path) {
  std::string out = fmt::format("zulviewer: {}", what);
  if (!advice.empty()) out += fmt::format(": {}", advice);
  if (!log_path.empty()) out += fmt::format(" (log: {})", log_path);
  // One line, whatever the reason's own text holds.
  for (auto &c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out + "\n";
}

void RunOutcome::failed(ExitStatus status, std::string_view what, std::string_view advice, const void *owner) {
  const std::string text = line(what, advice, LogManager::file_path());
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::function<void()> hook;
  {
    auto &s = outcome_state();
    std::lock_guard lock(s.mutex);
    // Dropped and appended again, so an owner that fails twice has one record and moves to the
    // newest place.
    s.drop(owner);
    s.failures.emplace_back(owner, status);
    hook = s.on_failure;
  }
  // Called with the lock released: the mutex is not recursive, and a hook that asks for status()
  // would otherwise block on it.
  if (hook) hook();
}

void RunOutcome::succeeded(const void *owner) {
  auto &s = outcome_state();
  std::lock_guard lock(s.mutex);
  s.drop(owner);
}

void RunOutcome::forget(const void *owner) {
  auto &s = outcome_state();
  std::lock_guard lock(s.mutex);
  s.drop(owner);
}

// The newest remaining failure decides. If A fails and then B, B's status is returned; once B
// succeeds it is A's again, and with both gone it is Success.
ExitStatus RunOutcome::status() {
  auto &s = outcome_state();
  std::lock_guard lock(s.mutex);
  return s.failures.empty() ? ExitStatus::Success : s.failures.back().second;
}

// An empty function switches the hook off, and ends_on_failure then returns false.
void RunOutcome::set_on_failure(std::function<void()> hook) {
  auto &s = outcome_state();
  std::lock_guard lock(s.mutex);
  s.on_failure = std::move(hook);
}

bool RunOutcome::ends_on_failure() {
  auto &s = outcome_state();
  std::lock_guard lock(s.mutex);
  return static_cast<bool>(s.on_failure);
}

std::string RunOutcome::help_text(const std::string &log_directory) {
  return fmt::format(
      "\nLog files:\n"
      "  Each run logs to its own file in {}\n"
      "  ($XDG_STATE_HOME when it is set, else ~/.local/state)\n"
      "  (viewer.log links to the newest; the last ten ended runs are kept).\n"
      "  A failure to connect also prints one line on standard error naming it.\n"
      "\nExit statuses:\n"
      "  0  success, or ended by a signal\n"
      "  1  bad options, or the program could not start\n"
      "  2  the connection failed (host not found, refused, timed out, TLS)\n"
      "  3  the server refused the sign-in\n"
      "  4  the address or connection file gives no connection\n"
      "  5  the session ended because the server or the network went away\n"
      "  6  the display went away (logged out, or the display server stopped):\n"
      "     the sessions were closed first\n"
      "  (2 to 5 when the program ends after that failure: --exit-on-failure, or\n"
      "  the last window closed while it showed the failure)\n",
      log_directory);
}

}  // namespace zul::viewer
