// The reader monitor: while redirection is attached, one thread lists the
// local readers and waits in the service for a change (the PnP pseudo-reader
// included, so readers plugged in or removed end the wait too), and a task
// on the main context hands every new set of reader states to a callback.
// It restarts after a failure and retries every 5 s while no context can be
// established. Start, stop and the callback run on the main context.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/pcsc_api.hpp"
#include "protocol/smartcard_wire.hpp"

namespace zul::features::smartcard {

// Drops the states whose last event carries the ignore (0x1) or unknown
// (0x4) flag, then appends a fresh state for every listed name no state
// carries, in list order. Answers whether anything was removed or added.
bool reconcile_readers(std::vector<ReaderState> &states, const std::vector<std::string> &names);

struct SCardMonitorInner;

class SCardMonitor {
 public:
  using Callback = std::function<void(std::vector<ReaderState> &)>;
  // `main` is the context start, stop, the callback and the retries run on.
  SCardMonitor(std::shared_ptr<PcscApi> api, GMainContext *main);
  ~SCardMonitor();
  SCardMonitor(const SCardMonitor &) = delete;
  SCardMonitor &operator=(const SCardMonitor &) = delete;

  // (Re)starts with this callback.
  void start(Callback callback);
  // Ends the thread in every state it can be in, and returns once it has.
  void stop();

 private:
  std::shared_ptr<SCardMonitorInner> inner_;
};

}  // namespace zul::features::smartcard
