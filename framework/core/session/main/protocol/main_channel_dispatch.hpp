// The main channel's dispatcher: what each server message of the session
// protocol does, decided from the message and what the channel tells it.
// It sees the channel only through DispatchHost, so the code that reads the
// server's messages builds with the core and protobuf-c alone: no stream,
// transport or channel base (its fuzz target links nothing else).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include <zul/log.hpp>
#include <zul/main.pb-c.h>
#include <zul/session/collaborator_info.hpp>
#include <zul/zul-types.h>
#include <zul/zul-values.h>

namespace zul::session::main_channel {

// The main channel's log target: ZUL_LOG_WARN(kMainChannelTarget, ...).
inline constexpr std::string_view kMainChannelTarget = "ZUL:main-channel";

class DispatchHost {
 public:
  virtual ~DispatchHost() = default;

  // What the dispatcher reads.
  virtual bool protocol_is_at_least(std::uint32_t major, std::uint32_t minor) = 0;
  virtual std::uint32_t connection_id() = 0;
  virtual std::uint32_t channel_id() = 0;
  virtual std::string remote_description() = 0;
  virtual std::int64_t now_us() = 0;
  virtual ZulFeatureSetting timezone_setting() = 0;
  virtual bool extensions_enabled() = 0;

  // State changes; each notifies its property.
  virtual void set_timezone_setting(ZulFeatureSetting setting) = 0;
  virtual void set_extensions_enabled(bool enabled) = 0;

  // Announcements for the listeners. The token and domain texts are the
  // server's, made valid UTF-8; the host refuses an empty token or an
  // unknown domain (logged) before anything is announced.
  virtual void channel_notified(ZulChannelName *channel, const std::string &token) = 0;
  virtual void resource_notified(const std::string &domain, const std::string &id, const std::string &token) = 0;
  virtual void rtt_sample(std::int64_t sent, std::int64_t received) = 0;
  // Null when the server gave no time or one that does not parse.
  virtual void idle_warning(GDateTime *when) = 0;
  // Null on success, else the text for the user.
  virtual void timezone_changed(const char *message) = 0;
  virtual void collaborators_updated(const std::string &local_user, bool local_owner,
                                     std::vector<CollaboratorInfo> list) = 0;

  // Actions.
  // Drops the running ping watchdog and starts a new one.
  virtual void restart_ping_watchdog() = 0;
  virtual void send(const Zul__Main__ClientMessage &message) = 0;
  // The server's close, with a reason the dispatcher knows.
  virtual void close(Zul__Main__ConnectionClose__ClosingReason reason) = 0;
  virtual void protocol_error(const std::string &text) = 0;
};

// One decoded server message, in arrival order.
void dispatch(DispatchHost &host, const Zul__Main__ServerMessage *message);

}  // namespace zul::session::main_channel
