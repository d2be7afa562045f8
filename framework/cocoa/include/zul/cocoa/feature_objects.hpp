// The feature objects of a connection: thin handles that keep a reference
// to the connection proxy, forward their commands to its C interface, and
// mirror their feature's state in observable properties read from their
// properties cache. The client object creates them (initPrivate) once its
// connection exists; main thread only.
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/properties.hpp>

namespace zul::cocoa {
// The GLib log domain of the viewer's classes.
inline constexpr const char kCocoaLogDomain[] = "ZUL:libzulcocoa";
}  // namespace zul::cocoa

// The shared pattern: a run-time class that resolves the table's accessors,
// a proxy reference and a cache created under the class's name.
class ZUL_API ZulCocoaFeatureObject : public zul::cocoa::properties::ObservableObject  {
 public:
  ~ZulCocoaFeatureObject() override;
  ZulCocoaConnectionProxyHandle *proxy() const noexcept { return proxy_; }

 protected:
  ZulCocoaFeatureObject(const zul::cocoa::platform::RuntimeClass &cls, const char *dispose_message)
      : ObservableObject(cls), dispose_message_(dispose_message) {}
  // Takes the proxy reference (unless `keep_proxy` is false) and creates
  // the cache with the standard change block.
  void init_private(ZulCocoaConnectionProxyHandle *proxy, bool keep_proxy = true);
  // A class's own change step (the default: will-change, store, did-change).
  virtual void changed(const std::string &key, zul::cocoa::properties::cache::PropertyValue value);
  void release_proxy();
  template <class T>
  static std::shared_ptr<T> make(ZulCocoaConnectionProxyHandle *proxy) {
    std::shared_ptr<T> object(new T());
    object->init_private(proxy);
    return object;
  }

 private:
  ZulCocoaConnectionProxyHandle *proxy_ = nullptr;
  const char *dispose_message_;
};

// A run-time class of the table (its accessors resolve from the descriptors).
ZUL_API const zul::cocoa::platform::RuntimeClass &zul_cocoa_runtime_class(const char *name);

class ZUL_API ZulCocoaAudio final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaAudio> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::uint32_t playbackStatus() { return uint_value("playbackStatus"); }
  std::uint32_t recordingStatus() { return uint_value("recordingStatus"); }
  double playbackVolume() { return double_value("playbackVolume"); }
  void setPlaybackVolume(double volume);
  bool microphone() { return bool_value("microphone"); }
  void setMicrophone(bool enable);
  bool echoCancellation() { return bool_value("echoCancellation"); }
  void setEchoCancellation(bool enable);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaAudio();
};

class ZUL_API ZulCocoaWebcam final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaWebcam> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> devices();
  std::uint32_t currentStatus() { return uint_value("currentStatus"); }
  void attach(const ZulCocoaWebcamDevice &device);
  void detach();

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaWebcam();
};

class ZUL_API ZulCocoaUsb final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaUsb> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  bool sharingAllowed() { return bool_value("sharingAllowed"); }
  bool sharingAvailable() { return bool_value("sharingAvailable"); }
  std::uint32_t serviceStatus() { return uint_value("serviceStatus"); }
  std::vector<std::shared_ptr<ZulCocoaUsbDevice>> devices();
  void share(const ZulCocoaUsbDevice &device, std::function<void(std::optional<zul::cocoa::ObjcError>)> completion);
  void unshare(const ZulCocoaUsbDevice &device, std::function<void(std::optional<zul::cocoa::ObjcError>)> completion);
  void setAutoShareEnrolled(const std::vector<std::string> &keys);
  // The file URL of the USB daemon program, whose "install" mode sets up
  // its group and systemd unit (ZUL_USB_DAEMON_INSTALLER, else the path it
  // is installed to); none when no regular file lies there.
  static std::optional<std::string> installerURL();
  // Runs the installer through pkexec (no shell); NO, with the warning,
  // when there is none or it cannot be started.
  static bool openInstaller();
  static unsigned open_installer_requests();

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaUsb();
};

