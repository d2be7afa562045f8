// Shared between the connection object and the code that opens its
// channels; private to the session core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zul/session/connection.hpp>

namespace zul::session {

inline constexpr std::string_view kConnectionTarget = "ZUL:connection";

// A server announcement of a channel, kept until the channel opens.
class ChannelNotification {
 public:
  ChannelNotification(const ZulChannelName *name, std::uint32_t connection_id, std::string session_id,
                      std::string authentication_token)
      : name_(zul_channel_name_ref(const_cast<ZulChannelName *>(name))),
        connection_id_(connection_id),
        session_id_(std::move(session_id)),
        authentication_token_(std::move(authentication_token)) {}
  ChannelNotification(const ChannelNotification &other)
      : ChannelNotification(other.name_, other.connection_id_, other.session_id_, other.authentication_token_) {}
  ChannelNotification(ChannelNotification &&other) noexcept
      : name_(std::exchange(other.name_, nullptr)),
        connection_id_(other.connection_id_),
        session_id_(std::move(other.session_id_)),
        authentication_token_(std::move(other.authentication_token_)) {}
  ChannelNotification &operator=(ChannelNotification other) noexcept {
    std::swap(name_, other.name_);
    connection_id_ = other.connection_id_;
    session_id_ = std::move(other.session_id_);
    authentication_token_ = std::move(other.authentication_token_);
    return *this;
  }
  ~ChannelNotification() {
    if (name_ != nullptr) zul_channel_name_unref(name_);
  }

  ZulChannelName *name() const { return name_; }
  std::uint32_t connection_id() const { return connection_id_; }
  const std::string &session_id() const { return session_id_; }
  const std::string &authentication_token() const { return authentication_token_; }

 private:
  ZulChannelName *name_;
  std::uint32_t connection_id_;
  std::string session_id_;
  std::string authentication_token_;
};

struct ConnectionInternals {
  std::shared_ptr<StreamOpener> connector;
  ZulStats *stats;  // borrowed
  std::optional<std::string> extension_data;
  GCancellable *cancellable;  // borrowed
  std::uint32_t failure_retry_attempts;
  std::uint32_t block_retry_attempts;
};

ComponentHooks component_hooks();
ConnectionInternals connection_internals(ZulConnection *connection);
std::optional<CustomChannelDefinition> connection_custom_definition(ZulConnection *connection,
                                                                    const ZulChannelName *name);
void connection_defer_notification(ZulConnection *connection, ChannelNotification notification);
bool connection_has_pending_notification(ZulConnection *connection, const ZulChannelName *name);
void on_data_channel_disconnected(ZulConnection *connection, ZulChannel *channel, ZulDisconnectionReason reason);
// Enters an opened channel into the table; an open channel of the same name
// is closed first.
void add_data_channel(ZulConnection *connection, const ZulChannelName *name, ZulChannel *channel);
void emit_data_channel_connected(ZulConnection *connection, ZulChannel *channel);
// The connection's "channel-trouble" (see ChannelTrouble).
void emit_channel_trouble(ZulConnection *connection, const std::string &channel, ChannelTrouble trouble,
                          const std::string &detail);
// Starts opening the announced channel on the main context.
void spawn_open_channel(ZulConnection *connection, ChannelNotification notification);
// Flow-statistics records drained per channel per report for the server's
// "max-flow-stats".
std::size_t flow_stats_limit(std::uint32_t max_flow_stats);
// The main context the connection lives on (not referenced).
GMainContext *connection_context(ZulConnection *connection);
// The clock of the minimum round-trip bookkeeping (tests).
void set_round_trip_clock(ZulConnection *connection, std::int64_t (*clock)());

}  // namespace zul::session
