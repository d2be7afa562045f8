// ZulCocoaClient: the object through which the viewer makes and drives one
// connection. It holds the connection's settings, connects once, and when
// the connection exists creates the feature objects and its own properties
// cache (status, network status, extension data, enhanced A/V sync) before
// the viewer's completion handler runs. Main thread only.
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/cocoa/feature_commands.hpp>
#include <zul/cocoa/connect.hpp>
#include <zul/cocoa/feature_objects.hpp>
#include <zul/cocoa/proxy_config.hpp>
#include <zul/zul-cocoa-enums.h>

class ZulCocoaKeyboard;

// A custom channel the viewer registers before connecting.
struct ZUL_API ZulCocoaCustomChannel {
  ZulCocoaText namespace_, name;
  std::function<void(wuk::Bytes data)> messageHandler;
  std::function<void(std::uint32_t status)> statusHandler;
};

class ZUL_API ZulCocoaClient final : public zul::cocoa::properties::ObservableObject  {
 public:
  static std::shared_ptr<ZulCocoaClient> init(const std::string &client_name, ZulCocoaText host,
                                              std::uint16_t web_port, std::uint16_t quic_port,
                                              std::int32_t transport_selection,
                                              std::shared_ptr<ZulCocoaProxyConfig> proxy, ZulCocoaText web_url_path,
                                              ZulCocoaText alpn_versions, ZulCocoaText certificate_store,
                                              ZulCocoaText download_folder);
  ~ZulCocoaClient() override;

  // Settings, read when connecting (plain fields; defaults of a fresh object).
  const ZulCocoaText &host() const noexcept { return host_; }
  std::uint16_t webPort() const noexcept { return web_port_; }
  std::uint16_t quicPort = 0;
  const ZulCocoaText &webUrlPath() const noexcept { return web_url_path_; }
  std::int32_t transportSelection() const noexcept { return transport_selection_; }
  const std::shared_ptr<ZulCocoaProxyConfig> &proxy() const noexcept { return proxy_; }
  bool enableTimezoneRedirection = false;
  std::vector<std::shared_ptr<ZulCocoaCustomChannel>> customChannels;
  ZulCocoaText certificateStore;
  const ZulCocoaText &downloadFolder() const noexcept { return download_folder_; }
  const ZulCocoaText &alpnVersions() const noexcept { return alpn_versions_; }
  bool enableQu = true;
  bool enableHardwareDecoder = true;
  bool enableHighColorAccuracy = false;
  bool enableHighPixelDensity = false;
  bool enablePixelFormatSelection = true;
  ZulCocoaText enabledCodecs;
  std::int32_t losslessColorspace = 0;
  std::uint32_t debugLayerFadeout = 0;
  std::uint32_t audioBufferTime = 40;
  std::uint32_t audioBufferTimeAvsync = 30;
  std::uint32_t audioFrameLength = 10;
  std::uint32_t audioPlaybackChannels = 2;
  std::uint32_t webcamTargetBitrate = 0;
  bool enablePrinterRedirection = true;
  bool enableDatagramsAudio = true;
  bool enableDatagramsDisplay = false;
  bool seamlessWindows = false;
  std::int32_t clipboardSyncMode = 0;
  bool smoothPlayback = false;
  std::int32_t smoothPlaybackBufferMs = 0;
  bool enableQuicProbe = true;
  std::uint32_t connectionFailureRetryAttempts = 10;
  std::uint32_t connectionBlockRetryAttempts = 30;
  std::uint32_t networkWarningTimeoutMs = 10000;
  std::int32_t extensionsLoadPolicy = 0;
  std::uint32_t smoothQualityMin = 0, smoothQualityMax = 0, sharpQualityMin = 0, sharpQualityMax = 0;

  // The observable properties (the table's defaults until the connection
  // exists and reports them).
  std::uint32_t status() { return uint_value("status"); }
  std::uint32_t networkStatus() { return uint_value("networkStatus"); }
  ZulCocoaText extensionData();
  void setExtensionData(ZulCocoaText text);
  bool enhancedAvsync() { return bool_value("enhancedAvsync"); }
  void setEnhancedAvsync(bool enable);

