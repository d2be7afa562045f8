// The process logger: installed once, then every record of the process goes
// through it. A dispatch is a record filter plus outputs in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zul/log.hpp>

namespace zul::log {

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const Record &record) = 0;
  virtual void flush() {}
};

class Dispatch {
 public:
  using Filter = std::function<bool(Level, std::string_view)>;
  Dispatch(Level most_verbose, Filter filter) : most_verbose_(most_verbose), filter_(std::move(filter)) {}
  void add_output(std::unique_ptr<Output> output) { outputs_.push_back(std::move(output)); }

  bool enabled(Level level, std::string_view target) const {
    return level <= most_verbose_ && (!filter_ || filter_(level, target));
  }
  void log(const Record &record) {
    if (!enabled(record.level, record.target)) return;
    for (auto &output : outputs_) output->write(record);
  }
  void flush() {
    for (auto &output : outputs_) output->flush();
  }
  Level most_verbose() const noexcept { return most_verbose_; }

 private:
  Level most_verbose_;
  Filter filter_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

// Plugs the dispatch into the front-end as the process logger and sets the
// front-end's maximum level to its most verbose level. False (and `dispatch`
// dropped) when a logger is already plugged in.
bool install_logger(std::unique_ptr<Dispatch> dispatch);

// One file line: "<date> <time>,<us> [<pid>:<tid>] <LEVEL> <tag><target> - <message>"
// (without the trailing newline); a target's leading "ZUL:" is left out.
std::string format_file_line(std::int64_t unix_micros, long pid, long tid, Level level,
                             std::string_view tag, std::string_view target, std::string_view message);

// ESC "[1;<colour>m" + text + ESC "[0m", the colour by level.
std::string colorize(Level level, std::string_view text);

long current_thread_id() noexcept;
std::int64_t now_unix_micros() noexcept;

// Reports a failed output write on standard error.
void report_output_error(std::string_view what, std::string_view error);

}  // namespace zul::log
