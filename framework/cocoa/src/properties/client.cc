// The client object: settings, the connect call and its two internal
// blocks, the feature objects and the client's own properties cache.
#include <zul/cocoa/client.hpp>

#include <glib.h>

#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/cocoa/setup.hpp>

using zul::cocoa::kCocoaLogDomain;
namespace pc = zul::cocoa::properties::cache;

namespace {

// The connection's printer hears the window its dialogs open over (none
// when it is gone or was never given).
void client_give_dialog_parent(const std::shared_ptr<ZulCocoaPrinter> &printer, const std::shared_ptr<GWeakRef> &parent) {
  if (!printer) return;
  GObject *window = parent ? static_cast<GObject *>(g_weak_ref_get(parent.get())) : nullptr;
  printer->setPrintDialogParent(window);
  if (window != nullptr) g_object_unref(window);
}

}  // namespace

ZulCocoaClient::ZulCocoaClient() : ObservableObject(zul_cocoa_runtime_class("ZulCocoaClient")) {}

std::shared_ptr<ZulCocoaClient> ZulCocoaClient::init(const std::string &, ZulCocoaText host, std::uint16_t web_port,
                                                     std::uint16_t quic_port, std::int32_t transport_selection,
                                                     std::shared_ptr<ZulCocoaProxyConfig> proxy,
                                                     ZulCocoaText web_url_path, ZulCocoaText alpn_versions,
                                                     ZulCocoaText certificate_store, ZulCocoaText download_folder) {
  std::shared_ptr<ZulCocoaClient> c(new ZulCocoaClient());
  c->host_ = std::move(host);
  c->web_port_ = web_port;
  c->quicPort = quic_port;
  c->transport_selection_ = transport_selection;
  c->proxy_ = std::move(proxy);
  c->web_url_path_ = std::move(web_url_path);
  c->alpn_versions_ = std::move(alpn_versions);
  c->certificateStore = std::move(certificate_store);
  c->download_folder_ = std::move(download_folder);
  return c;
}

ZulCocoaClient::~ZulCocoaClient() {
  g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Disposing connection object");
  audio_.reset(), webcam_.reset(), usb_.reset(), smartcard_.reset(), info_.reset(), keyboard_.reset();
  pointer_.reset(), printer_.reset(), timezone_.reset(), filestorage_.reset(), display_.reset();
  webauthn_.reset(), collaboration_.reset();
  free_cache();
  if (connection_proxy_ != nullptr) zul_cocoa_connection_proxy_free(std::exchange(connection_proxy_, nullptr));
}

void ZulCocoaClient::setPrintDialogParent(GObject *window) {
  print_dialog_parent_.reset();
  if (window != nullptr) {
    print_dialog_parent_ = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *w) {
      g_weak_ref_clear(w);
      delete w;
    });
    g_weak_ref_init(print_dialog_parent_.get(), window);
  }
  client_give_dialog_parent(printer_, print_dialog_parent_);
}

ZulCocoaText ZulCocoaClient::extensionData() { return std::get<pc::String>(object_value("extensionData")).value; }
void ZulCocoaClient::setExtensionData(ZulCocoaText text) {
  (void)setValueForKey("extensionData", pc::String{std::move(text)});
}
void ZulCocoaClient::setEnhancedAvsync(bool enable) { (void)setValueForKey("enhancedAvsync", pc::Boolean{enable}); }

void ZulCocoaClient::changed(const std::string &key, pc::PropertyValue value) {
  if (zul::cocoa::zul_cocoa_properties_cache_disconnect_event_received(key, value)) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Client disconnected, resetting display mappings");
    if (display_) display_->resetMappings();
  }
  store_and_notify(key, std::move(value));
}

