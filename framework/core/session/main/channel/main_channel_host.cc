// The main channel as the dispatcher's host: what the dispatcher decides
// becomes the channel's state, signals, messages and closes here.
#include "channel/main_channel_private.hpp"

#include <zul/session/resource.hpp>

#include <utility>

namespace zul::session::main_channel {

namespace {

ZulDisconnectionReason disconnection_reason(Zul__Main__ConnectionClose__ClosingReason reason) {
  switch (reason) {
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__NO_ERROR: return ZUL_DISCONNECTION_REASON_NORMAL;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__INTERNAL_SERVER_ERROR:
      return ZUL_DISCONNECTION_REASON_INTERNAL_SERVER_ERROR;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__PROTOCOL_ERROR: return ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_DENIED:
      return ZUL_DISCONNECTION_REASON_AUTHORIZATION_DENIED;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_REVOKED:
      return ZUL_DISCONNECTION_REASON_AUTHORIZATION_REVOKED;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__ACCESS_REJECTED: return ZUL_DISCONNECTION_REASON_ACCESS_REJECTED;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__IDLE_TIMEOUT_EXPIRED:
      return ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EVICTED:
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EXTERNAL_PROTOCOL_CONNECTION_EVICTED:
      return ZUL_DISCONNECTION_REASON_EVICTED;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_OWNER:
      return ZUL_DISCONNECTION_REASON_DISCONNECT_BY_OWNER;
    case ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_USER:
      return ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER;
    default: return ZUL_DISCONNECTION_REASON_GENERIC_ERROR;
  }
}

class ChannelHost final : public DispatchHost {
 public:
  explicit ChannelHost(ZulMainChannel *self) : self_(self) {}

  bool protocol_is_at_least(std::uint32_t major, std::uint32_t minor) override {
    return main_channel::protocol_is_at_least(self_, major, minor);
  }
  std::uint32_t connection_id() override { return priv(self_)->connection_id; }
  std::uint32_t channel_id() override { return zul_channel_get_id(ZUL_CHANNEL(self_)); }
  std::string remote_description() override { return main_channel::remote_description(self_); }
  std::int64_t now_us() override { return main_channel::now_us(self_); }
  ZulFeatureSetting timezone_setting() override { return priv(self_)->timezone_setting; }
  bool extensions_enabled() override { return priv(self_)->extensions_enabled; }

  void set_timezone_setting(ZulFeatureSetting setting) override {
    priv(self_)->timezone_setting = setting;
    notify(self_, Property::TimezoneRedirectionSetting);
  }
  void set_extensions_enabled(bool enabled) override {
    priv(self_)->extensions_enabled = enabled;
    notify(self_, Property::ExtensionsEnabled);
  }

  void channel_notified(ZulChannelName *channel, const std::string &token_text) override {
    ZulAuthToken *token = zul_auth_token_new(token_text.c_str(), nullptr);
    if (token == nullptr) {
      ZUL_LOG_WARN(kMainChannelTarget, "Invalid token. Ignoring channel notification for {}",
             zul_channel_name_get_representation(channel));
      return;
    }
    emit(self_, SIGNAL_CHANNEL_NOTIFIED, channel, token);
    zul_auth_token_free(token);
  }

  void resource_notified(const std::string &domain_text, const std::string &id,
                         const std::string &token_text) override {
    auto domain = resource_domain_from_str(domain_text);
    if (domain.is_err()) {
      ZUL_LOG_WARN(kMainChannelTarget, "Invalid domain. Ignoring resource notification for {}", domain_text);
      return;
    }
    ZulAuthToken *token = zul_auth_token_new(token_text.c_str(), nullptr);
    if (token == nullptr) {
      ZUL_LOG_WARN(kMainChannelTarget, "Invalid token. Ignoring resource notification for {}:{}", domain_text, id);
      return;
    }
    ZulResource *resource = zul_resource_new(to_c(domain.value()), id.c_str());
    emit(self_, SIGNAL_RESOURCE_NOTIFIED, resource, token);
    zul_resource_free(resource);
    zul_auth_token_free(token);
  }

  void rtt_sample(std::int64_t sent, std::int64_t received) override {
    emit(self_, SIGNAL_RTT_SAMPLE, static_cast<gint64>(sent), static_cast<gint64>(received));
  }
  void idle_warning(GDateTime *when) override { emit(self_, SIGNAL_IDLE_WARNING_NOTIFICATION, when); }
  void timezone_changed(const char *message) override { emit(self_, SIGNAL_TIMEZONE_CHANGED, message); }
  void collaborators_updated(const std::string &local_user, bool local_owner,
                             std::vector<CollaboratorInfo> list) override {
    ZulCollaboratorInfoList *boxed = new_collaborator_info_list(std::move(list));
    emit(self_, SIGNAL_COLLABORATORS_UPDATED, local_user.c_str(), static_cast<gboolean>(local_owner), boxed);
    zul_collaborator_info_list_free(boxed);
  }

  void restart_ping_watchdog() override {
    MainChannelPrivate *p = priv(self_);
    // The previous watchdog's wait is dropped: it never fires.
    p->ping_watchdog.reset();
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *ref) {
      g_weak_ref_clear(ref);
      delete ref;
    });
    g_weak_ref_init(weak.get(), self_);
    p->ping_watchdog = timers(self_).start(kPingWatchdogMs, [weak] {
      gpointer channel = g_weak_ref_get(weak.get());
      if (channel == nullptr) return;
      zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
      g_object_unref(channel);
    });
  }
  void send(const Zul__Main__ClientMessage &message) override { enqueue(self_, message); }
  void close(Zul__Main__ConnectionClose__ClosingReason reason) override {
    zul_channel_close(ZUL_CHANNEL(self_), disconnection_reason(reason));
  }
  void protocol_error(const std::string &text) override {
    zul_channel_handle_protocol_error(ZUL_CHANNEL(self_), "%s", text.c_str());
  }

 private:
  ZulMainChannel *self_;
};

}  // namespace

void on_message(ZulMainChannel *self, const Zul__Main__ServerMessage *message) {
  ChannelHost host(self);
  dispatch(host, message);
}

}  // namespace zul::session::main_channel
