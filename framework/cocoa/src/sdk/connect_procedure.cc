// The connect and probe procedures on the SDK thread: transport choice (a
// QUIC probe when asked), the core client built from ConnectData, the
// connect itself, and the SDK connection on success.
//
// GCC 12 reports the runtime's optional poll results as maybe uninitialised
// once they are inlined into the coroutines below; they are always
// constructed before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "sdk/sdk_private.hpp"

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/cocoa/enums.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/log.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/client.hpp>
#include <zul/session/probe.hpp>
#include <zul/zul-display.h>
#include <zul/zul-render-config.h>

namespace zul::cocoa {


namespace {
constexpr const char *kProcedureTarget = "ZUL:zul";

// Sets a property only when the object exists and its class has one of that name, so an absent
// component or property is passed over without a GLib warning. The value goes through C varargs
// unconverted, so T must already match the property's type; that is why callers wrap booleans in
// gboolean.
template <class T>
void procedure_set_if_present(GObject *object, const char *name, T value) {
  if (object == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) == nullptr) return;
  g_object_set(object, name, value, nullptr);
}

// The caller owns the returned error. It stands both for a cancel seen before the connect started
// and for a connect whose callback went away without reporting.
GError *procedure_cancelled_error() {
  return zul::session::new_connection_error(zul::session::ConnectionError::OperationCancelled, "Connect cancelled");
}

// No path means no store at all. A path that does not exist yet is not a folder, so it is taken as
// the file's own name and passed on unchanged.
std::optional<zul::session::CertificateStore> procedure_open_store(const std::optional<std::string> &path) {
  if (!path) return std::nullopt;
  std::string file = *path;
  // A folder holds the store's file; any other path is the file itself.
  if (g_file_test(file.c_str(), G_FILE_TEST_IS_DIR)) file = (std::string(file) + "/known_hosts.json");
  return zul::session::CertificateStore::open(std::move(file));
}

}  // namespace

// Takes over the caller's reference: the error is freed with the last copy of the ConnectError, so
// the caller must not free it. The raw pointer stays readable while a copy lives.
ConnectError ConnectError::from_gerror(GError *adopted) {
  ConnectError e;
  e.error = std::shared_ptr<GError>(adopted, &g_error_free);
  return e;
}

// A missing error or message becomes an empty text. The certificate entries go in only when a
// certificate was captured, and a port of 0 counts as unknown and is left out.
ObjcError connect_error_to_objc(const ConnectError &e) {
  const GError *error = e.error.get();
  ObjcError out = ObjcError::from_code_and_message(connection_error_code(error),
                                                   error != nullptr && error->message ? error->message : "");
  if (e.certificate_der) {
    out.user_info.emplace(std::string(kDerKey), *e.certificate_der);
    out.user_info.emplace(std::string(kFlagsKey), e.verification_flags);
    if (e.certificate_port != 0)
      out.user_info.emplace(std::string(kCertificatePortKey), std::uint32_t{e.certificate_port});
  }
  return out;
}

