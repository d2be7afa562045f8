// The logging front-end's plain targets: straight to the process logger.
// (The runtime's span targets go through its structured logging instead:
// libs/runtime/src/transport_log.cc.)
#include <zul/log.hpp>

#include <atomic>
#include <mutex>

namespace zul::log {

namespace {

// Starts below the most severe level, so the level test alone turns records away until
// plug_process_logger raises it.
std::atomic<int> g_max_level{0};
std::atomic<ProcessLogger *> g_logger{nullptr};
// Makes the check for an existing logger and the two stores one step, so of two racing plug calls
// just one wins. Readers never take it.
std::mutex g_plug_mutex;

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

int max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
  // Comes before the virtual call, so a record that is too verbose costs one relaxed load. With a
  // maximum of Info (3), Debug (4) stops here.
  if (static_cast<int>(level) > max_level()) return false;
  ProcessLogger *logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(const Record &record) noexcept {
  // Repeats the level test but not the logger's own filter; a caller that wants the filter applied
  // asks enabled first.
  if (static_cast<int>(record.level) > max_level()) return;
  if (ProcessLogger *logger = g_logger.load(std::memory_order_acquire)) logger->write(record);
}

void write(Level level, std::string_view target, std::string_view module_path, const char *file,
           std::uint32_t line, const std::string &message) noexcept {
  // A string_view built from a null pointer is undefined, hence the empty string. The record
  // borrows its text, which stays valid just for this call.
  write(Record{level, target, message, module_path, file != nullptr ? file : "", line});
}

void flush() noexcept {
  if (ProcessLogger *logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

bool plug_process_logger(ProcessLogger *logger, Level most_verbose) noexcept {
  std::lock_guard lock(g_plug_mutex);
  if (g_logger.load() != nullptr) return false;
  g_logger.store(logger, std::memory_order_release);
  g_max_level.store(static_cast<int>(most_verbose));
  return true;
}

}  // namespace zul::log
