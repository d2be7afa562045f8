// The redirection channel's C++ operations, used by the printer and battery
// components. Main-context thread only. Every send queues one message and
// returns at once; a send before the channel is connected is dropped with a
// warning (the components receive the channel only once it is connected).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zul/zul-channel-enums.h>
#include <zul/zul-redirection-channel.h>

namespace zul::features::redirection_channel {

// One battery reading as the battery component makes it; `state` has the
// wire's numbers (Unknown 0, Charging 1, Discharging 2, Full 3, NotPresent 4).
struct BatteryReading {
  std::uint32_t battery_percent = 0;
  std::uint32_t time_remaining_seconds = 0;
  std::uint32_t time_until_full_seconds = 0;
  std::int32_t state = 0;
  bool energy_saver_on = false;
};

ZulFeatureStatus printer_redirection_status(ZulRedirectionChannel *self);
ZulFeatureStatus battery_redirection_status(ZulRedirectionChannel *self);

void init_printer_request(ZulRedirectionChannel *self);
void uninit_printer_request(ZulRedirectionChannel *self);
void update_printer_configuration(ZulRedirectionChannel *self, const std::optional<std::string> &machine_name,
                                  const std::optional<std::string> &default_printer,
                                  const std::vector<std::string> &printer_names);
void retrieve_job_resource(ZulRedirectionChannel *self, const std::string &resource_id);
void send_battery_status_update(ZulRedirectionChannel *self, const BatteryReading &reading);

// Messages waiting in the outgoing queue (0 before connected).
std::size_t queue_length(ZulRedirectionChannel *self);

}  // namespace zul::features::redirection_channel