// The client of a connect, configured; not yet connected.
ZulClient *build_client(const ConnectData &data, std::uint16_t port, bool quic) {
  zul::session::ClientSettings s;
  s.name = "ZUL";
  s.host = data.host;
  // The port actually connected to, which is the QUIC port when quic is set; web_port below keeps
  // its own value in either case.
  s.port = port;
  s.web_port = data.web_port;
  s.transport_type = quic ? ZUL_TRANSPORT_TYPE_QUIC : ZUL_TRANSPORT_TYPE_WEBSOCKET;
  s.proxy = data.proxy;
  s.web_url_path = data.web_url_path;
  s.fwx_alpn_versions = data.alpn_versions;
  s.certificate_store = procedure_open_store(data.certificate_store_path);
  s.connection_failure_retry_attempts = data.connection_failure_retry_attempts;
  s.connection_block_retry_attempts = data.connection_block_retry_attempts;
  s.network_warning_timeout_ms = data.network_warning_timeout_ms;
  s.download_folder = data.download_folder;
  ZulClient *client = zul::session::client_new(s);

  using zul::session::ClientComponent;
  // A component may come back null. The property helper accepts that, and the display block tests
  // for it before using the object.
  auto comp = [client](ClientComponent c) { return zul::session::client::component(client, c); };
  GObject *audio = comp(ClientComponent::Audio);
  procedure_set_if_present(audio, "buffer-time", data.audio_buffer_time);
  procedure_set_if_present(audio, "avsync-buffer-time", data.audio_buffer_time_avsync);
  procedure_set_if_present(audio, "frame-length", data.audio_frame_length);
  procedure_set_if_present(audio, "playback-channels", data.audio_playback_channels);
  procedure_set_if_present(comp(ClientComponent::Webcam), "target-bitrate", data.webcam_target_bitrate);

  if (GObject *d = comp(ClientComponent::Display)) {
    ZulDisplay *display = ZUL_DISPLAY(d);
    g_object_set(d, "renderer-type", ZUL_RENDERER_TYPE_HARDWARE, "enable-hardware-decoder",
                 gboolean(data.enable_hardware_decoder), nullptr);
    zul::display::component::request_configuration(display, data.enable_high_color_accuracy);
    // Only the smooth range is set on the display here; the sharp range reaches the session later,
    // through Connection::create.
    ZulDisplayQuality quality{0, data.quality_ranges.smooth.first, data.quality_ranges.smooth.second};
    g_object_set(d, "quality", &quality, "debug-layer", guint(data.debug_layer_fadeout), "adaptive-resolution", FALSE,
                 "enable-qu", gboolean(data.enable_qu), nullptr);
    if (data.enabled_codecs) {
      // The pointer array borrows the text of these strings, so they must stay alive and unchanged
      // until g_object_set returns. The array needs its closing null. Without a codec setting the
      // display's own value is left alone.
      std::vector<std::string> codecs = split_enabled_codecs(*data.enabled_codecs);
      std::vector<const char *> strv;
      for (const auto &c : codecs) strv.push_back(c.c_str());
      strv.push_back(nullptr);
      g_object_set(d, "enabled-codecs", strv.data(), nullptr);
    }
    // 0 leaves the property untouched, 2 picks yuv_rec709, and any other value picks yuv_rec601.
    if (data.lossless_colorspace != 0)
      g_object_set(d, "lossless-colorspace", data.lossless_colorspace == 2 ? "yuv_rec709" : "yuv_rec601", nullptr);
    if (!data.enable_pixel_format_selection) g_object_set(d, "renderer-exclude-caps", guint(2), nullptr);
    g_object_set(d, "enable-datagrams", gboolean(data.enable_datagrams_display), nullptr);
    // Smooth playback: a buffer of its own length when one is set (fixed),
    // else the provider's adaptive buffer. The display keeps the setting
    // until its frame provider exists and applies it then.
    if (data.smooth_playback) {
      // The pair is a fixed flag and a length in microseconds: 50 ms gives {1, 50000}, and 0 ms
      // gives {0, 0}, the adaptive buffer. The product is formed in 64 bits and then capped, so
      // 5,000,000 ms becomes 4,294,967,295 instead of wrapping round.
      const bool fixed = data.smooth_playback_buffer_ms > 0;
      const std::uint64_t buffer_us = fixed ? std::uint64_t{data.smooth_playback_buffer_ms} * 1000 : 0;
      zul::display::component::set_smooth_playback(
          display, std::pair<std::uint32_t, std::uint32_t>{
                       fixed ? 1u : 0u, static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer_us, UINT32_MAX))});
    }
    zul::display::component::set_seamless_enabled(display, data.seamless_windows);
  }
  procedure_set_if_present(comp(ClientComponent::Printer), "enable-printer-redirection",
                           gboolean(data.enable_printer_redirection));
  procedure_set_if_present(audio, "enable-datagrams", gboolean(data.enable_datagrams_audio));
  procedure_set_if_present(comp(ClientComponent::Timezone), "enable-timezone-redirection",
                           gboolean(data.enable_timezone_redirection));
  zul::session::client::set_clipboard_sync_mode(client, static_cast<ZulClipboardSyncMode>(data.clipboard_sync_mode));
  zul::session::client::set_extensions_load_policy(
      client, static_cast<ZulExtensionsManagerLoadPolicy>(data.extensions_load_policy));
  // The reference passes to the caller, which must unref the client on each way out.
  return client;
}