void ZulCocoaClient::createConnection(ZulCocoaConnectionProxyHandle *proxy) {
  // A second connection replaces the first one's handle and objects.
  if (connection_proxy_ != nullptr) zul_cocoa_connection_proxy_free(connection_proxy_);
  connection_proxy_ = proxy;
  // A component the client does not have gives no feature object.
  const auto &connection = zul_cocoa_connection_proxy_get(proxy).connection();
  using CC = zul::session::ClientComponent;
  auto has = [&](CC which) { return connection.has_component(which); };
  audio_ = has(CC::Audio) ? ZulCocoaAudio::initPrivate(proxy) : nullptr;
  webcam_ = has(CC::Webcam) ? ZulCocoaWebcam::initPrivate(proxy) : nullptr;
  usb_ = has(CC::Usb) ? ZulCocoaUsb::initPrivate(proxy) : nullptr;
  smartcard_ = has(CC::Smartcard) ? ZulCocoaSmartcard::initPrivate(proxy) : nullptr;
  info_ = ZulCocoaInfo::initPrivate(proxy);
  keyboard_ = has(CC::Keyboard) ? ZulCocoaKeyboard::initPrivate(proxy) : nullptr;
  pointer_ = has(CC::Pointer) ? ZulCocoaPointer::initPrivate(proxy) : nullptr;
  printer_ = has(CC::Printer) ? ZulCocoaPrinter::initPrivate(proxy) : nullptr;
  if (print_dialog_parent_) client_give_dialog_parent(printer_, print_dialog_parent_);
  timezone_ = has(CC::Timezone) ? ZulCocoaTimezone::initPrivate(proxy) : nullptr;
  filestorage_ = has(CC::Filestorage) ? ZulCocoaFilestorage::initPrivate(proxy) : nullptr;
  display_ = has(CC::Display) ? ZulCocoaDisplay::initPrivate(proxy, enableHighPixelDensity ? 1 : 0) : nullptr;
  webauthn_ = has(CC::Webauthn) ? ZulCocoaWebauthn::initPrivate(proxy) : nullptr;
  collaboration_ = has(CC::Collaboration) ? ZulCocoaCollaboration::initPrivate(proxy) : nullptr;
  std::weak_ptr<ObservableObject> weak = weak_from_this();
  create_cache(runtime_class().name(), proxy, [weak](const std::string &key, pc::PropertyValue value) {
    auto self = std::static_pointer_cast<ZulCocoaClient>(weak.lock());
    if (self) self->changed(key, std::move(value));
  });
}

void ZulCocoaClient::connectAsync(const ZulCocoaSessionTarget &target, ZulCocoaText extension_data,
                                  const zul::cocoa::MetadataDictionary *metadata,
                                  std::function<void(_ZulCocoaDisconnectionReason)> disconnection_handler,
                                  std::function<void(std::optional<zul::cocoa::ObjcError>)> completion_handler) {
  auto c_text = [](const ZulCocoaText &t) { return t ? t->c_str() : nullptr; };
  zul::cocoa::RawProxy raw_proxy;
  if (proxy_) {
    raw_proxy.type = proxy_->type;
    raw_proxy.port = proxy_->port;
    raw_proxy.host = c_text(proxy_->host);
    raw_proxy.username = c_text(proxy_->username);
    raw_proxy.password = c_text(proxy_->password);
  }
  std::vector<zul::cocoa::RawCustomChannel> channels;
  channels.reserve(customChannels.size());
  for (const auto &ch : customChannels) {
    if (!ch) continue;
    channels.push_back(zul::cocoa::RawCustomChannel{c_text(ch->namespace_), c_text(ch->name), ch->messageHandler,
                                                    ch->statusHandler});
  }
  std::vector<const zul::cocoa::RawCustomChannel *> channel_ptrs;
  for (const auto &ch : channels) channel_ptrs.push_back(&ch);

  zul::cocoa::RawConnectionConfig raw;
  raw.host = c_text(host_);
  raw.web_port = web_port_;
  raw.quic_port = quicPort;
  raw.web_url_path = c_text(web_url_path_);
  raw.transport_selection = transport_selection_;
  raw.proxy = &raw_proxy;
  raw.enable_timezone_redirection = enableTimezoneRedirection;
  raw.custom_channel_count = channel_ptrs.size();
  raw.custom_channels = channel_ptrs.empty() ? nullptr : channel_ptrs.data();
  raw.certificate_store = c_text(certificateStore);
  raw.alpn_versions = c_text(alpn_versions_);
  raw.enable_qu = enableQu;
  raw.enable_hardware_decoder = enableHardwareDecoder;
  raw.enable_high_color_accuracy = enableHighColorAccuracy;
  raw.enable_pixel_format_selection = enablePixelFormatSelection;
  raw.enabled_codecs = c_text(enabledCodecs);
  raw.lossless_colorspace = losslessColorspace;
  raw.debug_layer_fadeout = debugLayerFadeout;
  raw.audio_buffer_time = audioBufferTime;
  raw.audio_buffer_time_avsync = audioBufferTimeAvsync;
  raw.audio_frame_length = audioFrameLength;
  raw.audio_playback_channels = audioPlaybackChannels;
  raw.webcam_target_bitrate = webcamTargetBitrate;
  raw.enable_printer_redirection = enablePrinterRedirection;
  raw.enable_datagrams_audio = enableDatagramsAudio;
  raw.enable_datagrams_display = enableDatagramsDisplay;
  raw.enable_quic_probe = enableQuicProbe;
  raw.connection_failure_retry_attempts = connectionFailureRetryAttempts;
  raw.connection_block_retry_attempts = connectionBlockRetryAttempts;
  raw.extensions_load_policy = extensionsLoadPolicy;
  raw.smooth_quality_min = smoothQualityMin;
  raw.smooth_quality_max = smoothQualityMax;
  raw.sharp_quality_min = sharpQualityMin;
  raw.sharp_quality_max = sharpQualityMax;
  raw.download_folder = c_text(download_folder_);
  raw.network_warning_timeout_ms = networkWarningTimeoutMs;
  raw.seamless_windows = seamlessWindows;
  raw.smooth_playback = smoothPlayback;
  raw.smooth_playback_buffer_ms = smoothPlaybackBufferMs;
  raw.clipboard_sync_mode = clipboardSyncMode;

  ZulCocoaProxy *sdk = ZulCocoa::getDefaultProxy();
  if (sdk == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "Unable to get proxy to start connection");
    if (completion_handler)
      completion_handler(zul::cocoa::ObjcError::from_code_and_message(11, "Unable to get proxy to start connection"));
    return;
  }
  ZulCocoaDisconnectionHandler on_disconnect = [disconnection_handler](_ZulCocoaDisconnectionReason reason) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Client disconnected, disconnect closure invoked");
    if (disconnection_handler) disconnection_handler(reason);
  };
  std::weak_ptr<ObservableObject> weak = weak_from_this();
  ZulCocoaConnectCompletion completion = [weak, completion_handler](std::optional<zul::cocoa::ObjcError> error,
                                                                    ZulCocoaConnectionProxyHandle *handle) {
    auto self = std::static_pointer_cast<ZulCocoaClient>(weak.lock());
    if (handle != nullptr) {
      g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Proxy not null");
      if (self) self->createConnection(handle);
      else zul_cocoa_connection_proxy_free(handle);
    }
    if (completion_handler) completion_handler(std::move(error));
  };
  zul_cocoa_proxy_connect(sdk, &raw, c_text(target.sessionId), c_text(target.authToken), c_text(extension_data),
                          metadata, std::move(on_disconnect), std::move(completion));
}