class ZUL_API ZulCocoaSmartcard final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaSmartcard> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::uint32_t smartcardStatus() { return uint_value("smartcardStatus"); }
  void attach();
  void detach();

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaSmartcard();
};

class ZUL_API ZulCocoaInfo final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaInfo> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::uint32_t transportType() { return uint_value("transportType"); }
  std::shared_ptr<ZulCocoaConnectionStats> statistics();
  const std::shared_ptr<ZulCocoaServerInfo> &server() const noexcept { return server_; }

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaInfo();
  std::shared_ptr<ZulCocoaServerInfo> server_;
};

// No properties and no cache: only forwarding.
class ZUL_API ZulCocoaWebauthn final {
 public:
  static std::shared_ptr<ZulCocoaWebauthn> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  ~ZulCocoaWebauthn();
  void registerWebauthnPinSetupHandler(std::function<void()> block);
  void registerWebauthnTouchHandler(std::function<void(std::uint32_t, std::string)> block);
  void registerWebauthnPinHandler(std::function<void(bool, std::uint64_t)> block);
  // The user name, then the relying party's name.
  void registerWebauthnConfirmationHandler(std::function<void(std::string, std::string)> block);
  void registerWebauthnCompleteRequestHandler(std::function<void()> block);
  void registerWebauthnCredentialSelectionHandler(std::function<void(std::vector<std::string>, std::string)> block);
  // The key takes no more PINs: the message the request ends with.
  void registerWebauthnPinBlockedHandler(std::function<void(std::string)> block);
  // A wait for the person's answer ran out: what to tell them.
  void registerWebauthnTimedOutHandler(std::function<void(std::string)> block);
  // The key went away during a request: what to tell the person.
  void registerWebauthnRemovedHandler(std::function<void(std::string)> block);
  void setWebauthnPin(const char *pin);
  void cancelWebauthnOperation();
  void confirmWebauthnOperation();
  void setSelectedCredential(int index);

 private:
  ZulCocoaConnectionProxyHandle *proxy_ = nullptr;
};

class ZUL_API ZulCocoaPointer final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaPointer> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  bool supportsRelativePosition() { return bool_value("supportsRelativePosition"); }
  bool prefersRelativePosition() const noexcept { return prefers_relative_position_; }
  void setPrefersRelativePosition(bool prefers);
  bool relativePositionActive() const noexcept { return relative_position_active_; }
  void syncRelativePosition();
  void setControlClickAsRightClick(bool enable);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaPointer();
  void changed(const std::string &key, zul::cocoa::properties::cache::PropertyValue value) override;
  bool prefers_relative_position_ = false;
  bool relative_position_active_ = false;
};

class ZUL_API ZulCocoaPrinter final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaPrinter> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::uint32_t filePrinterStatus() { return uint_value("filePrinterStatus"); }
  void discardFile(const char *resource_id, std::function<void(std::optional<zul::cocoa::ObjcError>)> completion);
  void registerFilePrintedHandler(std::function<void(std::string)> block);
  void retrieveFile(const char *resource_id,
                    std::function<void(std::optional<std::string>, std::optional<zul::cocoa::ObjcError>)> completion,
                    std::function<void(std::uint64_t, std::uint64_t)> progress);
  void stopRetrieveFile(const char *resource_id);
  // The session's window (a GtkWindow, held weakly), which the print
  // dialogs of this connection's jobs open over; null: none.
  void setPrintDialogParent(GObject *window);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaPrinter();
};

class ZUL_API ZulCocoaTimezone final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaTimezone> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  bool redirectionEnabled() { return bool_value("redirectionEnabled"); }
  // The server's say over the redirection: always off 0, always on 1, the
  // person's choice 2 (what setRedirection acts on).
  std::uint32_t redirectionSetting() { return uint_value("redirectionSetting"); }
  void setRedirection(bool enable);
  void registerEventHandler(std::function<void(std::string)> block);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaTimezone();
};

