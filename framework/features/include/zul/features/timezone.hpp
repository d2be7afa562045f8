// The time-zone component's typed operations. Main-context thread only.
#pragma once

#include <zul/zul-main-channel.h>
#include <zul/zul-notification.h>
#include <zul/zul-timezone.h>

namespace zul::features::timezone_component {

// A new component with the defaults (allow true, enable false).
ZulTimezone *timezone_new();

// Attaches the main channel, or detaches it (null). Neither starts nor
// stops the check; the remembered name stays.
void set_main_channel(ZulTimezone *self, ZulMainChannel *main_channel);
void set_notification_store(ZulTimezone *self, ZulNotificationStore *store);
ZulNotificationStore *notification_store(ZulTimezone *self);  // borrowed

void set_enable_timezone_redirection(ZulTimezone *self, bool enable);
bool enable_timezone_redirection(ZulTimezone *self);
void set_allow_timezone_redirection(ZulTimezone *self, bool allow);
bool allow_timezone_redirection(ZulTimezone *self);
ZulFeatureSetting timezone_redirection_setting(ZulTimezone *self);

void update_check_timeout(ZulTimezone *self);
void ensure_check_timeout(ZulTimezone *self);
void remove_check_timeout(ZulTimezone *self);
void check_timezone_changed(ZulTimezone *self);
bool check_running(ZulTimezone *self);

}  // namespace zul::features::timezone_component
