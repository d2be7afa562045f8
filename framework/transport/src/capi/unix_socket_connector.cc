// WukUnixSocketConnector: settings for local socket connects, frozen into a
// transport connector by the first connect that runs.
#include <wuk/wuk-unix-socket-connector.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "capi/unix_socket_stream.hpp"
#include "wuk/local/connector.h"
#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"

namespace {

struct WukUnixSocketConnectorPrivate {
  std::optional<wuk::local::UnixSocketConnectorConfig> settings;
  // Filled by the first connect that runs, from the settings of that moment.
  std::shared_ptr<const wuk::local::UnixSocketConnector> connector;
};

}  // namespace

struct _WukUnixSocketConnector {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukUnixSocketConnector, wuk_unix_socket_connector, G_TYPE_OBJECT)

static WukUnixSocketConnectorPrivate *private_of(WukUnixSocketConnector *self) {
  return static_cast<WukUnixSocketConnectorPrivate *>(wuk_unix_socket_connector_get_instance_private(self));
}

static void wuk_unix_socket_connector_init(WukUnixSocketConnector *self) {
  wuk::capi::construct_private<WukUnixSocketConnectorPrivate>(private_of(self));
}

static void wuk_unix_socket_connector_finalize(GObject *object) {
  wuk::capi::destroy_private<WukUnixSocketConnectorPrivate>(private_of(WUK_UNIX_SOCKET_CONNECTOR(object)));
  G_OBJECT_CLASS(wuk_unix_socket_connector_parent_class)->finalize(object);
}

static void wuk_unix_socket_connector_class_init(WukUnixSocketConnectorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_unix_socket_connector_finalize;
}

namespace {

wuk::local::UnixSocketConnectorConfig &settings_of(WukUnixSocketConnector *self) {
  auto *p = private_of(self);
  if (!p->settings) zul::fatal("set at construction");
  return *p->settings;
}

std::chrono::nanoseconds nanoseconds_of_ms(guint64 ms) {
  constexpr auto max_ms = static_cast<guint64>(std::numeric_limits<std::int64_t>::max() / 1000000);
  if (ms > max_ms) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

extern "C" {

WukUnixSocketConnector *wuk_unix_socket_connector_new(const char *name, guint64 connect_timeout_ms) {
  WUK_REQUIRE(name);
  if (!g_utf8_validate(name, -1, nullptr)) {
    ZUL_LOG_ERROR(wuk::transport::log_target(), "The socket name is not UTF-8");
    return nullptr;
  }
  auto *self = WUK_UNIX_SOCKET_CONNECTOR(g_object_new(WUK_TYPE_UNIX_SOCKET_CONNECTOR, nullptr));
  auto config = wuk::local::UnixSocketConnectorConfig::with_name(wuk::net::UnixSocketName::parse(name));
  if (connect_timeout_ms != 0) config.connect_timeout = nanoseconds_of_ms(connect_timeout_ms);
  private_of(self)->settings.emplace(std::move(config));
  return self;
}

char *wuk_unix_socket_connector_name(WukUnixSocketConnector *connector) {
  WUK_REQUIRE(connector);
  return wuk::capi::c_string(settings_of(connector).name.to_string());
}

void wuk_unix_socket_connector_set_close_timeout_ms(WukUnixSocketConnector *connector, guint64 close_timeout_ms) {
  WUK_REQUIRE(connector);
  if (private_of(connector)->connector) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "The close timeout cannot change after the first connect");
    return;
  }
  settings_of(connector).set_close_timeout(wuk::wire::Duration::from_millis(close_timeout_ms));
}

void wuk_unix_socket_connector_set_carry_delivery_metadata(WukUnixSocketConnector *connector,
                                                           gboolean carry_delivery_metadata) {
  WUK_REQUIRE(connector);
  if (private_of(connector)->connector) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Carrying delivery metadata cannot change after the first connect");
    return;
  }
  settings_of(connector).delivery_metadata = carry_delivery_metadata != 0;
}

void wuk_unix_socket_connector_connect_async(WukUnixSocketConnector *connector, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(connector);
  using Connected = wuk::Result<std::unique_ptr<wuk::local::UnixSocketStream>, wuk::transport::OpenStreamError>;
  wuk::capi::spawn_local_task(
      connector, cancellable, callback, user_data,
      wuk::capi::make_operation(
          connector,
          [connector] {
            auto *p = private_of(connector);
            if (!p->connector)
              p->connector = std::make_shared<const wuk::local::UnixSocketConnector>(settings_of(connector));
            return p->connector->connect();
          },
          [](Connected r) {
            if (r.is_ok())
              return wuk::capi::TaskOutcome::object(wuk::capi::unix_socket_stream_from(std::move(r).value()));
            return wuk::capi::TaskOutcome::failure(
                wuk::transport::to_gerror(wuk::transport::ConnectorError(std::move(r).error())));
          }));
}

WukUnixSocketStream *wuk_unix_socket_connector_connect_finish(WukUnixSocketConnector *, GAsyncResult *result,
                                                              GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukUnixSocketStream *>(wuk::capi::finish_object(result, error));
}

}  // extern "C"
