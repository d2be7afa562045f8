// The running shim of one remote application and its child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/seamless/shim_bundle.hpp>

#include "wuk/runtime/result.h"

typedef struct _GSubprocess GSubprocess;

namespace zul::seamless {

// A child started with exactly the given environment and the given text on
// its standard input (then closed); output and errors are inherited.
// Reaped by GLib; never waited on blockingly.
class ShimChild {
 public:
  static wuk::Result<std::shared_ptr<ShimChild>, std::string> spawn(const std::string &program,
                                                                   const std::vector<std::string> &environment,
                                                                   const std::string &stdin_text);
  ~ShimChild();
  pid_t pid() const { return pid_; }
  // None while it runs; its exit status as text once it has ended.
  std::optional<std::string> try_wait();
  void kill();

 private:
  GSubprocess *process_ = nullptr;
  pid_t pid_ = 0;
};

struct ShimProcess {
  std::string app_key;
  std::vector<std::uint64_t> window_ids;
  std::string bundle_path;
  std::string app_name;
  ShimNames names;
  std::shared_ptr<ShimChild> child;
  std::optional<std::uint64_t> respawn_window_start;  // monotonic ms
  std::uint32_t respawn_count = 0;
  IconState icon;
};

struct ShimLaunch {
  std::string token;
  std::string bundle_path;
  ShimNames names;
  std::shared_ptr<ShimChild> child;
  IconWriteOutcome icon = IconWriteOutcome::NoIcon;
};

// The application name of a window: after the last " - " of the title, the
// whole title without one, else the key without a final ".exe".
std::string shim_app_name(const std::string &title, const std::string &app_key);

// The environment a shim starts with (the client's own is not inherited).
std::vector<std::string> shim_environment(const std::string &app_key, const std::string &display_name,
                                          std::uint64_t window_id);

}  // namespace zul::seamless
