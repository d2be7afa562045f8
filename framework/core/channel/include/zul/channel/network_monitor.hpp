// The network monitor's operations for the client core (C++ callers). The
// monitor, its timer, its connectivity handler and its event task live on the
// thread whose thread-default main context was current at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <gio/gio.h>

#include <zul/zul-network-monitor.h>

namespace zul::channel::network_monitor {

enum class Event { PingReceived = 0, PingTimeout = 1, NetworkUnavailable = 2 };
std::string_view event_text(Event event) noexcept;      // "PingReceived", ...
std::string_view status_text(ZulNetworkStatus status) noexcept;  // "Online", ...

// An event the queue would not take.
struct Refusal {
  enum class Reason { Full, Closed };
  Event event;
  Reason reason;
};

// The repeating timers of the Online state. The default adds GLib timeout
// sources to the thread-default main context; tests fire them by hand.
class TimerDriver {
 public:
  virtual ~TimerDriver() = default;
  // Calls `tick` every `interval_ms` until removed; returns a non-zero id.
  virtual unsigned add_repeating(std::uint32_t interval_ms, std::function<void()> tick) = 0;
  virtual void remove(unsigned id) = 0;
};

struct Options {
  // The system's connectivity notifications ("network-changed"); none: GIO's
  // default network monitor. A reference is taken.
  GNetworkMonitor *connectivity = nullptr;
  std::shared_ptr<TimerDriver> timers;  // none: GLib timeout sources
};

// A monitor with "network-warning-timeout-ms" = timeout_ms.
ZulNetworkMonitor *with_timeout(std::uint32_t timeout_ms, Options options = {});
// A monitor with every property at its default.
ZulNetworkMonitor *create_default();

// Offers PingReceived to the event queue without waiting: none on success, or
// the refusal (the caller logs it).
std::optional<Refusal> ping_received(ZulNetworkMonitor *monitor);

ZulNetworkStatus status(ZulNetworkMonitor *monitor);
std::uint32_t network_warning_timeout_ms(ZulNetworkMonitor *monitor);

}  // namespace zul::channel::network_monitor