void ZulCocoaClient::disconnect() {
  if (display_) display_->resetMappings();
  if (connection_proxy_ != nullptr) zul_cocoa_connection_proxy_disconnect(connection_proxy_);
}

void ZulCocoaClient::getExtensionsInfo(std::function<void(std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>)> block) {
  if (connection_proxy_ == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "ZulCocoaClient getExtensionsInfo: connection_proxy == NULL");
    if (block) block({});
    return;
  }
  zul_cocoa_connection_proxy_get_extensions_info(
      connection_proxy_, [block](std::vector<zul::cocoa::ExtensionInfoRecord> records) {
        std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> out;
        for (auto &r : records) {
          ZulCocoaExtensionInfo::Fields f{r.name, r.description, r.path, r.virtual_channel_namespace, r.pid,
                                          r.start_on_client, r.start_on_server, {}};
          for (const auto &vc : r.virtual_channels)
            f.virtual_channels.push_back(
                ZulCocoaVirtualChannelInfo::withName(vc.name, vc.status, vc.read_bytes, vc.written_bytes));
          out.push_back(ZulCocoaExtensionInfo::with(std::move(f)));
        }
        if (block) block(std::move(out));
      });
}

bool ZulCocoaClient::sendCustomChannelMessage(const char *channel_namespace, const char *name,
                                              const wuk::Bytes &message) {
  if (connection_proxy_ == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "ZulCocoaClient sendCustomChannelMessage: connection_proxy == NULL");
    return false;
  }
  return zul_cocoa_connection_proxy_send_custom_channel_message(connection_proxy_, channel_namespace, name, &message);
}

void ZulCocoaClient::registerIdleWarningHandler(std::function<void(std::optional<std::int64_t>)> block) {
  if (connection_proxy_ == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "ZulCocoaClient registerIdleWarningHandler: connection_proxy == NULL");
    return;
  }
  zul_cocoa_connection_proxy_register_idle_warning_handler(connection_proxy_, std::move(block));
}

void ZulCocoaClient::registerChannelTroubleHandler(std::function<void(std::string, std::uint32_t, std::string)> block) {
  if (connection_proxy_ == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "ZulCocoaClient registerChannelTroubleHandler: connection_proxy == NULL");
    return;
  }
  zul_cocoa_connection_proxy_register_channel_trouble_handler(connection_proxy_, std::move(block));
}

void ZulCocoaClient::registerNoticesHandler(std::function<void(std::vector<zul::cocoa::feature::StoreNotice>)> block) {
  if (connection_proxy_ == nullptr) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "ZulCocoaClient registerNoticesHandler: connection_proxy == NULL");
    return;
  }
  zul_cocoa_connection_proxy_register_notices_handler(connection_proxy_, std::move(block));
}

void ZulCocoaClient::removeNotice(std::uint64_t id) {
  if (connection_proxy_ != nullptr) zul_cocoa_connection_proxy_remove_notice(connection_proxy_, id);
}

void ZulCocoaClient::resetIdleTimeout() {
  if (connection_proxy_ != nullptr) zul_cocoa_connection_proxy_reset_idle_timeout(connection_proxy_);
}
