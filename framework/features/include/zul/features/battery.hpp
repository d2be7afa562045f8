// The battery component's typed operations. Main-context thread only.
//
// Readings come from UPower's display device on the system bus (its
// percentage, state, times and the daemon's OnBattery) and the low-power
// mode from GPowerProfileMonitor: once when monitoring starts, 100 ms after
// a burst of changes, and every 300 s. A reading is sent only when it
// differs from the last one sent.
#pragma once

#include <cstdint>

#include <zul/zul-battery.h>
#include <zul/zul-redirection-channel.h>

namespace zul::features::battery_component {

ZulBattery *battery_new();
// Attaches the channel or detaches it (null); an attached channel's
// battery status starts and stops monitoring.
void set_redirection_channel(ZulBattery *self, ZulRedirectionChannel *channel);
void start_monitoring(ZulBattery *self);
void stop_monitoring(ZulBattery *self);
void check_and_send(ZulBattery *self);
bool monitoring(ZulBattery *self);

// Tests: the period of the periodic reading (300000 by default), taken at
// the next start of monitoring.
void set_period_ms_for_tests(ZulBattery *self, std::uint32_t period_ms);

}  // namespace zul::features::battery_component