class ZUL_API ZulCocoaCollaboration final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaCollaboration> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  bool isOwner() { return bool_value("isOwner"); }
  std::vector<std::shared_ptr<ZulCocoaCollaborator>> collaborators();
  void disconnect(const char *user_name);
  void registerEventHandler(std::function<void(std::string, std::uint32_t)> block);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaCollaboration();
};

class ZUL_API ZulCocoaDisplay final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaDisplay> initPrivate(ZulCocoaConnectionProxyHandle *proxy, int image_scaling);
  ~ZulCocoaDisplay() override;
  std::uint32_t displayStatus() { return uint_value("displayStatus"); }
  std::uint32_t streamingMode() { return uint_value("streamingMode"); }
  void setStreamingMode(std::uint32_t mode);
  int imageScaling() const noexcept { return scaling_; }
  void setImageScaling(int scaling);
  std::shared_ptr<ZulCocoaDisplayLayout> layout();
  std::shared_ptr<ZulCocoaDisplayCaps> caps();
  bool highColorAccuracy() { return bool_value("highColorAccuracy"); }
  bool supportsReconfigure() { return bool_value("supportsReconfigure"); }
  bool supportsResize() { return bool_value("supportsResize"); }
  std::uint32_t screenshotDownloadStatus() { return uint_value("screenshotDownloadStatus"); }
  bool seamlessFailed() { return bool_value("seamlessFailed"); }
  bool isSeamlessWindowsActive() { return bool_value("isSeamlessWindowsActive"); }

  void resetMappings();
  void requestLayout(const ZulCocoaDisplayLayout &layout);
  // NO and the error (code 0) when the mapper refuses; `error` may be null.
  bool map(const std::vector<zul::display::DisplayMapping> &mappings, std::optional<zul::cocoa::ObjcError> *error);
  void registerLayoutReceivedHandler(std::function<void(std::shared_ptr<ZulCocoaDisplayLayout>)> block);
  void pause();
  void resume();
  void switchToSeamlessWindows();
  void switchToClassic();
  void requestConfiguration(bool high_color_accuracy);
  void getScreenshot(std::function<void(std::optional<wuk::Bytes>, std::optional<zul::cocoa::ObjcError>)> block);
  void registerConfigurationReceivedHandler(std::function<void(bool)> block);
  // How many times the mappings were reset (tests).
  unsigned reset_count() const noexcept { return resets_; }

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaDisplay();
  void changed(const std::string &key, zul::cocoa::properties::cache::PropertyValue value) override;
  int scaling_ = 0;
  unsigned resets_ = 0;
};

class ZUL_API ZulCocoaFilestorage final : public ZulCocoaFeatureObject  {
 public:
  using Done = std::function<void(std::optional<zul::cocoa::ObjcError>)>;
  using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
  static std::shared_ptr<ZulCocoaFilestorage> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  std::uint32_t status() { return uint_value("status"); }
  std::uint32_t uploadStatus() { return uint_value("uploadStatus"); }
  std::uint32_t downloadStatus() { return uint_value("downloadStatus"); }
  void createFolder(const char *path, Done handler);
  void listFolder(const char *path,
                  std::function<void(std::optional<zul::cocoa::ObjcError>,
                                     std::optional<std::vector<zul::cocoa::feature::RemoteFile>>)>
                      handler);
  void downloadFile(const char *path, int item_type,
                    std::function<void(std::optional<zul::cocoa::ObjcError>, std::optional<std::string>)> completion,
                    Progress progress);
  void deleteFile(const char *path, int item_type, Done handler);
  void moveFile(const char *path, int item_type, const char *new_path, Done handler);
  void uploadFiles(const std::vector<std::optional<std::string>> &files, const char *remote_path, Done completion,
                   Progress progress, std::function<void(std::uint32_t)> upload_id);
  void stopDownloadFile(const char *path);
  void stopUploadFiles(std::uint32_t upload_id);

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaFilestorage();
};
