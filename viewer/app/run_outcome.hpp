// What the program's exit status says about its run, and the one line on
// standard error that a failure to connect prints, so that a person at a
// terminal and a script both learn what went wrong and where the log is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zul::viewer {

// The documented exit statuses (`--help` lists them).
enum class ExitStatus : int {
  Success = 0,
  // Bad options, or the program could not start.
  StartFailed = 1,
  // The server could not be reached or the connection failed on the way.
  ConnectionFailed = 2,
  // The server refused the sign-in.
  AuthenticationRefused = 3,
  // The address or connection file gives no connection.
  InvalidConnectionData = 4,
  // A session ended because the server or the network went away.
  SessionLost = 5,
  // The display went away (the desktop session ended, or the display
  // server stopped): the sessions were closed and the program ended.
  DisplayLost = 6,
};

class RunOutcome {
 public:
  // Prints "zulviewer: <what>: <advice> (log: <path>)" on standard error,
  // remembers the status for the end of the run and calls the failure hook.
  // `owner` is the window the failure shows in (nullptr: none of them).
  static void failed(ExitStatus status, std::string_view what, std::string_view advice,
                     const void *owner = nullptr);
  // The owner's session is up: its failure is over.
  static void succeeded(const void *owner = nullptr);
  // The owner's window closed while others stay open: a person who closed
  // the failure and went on with another session has dealt with it.
  static void forget(const void *owner);
  // The newest failure a window still shows (the last window's, once it
  // closed and ended the program), else Success: another window's session
  // coming up or closing does not clear it, nor does it bring back one
  // that was dealt with.
  static ExitStatus status();
  // Called after each failure (`--exit-on-failure` ends the program there).
  static void set_on_failure(std::function<void()> hook);
  // Whether a failure ends the program (a failure hook is set): a refusal
  // that would otherwise ask again (wrong credentials) is a failure then.
  static bool ends_on_failure();
  // The lines `--help` ends with: the log file and the exit statuses.
  static std::string help_text(const std::string &log_directory);
  // For tests: the line the next failure prints, without printing it.
  static std::string line(std::string_view what, std::string_view advice, std::string_view log_path);
};

}  // namespace zul::viewer
