// Logs fatal stops and uncaught exceptions (this code base's panics) before
// the process ends the usual way.
#include <pthread.h>

#include <exception>
#include <string>

#include <fmt/format.h>

#include <zul/log.hpp>

#include "util/fatal.h"

namespace zul::log {

namespace {

// The handler found by setup_panic_hook, called after logging so that its own behaviour is kept.
std::terminate_handler g_previous_terminate = nullptr;

std::string thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

void log_panic(std::string_view message, std::string_view file, std::uint32_t line) {
  const std::string text = fmt::format("thread '{}' panicked at '{}': {}:{}", thread_name(), message, file, line);
  write(Record{Level::Error, "panic", text, "zulcore::log", file, line});
  // The process is about to end, so the outputs are flushed now.
  flush();
}

void on_fatal(std::string_view message, const std::source_location &where) {
  log_panic(message, where.file_name(), where.line());
}

void on_terminate() {
  std::string message = "<non-text panic payload>";
  // Rethrowing is the way to get at the type of the pending exception. terminate can also be
  // called with none, for example when a joinable std::thread is destroyed; the placeholder text
  // then stays.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception &e) {
      message = e.what();
    } catch (...) {
    }
  }
  log_panic(message, "<unknown>", 0);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // A terminate handler must not return, so this covers a missing previous handler or one that
  // comes back.
  std::abort();
}

}  // namespace

void setup_panic_hook() {
  set_fatal_hook(on_fatal);
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a second call the previous handler is on_terminate itself; storing it would make
  // on_terminate call itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace zul::log
