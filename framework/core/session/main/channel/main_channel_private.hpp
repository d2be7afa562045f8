// What the main channel's source files share: the instance state and the
// helpers the dispatcher uses.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/channel/message_stream.hpp>
#include <zul/main.pb-c.h>
#include <zul/session/main_channel.hpp>

#include "protocol/main_channel_dispatch.hpp"

namespace zul::session::main_channel {

struct MainChannelPrivate {
  std::optional<std::string> server_extension_data;
  std::optional<std::string> metadata;
  std::unique_ptr<PendingTimer> ping_watchdog;
  ZulSoftwareInfo *client_info = nullptr;
  ZulSoftwareInfo *server_info = nullptr;
  ZulProtocolVersion *version = nullptr;
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  std::uint32_t connection_id = 0;
  ZulFeatureSetting timezone_setting = ZUL_FEATURE_SETTING_ALWAYS_OFF;
  std::uint32_t max_flow_stats = 0;
  bool extensions_enabled = false;
  Environment env;
};

enum Signal {
  SIGNAL_RTT_SAMPLE,
  SIGNAL_CHANNEL_NOTIFIED,
  SIGNAL_RESOURCE_NOTIFIED,
  SIGNAL_IDLE_WARNING_NOTIFICATION,
  SIGNAL_TIMEZONE_CHANGED,
  SIGNAL_COLLABORATORS_UPDATED,
  N_SIGNALS
};

enum class Property { TimezoneRedirectionSetting, ExtensionsEnabled, ServerExtensionData };

MainChannelPrivate *priv(ZulMainChannel *self);
std::string remote_description(ZulMainChannel *self);
std::int64_t now_us(ZulMainChannel *self);
TimerSource &timers(ZulMainChannel *self);
// The signal is taken as an int: va_start after a parameter of enum type
// (which default argument promotion may widen) is undefined.
void emit(ZulMainChannel *self, int signal, ...);
void notify(ZulMainChannel *self, Property property);

// Starts the reader, the writer and the receive loop (after a confirm).
void start_message_processing(ZulMainChannel *self);
// Queues one client message; a refusal ends the channel through its
// stream-error handling.
void enqueue(ZulMainChannel *self, const Zul__Main__ClientMessage &message);
// One decoded server message, in arrival order.
void on_message(ZulMainChannel *self, const Zul__Main__ServerMessage *message);

}  // namespace zul::session::main_channel
