// WukUnixSocketAcceptorConfig and WukUnixSocketAcceptor: the settings of one
// local socket listener, consumed by the acceptor they create, and the
// acceptor that hands out the accepted streams.
#include <wuk/wuk-unix-socket-acceptor.h>

#include <memory>
#include <optional>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/errors.hpp"
#include "capi/unix_socket_stream.hpp"
#include "wuk/local/acceptor.h"
#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"

namespace {

constexpr std::string_view kConsumed = "config is always set at construction and consumed at most once";

struct WukUnixSocketAcceptorConfigPrivate {
  std::optional<wuk::local::UnixSocketAcceptorConfig> settings;
};

struct WukUnixSocketAcceptorPrivate {
  std::shared_ptr<const wuk::local::UnixSocketAcceptor> acceptor;
};

}  // namespace

struct _WukUnixSocketAcceptorConfig {
  GObject parent_instance;
};

struct _WukUnixSocketAcceptor {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukUnixSocketAcceptorConfig, wuk_unix_socket_acceptor_config, G_TYPE_OBJECT)
G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukUnixSocketAcceptor, wuk_unix_socket_acceptor, G_TYPE_OBJECT)

static WukUnixSocketAcceptorConfigPrivate *config_private(WukUnixSocketAcceptorConfig *self) {
  return static_cast<WukUnixSocketAcceptorConfigPrivate *>(wuk_unix_socket_acceptor_config_get_instance_private(self));
}

static WukUnixSocketAcceptorPrivate *acceptor_private(WukUnixSocketAcceptor *self) {
  return static_cast<WukUnixSocketAcceptorPrivate *>(wuk_unix_socket_acceptor_get_instance_private(self));
}

static void wuk_unix_socket_acceptor_config_init(WukUnixSocketAcceptorConfig *self) {
  wuk::capi::construct_private<WukUnixSocketAcceptorConfigPrivate>(config_private(self));
}

static void wuk_unix_socket_acceptor_config_finalize(GObject *object) {
  wuk::capi::destroy_private<WukUnixSocketAcceptorConfigPrivate>(
      config_private(WUK_UNIX_SOCKET_ACCEPTOR_CONFIG(object)));
  G_OBJECT_CLASS(wuk_unix_socket_acceptor_config_parent_class)->finalize(object);
}

static void wuk_unix_socket_acceptor_config_class_init(WukUnixSocketAcceptorConfigClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_unix_socket_acceptor_config_finalize;
}

static void wuk_unix_socket_acceptor_init(WukUnixSocketAcceptor *self) {
  wuk::capi::construct_private<WukUnixSocketAcceptorPrivate>(acceptor_private(self));
}

static void wuk_unix_socket_acceptor_finalize(GObject *object) {
  {
    // The accept worker belongs to the runtime: stop it inside it.
    auto g = wuk::rt::runtime().enter();
    wuk::capi::destroy_private<WukUnixSocketAcceptorPrivate>(acceptor_private(WUK_UNIX_SOCKET_ACCEPTOR(object)));
  }
  G_OBJECT_CLASS(wuk_unix_socket_acceptor_parent_class)->finalize(object);
}

static void wuk_unix_socket_acceptor_class_init(WukUnixSocketAcceptorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_unix_socket_acceptor_finalize;
}

namespace {

wuk::local::UnixSocketAcceptorConfig &settings_of(WukUnixSocketAcceptorConfig *config) {
  auto *p = config_private(config);
  if (!p->settings) zul::fatal(kConsumed);
  return *p->settings;
}

const wuk::local::UnixSocketAcceptor &acceptor_of(WukUnixSocketAcceptor *acceptor) {
  auto *p = acceptor_private(acceptor);
  if (!p->acceptor) zul::fatal("set at construction");
  return *p->acceptor;
}

}  // namespace

