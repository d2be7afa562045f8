// The file set-up's configuration (set once per process, behind a
// reader-writer lock). Readers and writers: the logging C interface and the
// metrics set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <zul/core/log-setup.hpp>

#include "log/filter.h"

namespace zul::log {

struct LogConfig {
  LogConfigSlots slots;
  LogFilter filter;
  std::string directory;
  std::string basename;
  std::string tag;  // "" or "[" + text + "]::"
  std::uint64_t max_size = 0;
  std::uint64_t max_rotations = 0;
  std::uint32_t rotation_suffix = 0;
  std::uint32_t access_mode = 0;
  std::uint32_t rotation_interval = 0;
  bool rotate_at_startup = false;
  bool console = false;
};

// Each runs `fn` under the read or the write lock; false while no
// configuration is recorded.
bool read_log_config(const std::function<void(const LogConfig &)> &fn);
bool write_log_config(const std::function<void(LogConfig &)> &fn);

}  // namespace zul::log
