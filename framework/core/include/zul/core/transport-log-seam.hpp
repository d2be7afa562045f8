// Seam between the framework's logging set-up and the transport's
// structured-log subscriber.
//
// Every logging set-up (file, callback or console) and
// zul_log_init_transport_logs() ask the transport to install, once per
// process, its subscriber that writes the transport's log events into GLib
// structured logging; those events then reach the framework's logger through
// its GLib bridges. The transport provides the real installer by calling
// set_transport_log_installer() before logging is set up (for example from a
// static initialiser of the framework library). Until one is provided a
// stand-in is used that only keeps the once-per-process rule.
#pragma once

#include <string>

namespace zul::log {

class TransportLogInstaller {
 public:
  virtual ~TransportLogInstaller() = default;

  // Installs the transport's process-wide subscriber, writing through the
  // buffered sink thread when `buffered` is true and directly otherwise.
  // Returns true on success (the caller has no use for the level handle, so
  // the installer releases it). When a subscriber is already installed it
  // returns false and puts the error's message into `error` (the transport's
  // text is "cannot install subscriber in global context another one already
  // set").
  virtual bool install(bool buffered, std::string &error) = 0;
};

// Makes `installer` the one used from now on; it must outlive every logging
// set-up (in practice: an object with static storage). nullptr restores the
// stand-in.
void set_transport_log_installer(TransportLogInstaller *installer) noexcept;

// What the logging set-up calls: the installed installer, or the stand-in.
bool init_transport_logging(bool buffered, std::string &error);

}  // namespace zul::log