  // The feature objects (null until the connection exists).
  const std::shared_ptr<ZulCocoaAudio> &audio() const noexcept { return audio_; }
  const std::shared_ptr<ZulCocoaWebcam> &webcam() const noexcept { return webcam_; }
  const std::shared_ptr<ZulCocoaUsb> &usb() const noexcept { return usb_; }
  const std::shared_ptr<ZulCocoaDisplay> &display() const noexcept { return display_; }
  const std::shared_ptr<ZulCocoaSmartcard> &smartcard() const noexcept { return smartcard_; }
  const std::shared_ptr<ZulCocoaInfo> &info() const noexcept { return info_; }
  const std::shared_ptr<ZulCocoaKeyboard> &keyboard() const noexcept { return keyboard_; }
  const std::shared_ptr<ZulCocoaPointer> &pointer() const noexcept { return pointer_; }
  const std::shared_ptr<ZulCocoaPrinter> &printer() const noexcept { return printer_; }
  const std::shared_ptr<ZulCocoaTimezone> &timezone() const noexcept { return timezone_; }
  const std::shared_ptr<ZulCocoaFilestorage> &filestorage() const noexcept { return filestorage_; }
  const std::shared_ptr<ZulCocoaWebauthn> &webauthn() const noexcept { return webauthn_; }
  const std::shared_ptr<ZulCocoaCollaboration> &collaboration() const noexcept { return collaboration_; }

  void createConnection(ZulCocoaConnectionProxyHandle *proxy);
  void connectAsync(const ZulCocoaSessionTarget &target, ZulCocoaText extension_data,
                    const zul::cocoa::MetadataDictionary *metadata,
                    std::function<void(_ZulCocoaDisconnectionReason)> disconnection_handler,
                    std::function<void(std::optional<zul::cocoa::ObjcError>)> completion_handler);
  void disconnect();
  void getExtensionsInfo(std::function<void(std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>)> block);
  bool sendCustomChannelMessage(const char *channel_namespace, const char *name, const wuk::Bytes &message);
  void registerIdleWarningHandler(std::function<void(std::optional<std::int64_t>)> block);
  // A data channel the session needs refused (0), not opened and tried
  // again (1), open again (2): its name text and the detail (main queue).
  void registerChannelTroubleHandler(std::function<void(std::string, std::uint32_t, std::string)> block);
  // The notices of the client's notification store (main queue).
  void registerNoticesHandler(std::function<void(std::vector<zul::cocoa::feature::StoreNotice>)> block);
  // Takes a notice out of the client's notification store (the user
  // dismissed it).
  void removeNotice(std::uint64_t id);
  void resetIdleTimeout();
  // The window (a GtkWindow, held weakly) the print dialogs of this
  // client's connections open over, modal for it: given before connecting,
  // it reaches each connection's printer as the connection is made, before
  // any print job can come; given later, the current connection's at once.
  // Null: none.
  void setPrintDialogParent(GObject *window);

 private:
  ZulCocoaClient();
  void changed(const std::string &key, zul::cocoa::properties::cache::PropertyValue value);

  ZulCocoaText host_, web_url_path_, alpn_versions_, download_folder_;
  std::uint16_t web_port_ = 0;
  std::int32_t transport_selection_ = 0;
  std::shared_ptr<ZulCocoaProxyConfig> proxy_;
  ZulCocoaConnectionProxyHandle *connection_proxy_ = nullptr;
  std::shared_ptr<GWeakRef> print_dialog_parent_;

  std::shared_ptr<ZulCocoaAudio> audio_;
  std::shared_ptr<ZulCocoaWebcam> webcam_;
  std::shared_ptr<ZulCocoaUsb> usb_;
  std::shared_ptr<ZulCocoaDisplay> display_;
  std::shared_ptr<ZulCocoaSmartcard> smartcard_;
  std::shared_ptr<ZulCocoaInfo> info_;
  std::shared_ptr<ZulCocoaKeyboard> keyboard_;
  std::shared_ptr<ZulCocoaPointer> pointer_;
  std::shared_ptr<ZulCocoaPrinter> printer_;
  std::shared_ptr<ZulCocoaTimezone> timezone_;
  std::shared_ptr<ZulCocoaFilestorage> filestorage_;
  std::shared_ptr<ZulCocoaWebauthn> webauthn_;
  std::shared_ptr<ZulCocoaCollaboration> collaboration_;
};