// Turns the callback-based probe into an awaitable one. The parameters are taken by value so that
// they live in the coroutine frame across the suspension. An empty result means that nothing was
// reported reachable.
wuk::rt::Task<std::vector<ProbeData>> probe_procedure(std::vector<ProbeData> endpoints,
                                                      std::chrono::nanoseconds timeout) {
  std::vector<ZulProbeEndpoint *> list;
  for (const auto &p : endpoints)
    list.push_back(zul_probe_endpoint_new(p.target_host.c_str(), static_cast<ZulTransportType>(p.transport_type)));
  auto [tx, rx] = wuk::rt::oneshot<std::vector<ZulProbeEndpoint *>>();
  // The shared pointer keeps the callback copyable, whatever the sender itself allows.
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  GMainContext *ctx = g_main_context_ref_thread_default();
  zul::session::probe_endpoints(ctx, list, timeout, [sender](std::vector<ZulProbeEndpoint *> reachable) {
    // A value handed back by send had no receiver to take it, so the references in the list are
    // released here instead of leaking.
    if (auto back = sender->send(std::move(reachable)))
      for (auto *e : *back) g_object_unref(e);
  });
  g_main_context_unref(ctx);
  // These are the references made above, dropped before the result arrives; the probe has to hold
  // its own for as long as it uses the endpoints.
  for (auto *e : list) g_object_unref(e);
  // Empty when the sender was destroyed without sending. The caller then sees an empty list, the
  // same as when no endpoint answered.
  std::optional<std::vector<ZulProbeEndpoint *>> reachable = co_await std::move(rx);
  std::vector<ProbeData> out;
  if (reachable) {
    for (ZulProbeEndpoint *e : *reachable) {
      // The host is copied out before the unref below, which may free the endpoint that owns the
      // text.
      out.push_back(ProbeData{zul_probe_endpoint_get_target_host(e),
                              static_cast<std::int32_t>(zul_probe_endpoint_get_transport_type(e))});
      g_object_unref(e);
    }
  }
  co_return out;
}