extern "C" {

WukUnixSocketAcceptorConfig *wuk_unix_socket_acceptor_config_new(const char *name) {
  WUK_REQUIRE(name);
  if (!g_utf8_validate(name, -1, nullptr)) {
    ZUL_LOG_ERROR(wuk::transport::log_target(), "The socket name is not UTF-8");
    return nullptr;
  }
  auto *self = WUK_UNIX_SOCKET_ACCEPTOR_CONFIG(g_object_new(WUK_TYPE_UNIX_SOCKET_ACCEPTOR_CONFIG, nullptr));
  config_private(self)->settings.emplace(
      wuk::local::UnixSocketAcceptorConfig::with_name(wuk::net::UnixSocketName::parse(name)));
  return self;
}

void wuk_unix_socket_acceptor_config_set_socket_mode(WukUnixSocketAcceptorConfig *config, gint socket_mode) {
  WUK_REQUIRE(config);
  auto &s = settings_of(config);
  if (socket_mode >= 0)
    s.socket_mode = static_cast<std::uint32_t>(socket_mode);
  else
    s.socket_mode.reset();
}

void wuk_unix_socket_acceptor_config_set_unlink_stale(WukUnixSocketAcceptorConfig *config, gboolean unlink_stale) {
  WUK_REQUIRE(config);
  settings_of(config).unlink_stale = unlink_stale != 0;
}

void wuk_unix_socket_acceptor_config_set_close_timeout_ms(WukUnixSocketAcceptorConfig *config,
                                                          guint64 close_timeout_ms) {
  WUK_REQUIRE(config);
  settings_of(config).set_close_timeout(wuk::wire::Duration::from_millis(close_timeout_ms));
}

void wuk_unix_socket_acceptor_config_set_carry_delivery_metadata(WukUnixSocketAcceptorConfig *config,
                                                                 gboolean carry_delivery_metadata) {
  WUK_REQUIRE(config);
  settings_of(config).delivery_metadata = carry_delivery_metadata != 0;
}

void wuk_unix_socket_acceptor_new_async(WukUnixSocketAcceptorConfig *config, GCancellable *cancellable,
                                        GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(config);
  using Created = wuk::Result<std::unique_ptr<wuk::local::UnixSocketAcceptor>, wuk::net::IoError>;
  // The task owns the caller's reference until it first runs; the settings
  // are taken then, so setters called in between still count.
  auto owned = wuk::capi::GObjectPtr<WukUnixSocketAcceptorConfig>(config);
  wuk::capi::spawn_local_task(
      nullptr, cancellable, callback, user_data,
      wuk::capi::make_operation(
          nullptr,
          [owned = std::move(owned)]() mutable {
            auto *p = config_private(owned.get());
            if (!p->settings) zul::fatal(kConsumed);
            wuk::local::UnixSocketAcceptorConfig settings = std::move(*p->settings);
            p->settings.reset();
            owned.reset();
            return wuk::local::UnixSocketAcceptor::create(std::move(settings));
          },
          [](Created r) {
            if (r.is_err()) return wuk::capi::TaskOutcome::failure(wuk::capi::map_bind_to_glib(r.error()));
            auto *self = WUK_UNIX_SOCKET_ACCEPTOR(g_object_new(WUK_TYPE_UNIX_SOCKET_ACCEPTOR, nullptr));
            acceptor_private(self)->acceptor = std::shared_ptr<const wuk::local::UnixSocketAcceptor>(std::move(r).value());
            return wuk::capi::TaskOutcome::object(self);
          }));
}

WukUnixSocketAcceptor *wuk_unix_socket_acceptor_new_finish(GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukUnixSocketAcceptor *>(wuk::capi::finish_object(result, error));
}

void wuk_unix_socket_acceptor_accept_async(WukUnixSocketAcceptor *acceptor, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(acceptor);
  wuk::capi::spawn_local_task(
      acceptor, cancellable, callback, user_data,
      wuk::capi::make_operation(
          acceptor, [acceptor] { return acceptor_of(acceptor).accept(); },
          [](std::unique_ptr<wuk::local::UnixSocketStream> stream) {
            return wuk::capi::TaskOutcome::object(wuk::capi::unix_socket_stream_from(std::move(stream)));
          }));
}

WukUnixSocketStream *wuk_unix_socket_acceptor_accept_finish(WukUnixSocketAcceptor *, GAsyncResult *result,
                                                            GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukUnixSocketStream *>(wuk::capi::finish_object(result, error));
}

char *wuk_unix_socket_acceptor_local_name(WukUnixSocketAcceptor *acceptor) {
  WUK_REQUIRE(acceptor);
  return wuk::capi::c_string(acceptor_of(acceptor).local_name().to_string());
}

}  // extern "C"