// Each co_return is preceded by finish_cancel_state, so the canceller never keeps a client or a
// stale flag from a finished attempt. Keep that when adding an exit.
wuk::rt::Task<ConnectResult> connect_procedure(ConnectData data, DisconnectCallback on_disconnect,
                                               std::shared_ptr<ConnectCanceller> canceller) {
  // Clearing the flag lets the same canceller serve a later connect. The lock is needed because
  // the canceller is shared with whoever cancels.
  auto finish_cancel_state = [canceller] {
    std::lock_guard lock(canceller->lock);
    if (canceller->client != nullptr) g_object_unref(std::exchange(canceller->client, nullptr));
    canceller->cancelled = false;
  };
  // Checked before any probe or client exists, so there is nothing else to undo. A token of
  // exactly the maximum length is accepted.
  if (data.auth_token.size() > zul::session::kMaxAuthTokenLength) {
    finish_cancel_state();
    co_return wuk::err(ConnectError::from_gerror(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Invalid auth token, too long")));
  }
  ZUL_LOG_INFO(kProcedureTarget, "Connect requested for {}, session id {}", data.host, data.session_id);
  // WebSocket on the web port unless the switch changes both values together. With web port 443
  // and QUIC port 8443, selection 0 ends at 8443 over QUIC if the probe answers and at 443
  // otherwise; 1 stays at 443, and 2 takes 8443 without probing.
  std::uint16_t port = data.web_port;
  bool quic = false;
  switch (data.transport_selection) {
    case 0:
      if (data.enable_quic_probe) {
        ZUL_LOG_INFO(kProcedureTarget, "Probing if server {}:{} is reachable with QUIC...", data.host, data.quic_port);
        auto probe = probe_procedure({ProbeData{data.host + ":" + std::to_string(data.quic_port), 1}},
                                     std::chrono::seconds(1));
        std::vector<ProbeData> reachable = co_await std::move(probe);
        if (!reachable.empty()) {
          ZUL_LOG_INFO(kProcedureTarget, "Server is reachable through QUIC, connecting with QUIC");
          port = data.quic_port;
          quic = true;
        } else {
          ZUL_LOG_INFO(kProcedureTarget, "Probe failed. Falling back to WebSocket");
        }
      } else {
        ZUL_LOG_INFO(kProcedureTarget, "QUIC probe disabled, using WebSocket");
      }
      break;
    case 1: break;
    case 2:
      port = data.quic_port;
      quic = true;
      break;
    default:
      finish_cancel_state();
      co_return wuk::err(
          ConnectError::from_gerror(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Unknown transport type")));
  }
  ZulClient *client = build_client(data, port, quic);

  std::vector<ChannelNameRef> names;
  CustomChannelDispatcher dispatcher;
  if (!data.custom_channels.empty()) {
    // The names are copied before the channels are moved away on the next line; they are needed
    // again for registration after the connect.
    for (const auto &c : data.custom_channels) names.push_back(c.name);
    auto channels = std::make_shared<std::vector<CustomChannel>>(std::move(data.custom_channels));
    // The closure shares ownership of the channels, so their handlers live as long as any copy of
    // the dispatcher. With no custom channels the dispatcher stays null.
    dispatcher = std::make_shared<std::function<void(const ZulChannelName *, const CustomChannelEvent &)>>(
        [channels](const ZulChannelName *name, const CustomChannelEvent &event) {
          for (auto &c : *channels) {
            // The pointer test is the quick path, the name comparison the fallback. The first
            // match takes the event, so a second channel of an equal name gets none; an event
            // matching no channel is dropped.
            if (c.name.get() != name && !zul_channel_name_equal(c.name.get(), name)) continue;
            switch (event.kind) {
              case CustomChannelEventKind::Connected:
                if (c.on_connected) c.on_connected();
                break;
              // Unlike the other two handlers, this one is called untested, so each channel must
              // supply it.
              case CustomChannelEventKind::Message: c.on_message(event.data); break;
              case CustomChannelEventKind::Disconnected:
                if (c.on_disconnected) c.on_disconnected();
                break;
            }
            return;
          }
        });
  }
  // A nil dictionary sends no metadata; an empty one sends empty metadata.
  std::optional<zul::session::ConnectionMetadata> metadata;
  if (data.metadata) {
    metadata.emplace();
    for (const auto &[key, value] : *data.metadata) metadata->insert(key, value);
  }

  bool cancelled_early = false;
  {
    // Reading the flag and publishing the client under one lock leaves no gap: a cancel during the
    // probe is seen in the flag, and a later one finds the client. The canceller gets its own
    // reference.
    std::lock_guard lock(canceller->lock);
    cancelled_early = canceller->cancelled;
    canceller->client = ZUL_CLIENT(g_object_ref(client));
  }
  GError *failure = nullptr;
  if (cancelled_early) {
    failure = procedure_cancelled_error();
  } else {
    // The result has three states: no value if the callback was dropped, a null pointer for
    // success, or an error that this coroutine now owns.
    auto [tx, rx] = wuk::rt::oneshot<GError *>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    zul::session::client::connect(client, data.extension_data,
                                  zul::session::ConnectTarget{data.session_id, data.auth_token}, std::move(metadata),
                                  [sender](GError *error) {
                                    // An error that could not be delivered is freed here; a null
                                    // one means success and needs no freeing.
                                    if (auto back = sender->send(error); back && *back) g_error_free(*back);
                                  });
    std::optional<GError *> outcome = co_await std::move(rx);
    failure = outcome ? *outcome : procedure_cancelled_error();
  }
  // Only the canceller's reference goes; the coroutine's own keeps the client alive for the status
  // query and the Connection below.
  finish_cancel_state();
  if (failure != nullptr) {
    // A disconnect during the connect: the session core reports the
    // cancellation in the GIO domain; the viewer sees the cancelled code.
    if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      GError *mapped = zul::session::new_connection_error(zul::session::ConnectionError::OperationCancelled,
                                                          failure->message);
      g_error_free(failure);
      failure = mapped;
    }
    ConnectError e = ConnectError::from_gerror(failure);
    // The pointer is still valid, since e now owns the error.
    if (g_error_matches(failure, ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR)) {
      auto https = zul::session::client::https_status(client);
      if (https.certificate) {
        auto der = https.certificate->transport_certificate().der();
        // Copied so that the bytes outlive the client, whose reference is dropped below. The
        // status must likewise be read before that unref.
        e.certificate_der = wuk::Bytes::copy_from(der.data(), der.size());
        e.verification_flags = https.flags.bits();
        e.certificate_port = port;
      }
    }
    g_object_unref(client);
    co_return wuk::err(std::move(e));
  }
  const auto &q = data.quality_ranges;
  // The dispatcher is handed over before the channels are registered below, so it is in place for
  // their first events. The four numbers are the smooth range, then the sharp one.
  Connection connection =
      Connection::create(client, std::move(on_disconnect), dispatcher, {q.smooth.first, q.smooth.second, q.sharp.first, q.sharp.second});
  for (const auto &name : names) {
    // A channel that cannot be registered is logged and skipped; the connect still succeeds.
    if (auto registered = zul::session::client::register_custom_channel(client, name.get()); registered.is_err()) {
      ZUL_LOG_WARN(kProcedureTarget, "Failed to register custom channel {}: {}", name.text(),
                   registered.error() != nullptr ? registered.error()->message : "");
    }
  }
  g_object_unref(client);
  co_return connection;
}

}  // namespace zul::cocoa
