// The feature objects: the shared pattern and each class's forwarding.
#include <zul/cocoa/feature_objects.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include <glib.h>

#include <zul/display/display_layout.hpp>

using zul::cocoa::kCocoaLogDomain;
namespace props = zul::cocoa::properties;
namespace pc = zul::cocoa::properties::cache;

namespace {
std::atomic<unsigned> feature_installer_requests{0};

template <class V>
auto feature_object_of(ZulCocoaFeatureObject &o, props::cache::PropertyValue v) {
  (void)o;
  return std::get<V>(std::move(v)).value;
}
}  // namespace

const zul::cocoa::platform::RuntimeClass &zul_cocoa_runtime_class(const char *name) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<zul::cocoa::platform::RuntimeClass>, std::less<>> classes;
  std::lock_guard guard(lock);
  auto it = classes.find(name);
  if (it == classes.end())
    it = classes
             .emplace(name, std::make_unique<zul::cocoa::platform::RuntimeClass>(
                                name, nullptr, &props::zul_cocoa_initialize_properties_accessors))
             .first;
  return *it->second;
}

ZulCocoaFeatureObject::~ZulCocoaFeatureObject() {
  g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "%s", dispose_message_);
  free_cache();
  release_proxy();
}

void ZulCocoaFeatureObject::release_proxy() {
  if (proxy_ != nullptr) zul_cocoa_connection_proxy_free(std::exchange(proxy_, nullptr));
}

void ZulCocoaFeatureObject::init_private(ZulCocoaConnectionProxyHandle *proxy, bool keep_proxy) {
  if (keep_proxy) proxy_ = zul_cocoa_connection_proxy_clone(proxy);
  std::weak_ptr<ObservableObject> weak = weak_from_this();
  create_cache(runtime_class().name(), proxy, [weak](const std::string &key, pc::PropertyValue value) {
    auto self = std::static_pointer_cast<ZulCocoaFeatureObject>(weak.lock());
    if (self) self->changed(key, std::move(value));
  });
}

void ZulCocoaFeatureObject::changed(const std::string &key, pc::PropertyValue value) {
  store_and_notify(key, std::move(value));
}

// --- Audio (its cache holds the only proxy reference it needs) ---
ZulCocoaAudio::ZulCocoaAudio() : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaAudio"), "Disposing audio object") {}
std::shared_ptr<ZulCocoaAudio> ZulCocoaAudio::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  std::shared_ptr<ZulCocoaAudio> object(new ZulCocoaAudio());
  object->init_private(proxy, false);
  return object;
}
void ZulCocoaAudio::setPlaybackVolume(double volume) { (void)setValueForKey("playbackVolume", pc::Double{volume}); }
void ZulCocoaAudio::setMicrophone(bool enable) { (void)setValueForKey("microphone", pc::Boolean{enable}); }
void ZulCocoaAudio::setEchoCancellation(bool enable) {
  (void)setValueForKey("echoCancellation", pc::Boolean{enable});
}

// --- Webcam ---
ZulCocoaWebcam::ZulCocoaWebcam()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaWebcam"), "Disposing webcam object") {}
std::shared_ptr<ZulCocoaWebcam> ZulCocoaWebcam::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaWebcam>(proxy);
}
std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> ZulCocoaWebcam::devices() {
  return feature_object_of<pc::WebcamDevices>(*this, object_value("devices"));
}
void ZulCocoaWebcam::attach(const ZulCocoaWebcamDevice &device) {
  zul_cocoa_connection_proxy_attach_webcam_device(proxy(), device.name().c_str(), device.id());
}
void ZulCocoaWebcam::detach() { zul_cocoa_connection_proxy_detach_webcam_device(proxy()); }

// --- USB ---
ZulCocoaUsb::ZulCocoaUsb() : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaUsb"), "Disposing usb object") {}
std::shared_ptr<ZulCocoaUsb> ZulCocoaUsb::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaUsb>(proxy);
}
std::vector<std::shared_ptr<ZulCocoaUsbDevice>> ZulCocoaUsb::devices() {
  return feature_object_of<pc::UsbDevices>(*this, object_value("devices"));
}
void ZulCocoaUsb::share(const ZulCocoaUsbDevice &device,
                        std::function<void(std::optional<zul::cocoa::ObjcError>)> completion) {
  zul_cocoa_connection_proxy_share_usb_device(proxy(), device.deviceSpec() ? device.deviceSpec()->c_str() : nullptr,
                                              std::move(completion));
}
void ZulCocoaUsb::unshare(const ZulCocoaUsbDevice &device,
                          std::function<void(std::optional<zul::cocoa::ObjcError>)> completion) {
  zul_cocoa_connection_proxy_unshare_usb_device(proxy(), device.deviceSpec() ? device.deviceSpec()->c_str() : nullptr,
                                                std::move(completion));
}
void ZulCocoaUsb::setAutoShareEnrolled(const std::vector<std::string> &keys) {
  std::vector<const char *> c_keys;
  c_keys.reserve(keys.size() + 1);
  for (const auto &k : keys) c_keys.push_back(k.c_str());
  c_keys.push_back(nullptr);
  zul_cocoa_connection_proxy_set_usb_auto_share_enrolled(proxy(), c_keys.data());
}
// The USB daemon's installer on Linux is the daemon program itself, whose
// "install" mode sets up its group and systemd unit as root. Where it lies
// is a setting: ZUL_USB_DAEMON_INSTALLER, else the path it is installed to.
// No file there: no installer.
std::optional<std::string> ZulCocoaUsb::installerURL() {
  const char *setting = g_getenv("ZUL_USB_DAEMON_INSTALLER");
  const std::string path = setting != nullptr && *setting != '\0' ? setting : ZUL_USB_DAEMON_INSTALLER_DEFAULT;
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return std::nullopt;
  gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}
bool ZulCocoaUsb::openInstaller() {
  ++feature_installer_requests;
  const auto url = installerURL();
  if (!url) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "No USB Redirection daemon installer is bundled");
    return false;
  }
  gchar *path = g_filename_from_uri(url->c_str(), nullptr, nullptr);
  g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Opening the USB Redirection daemon installer '%s'", path);
  // The install needs root: polkit asks the user, as opening the package
  // asks for the administrator's password natively. No shell is involved.
  gchar *argv[] = {const_cast<gchar *>("pkexec"), path, const_cast<gchar *>("install"), nullptr};
  GError *error = nullptr;
  const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
  if (!started) {
    g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "Unable to run the USB Redirection daemon installer '%s': %s", path,
          error->message);
    g_error_free(error);
  }
  g_free(path);
  return started != FALSE;
}
unsigned ZulCocoaUsb::open_installer_requests() { return feature_installer_requests.load(); }

// --- Smart card ---
ZulCocoaSmartcard::ZulCocoaSmartcard()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaSmartcard"), "Disposing smartcard object") {}
std::shared_ptr<ZulCocoaSmartcard> ZulCocoaSmartcard::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaSmartcard>(proxy);
}
void ZulCocoaSmartcard::attach() { zul_cocoa_connection_proxy_attach_smartcard(proxy()); }
void ZulCocoaSmartcard::detach() { zul_cocoa_connection_proxy_detach_smartcard(proxy()); }

// --- Info ---
ZulCocoaInfo::ZulCocoaInfo() : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaInfo"), "Disposing info object") {}
std::shared_ptr<ZulCocoaInfo> ZulCocoaInfo::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  std::shared_ptr<ZulCocoaInfo> object(new ZulCocoaInfo());
  // The server's description is fixed for the connection.
  object->server_ = zul_cocoa_connection_proxy_get_server_info(proxy);
  object->init_private(proxy);
  return object;
}
std::shared_ptr<ZulCocoaConnectionStats> ZulCocoaInfo::statistics() {
  return feature_object_of<pc::ConnectionStats>(*this, object_value("statistics"));
}

// --- Security keys ---
std::shared_ptr<ZulCocoaWebauthn> ZulCocoaWebauthn::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  auto object = std::make_shared<ZulCocoaWebauthn>();
  object->proxy_ = zul_cocoa_connection_proxy_clone(proxy);
  return object;
}
ZulCocoaWebauthn::~ZulCocoaWebauthn() {
  g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Disposing webauthn object");
  if (proxy_ != nullptr) zul_cocoa_connection_proxy_free(proxy_);
}
void ZulCocoaWebauthn::registerWebauthnPinSetupHandler(std::function<void()> block) {
  zul_cocoa_connection_proxy_webauthn_pin_setup_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnTouchHandler(std::function<void(std::uint32_t, std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_touch_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnPinHandler(std::function<void(bool, std::uint64_t)> block) {
  zul_cocoa_connection_proxy_webauthn_register_pin_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnConfirmationHandler(std::function<void(std::string, std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_confirmation_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnCompleteRequestHandler(std::function<void()> block) {
  zul_cocoa_connection_proxy_webauthn_register_complete_request_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnCredentialSelectionHandler(
    std::function<void(std::vector<std::string>, std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_credential_selection_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnPinBlockedHandler(std::function<void(std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_pin_blocked_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnTimedOutHandler(std::function<void(std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_timed_out_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::registerWebauthnRemovedHandler(std::function<void(std::string)> block) {
  zul_cocoa_connection_proxy_webauthn_register_removed_handler(proxy_, std::move(block));
}
void ZulCocoaWebauthn::setWebauthnPin(const char *pin) { zul_cocoa_connection_proxy_webauthn_set_pin(proxy_, pin); }
void ZulCocoaWebauthn::cancelWebauthnOperation() { zul_cocoa_connection_proxy_webauthn_cancel_operation(proxy_); }
void ZulCocoaWebauthn::confirmWebauthnOperation() { zul_cocoa_connection_proxy_webauthn_confirm_operation(proxy_); }
void ZulCocoaWebauthn::setSelectedCredential(int index) {
  zul_cocoa_connection_proxy_webauthn_set_selected_credential(proxy_, index);
}

// --- Pointer ---
ZulCocoaPointer::ZulCocoaPointer()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaPointer"), "Disposing pointer object") {}
std::shared_ptr<ZulCocoaPointer> ZulCocoaPointer::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaPointer>(proxy);
}
void ZulCocoaPointer::changed(const std::string &key, pc::PropertyValue value) {
  store_and_notify(key, std::move(value));
  if (key == "supportsRelativePosition") syncRelativePosition();
}
void ZulCocoaPointer::setPrefersRelativePosition(bool prefers) {
  prefers_relative_position_ = prefers;
  syncRelativePosition();
}
void ZulCocoaPointer::syncRelativePosition() {
  bool supports = supportsRelativePosition();
  g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Sync relative position: supports [%c], prefers [%c]",
        supports ? 'x' : ' ', prefers_relative_position_ ? 'x' : ' ');
  bool wanted = supports && prefers_relative_position_;
  if (wanted == relative_position_active_) return;
  willChangeValueForKey("relativePositionActive");
  relative_position_active_ = wanted;
  // A request the translator cannot apply yet stays pending there.
  (void)zul_cocoa_connection_proxy_set_relative_position(proxy(), wanted);
  didChangeValueForKey("relativePositionActive");
}
void ZulCocoaPointer::setControlClickAsRightClick(bool enable) {
  zul_cocoa_connection_proxy_set_control_click_as_right_click(proxy(), enable);
}

// --- Printer ---
ZulCocoaPrinter::ZulCocoaPrinter()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaPrinter"), "Disposing printer object") {}
std::shared_ptr<ZulCocoaPrinter> ZulCocoaPrinter::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaPrinter>(proxy);
}
void ZulCocoaPrinter::discardFile(const char *resource_id,
                                  std::function<void(std::optional<zul::cocoa::ObjcError>)> completion) {
  zul_cocoa_connection_proxy_send_discard_file_command(proxy(), resource_id, std::move(completion));
}
void ZulCocoaPrinter::registerFilePrintedHandler(std::function<void(std::string)> block) {
  zul_cocoa_connection_proxy_register_file_printed_handler(proxy(), std::move(block));
}
void ZulCocoaPrinter::retrieveFile(
    const char *resource_id,
    std::function<void(std::optional<std::string>, std::optional<zul::cocoa::ObjcError>)> completion,
    std::function<void(std::uint64_t, std::uint64_t)> progress) {
  zul_cocoa_connection_proxy_send_retrieve_file_command(proxy(), resource_id, std::move(completion),
                                                        std::move(progress));
}
void ZulCocoaPrinter::stopRetrieveFile(const char *resource_id) {
  zul_cocoa_connection_proxy_send_stop_retrieve_file_command(proxy(), resource_id);
}
void ZulCocoaPrinter::setPrintDialogParent(GObject *window) {
  zul_cocoa_connection_proxy_set_print_dialog_parent(proxy(), window);
}

// --- Time zone ---
ZulCocoaTimezone::ZulCocoaTimezone()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaTimezone"), "Disposing timezone object") {}
std::shared_ptr<ZulCocoaTimezone> ZulCocoaTimezone::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaTimezone>(proxy);
}
void ZulCocoaTimezone::setRedirection(bool enable) {
  zul_cocoa_connection_proxy_send_timezone_redirection_command(proxy(), enable);
}
void ZulCocoaTimezone::registerEventHandler(std::function<void(std::string)> block) {
  zul_cocoa_connection_proxy_register_timezone_event_handler(proxy(), std::move(block));
}

// --- Collaboration ---
ZulCocoaCollaboration::ZulCocoaCollaboration()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaCollaboration"), "Disposing collaboration object") {}
std::shared_ptr<ZulCocoaCollaboration> ZulCocoaCollaboration::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaCollaboration>(proxy);
}
std::vector<std::shared_ptr<ZulCocoaCollaborator>> ZulCocoaCollaboration::collaborators() {
  return feature_object_of<pc::Collaborators>(*this, object_value("collaborators"));
}
void ZulCocoaCollaboration::disconnect(const char *user_name) {
  zul_cocoa_connection_proxy_disconnect_collaborator(proxy(), user_name);
}
void ZulCocoaCollaboration::registerEventHandler(std::function<void(std::string, std::uint32_t)> block) {
  zul_cocoa_connection_proxy_register_collaboration_event_handler(proxy(), std::move(block));
}

// --- Display ---
ZulCocoaDisplay::ZulCocoaDisplay()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaDisplay"), "Disposing display object") {}
std::shared_ptr<ZulCocoaDisplay> ZulCocoaDisplay::initPrivate(ZulCocoaConnectionProxyHandle *proxy,
                                                              int image_scaling) {
  std::shared_ptr<ZulCocoaDisplay> object(new ZulCocoaDisplay());
  object->scaling_ = image_scaling;
  object->init_private(proxy);
  return object;
}
ZulCocoaDisplay::~ZulCocoaDisplay() {
  if (proxy() != nullptr) resetMappings();
}
void ZulCocoaDisplay::changed(const std::string &key, pc::PropertyValue value) {
  if (key == "layout") {
    // The mapper knows the new layout before the observers hear of it.
    zul_cocoa_connection_proxy_set_display_layout(proxy(), value);
    store_and_notify(key, std::move(value));
    return;
  }
  if (key == "protectCaptures") {
    // Applied by the display itself: stored without telling observers.
    zul_cocoa_connection_proxy_set_capture_protection(proxy(), value);
    if (cache() != nullptr) cache()->insert(key, std::move(value));
    return;
  }
  store_and_notify(key, std::move(value));
}
void ZulCocoaDisplay::setStreamingMode(std::uint32_t mode) {
  (void)setValueForKey("streamingMode", pc::QualityMode{mode});
}
void ZulCocoaDisplay::setImageScaling(int scaling) {
  scaling_ = scaling;
  zul_cocoa_connection_proxy_request_scaling(proxy(), scaling == 1);
}
std::shared_ptr<ZulCocoaDisplayLayout> ZulCocoaDisplay::layout() {
  return feature_object_of<pc::DisplayLayout>(*this, object_value("layout"));
}
std::shared_ptr<ZulCocoaDisplayCaps> ZulCocoaDisplay::caps() {
  return feature_object_of<pc::DisplayCaps>(*this, object_value("caps"));
}
void ZulCocoaDisplay::resetMappings() {
  ++resets_;
  std::vector<zul::display::DisplayMapping> none;
  (void)zul_cocoa_connection_proxy_map(proxy(), &none);
}
void ZulCocoaDisplay::requestLayout(const ZulCocoaDisplayLayout &layout) {
  std::vector<zul::cocoa::DisplayHeadRecord> heads;
  for (const auto &h : props::heads_from_objects(layout.heads()))
    heads.push_back(zul::cocoa::DisplayHeadRecord{h.name, h.is_primary, static_cast<std::int32_t>(h.x),
                                                  static_cast<std::int32_t>(h.y), h.width, h.height, h.dpi});
  zul_cocoa_connection_proxy_request_layout(proxy(), heads);
}
bool ZulCocoaDisplay::map(const std::vector<zul::display::DisplayMapping> &mappings,
                          std::optional<zul::cocoa::ObjcError> *error) {
  auto failed = zul_cocoa_connection_proxy_map(proxy(), &mappings);
  if (failed) {
    if (error != nullptr) *error = std::move(failed);
    return false;
  }
  zul_cocoa_connection_proxy_request_scaling(proxy(), scaling_ == 1);
  return true;
}
void ZulCocoaDisplay::registerLayoutReceivedHandler(std::function<void(std::shared_ptr<ZulCocoaDisplayLayout>)> block) {
  zul_cocoa_connection_proxy_register_layout_received_handler(proxy(), std::move(block));
}
void ZulCocoaDisplay::pause() { zul_cocoa_connection_proxy_pause_display(proxy()); }
void ZulCocoaDisplay::resume() { zul_cocoa_connection_proxy_resume_display(proxy()); }
void ZulCocoaDisplay::switchToSeamlessWindows() { zul_cocoa_connection_proxy_enable_seamless(proxy()); }
void ZulCocoaDisplay::switchToClassic() { zul_cocoa_connection_proxy_disable_seamless(proxy()); }
void ZulCocoaDisplay::requestConfiguration(bool high_color_accuracy) {
  zul_cocoa_connection_proxy_request_display_configuration(proxy(), high_color_accuracy);
}
void ZulCocoaDisplay::getScreenshot(
    std::function<void(std::optional<wuk::Bytes>, std::optional<zul::cocoa::ObjcError>)> block) {
  zul_cocoa_connection_proxy_get_screenshot(proxy(), std::move(block));
}
void ZulCocoaDisplay::registerConfigurationReceivedHandler(std::function<void(bool)> block) {
  zul_cocoa_connection_proxy_register_configuration_received_handler(proxy(), std::move(block));
}

// --- File storage ---
ZulCocoaFilestorage::ZulCocoaFilestorage()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaFilestorage"), "Disposing filestorage object") {}
std::shared_ptr<ZulCocoaFilestorage> ZulCocoaFilestorage::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaFilestorage>(proxy);
}
void ZulCocoaFilestorage::createFolder(const char *path, Done handler) {
  zul_cocoa_connection_proxy_send_create_folder_command(proxy(), path, std::move(handler));
}
void ZulCocoaFilestorage::listFolder(
    const char *path,
    std::function<void(std::optional<zul::cocoa::ObjcError>, std::optional<std::vector<zul::cocoa::feature::RemoteFile>>)>
        handler) {
  zul_cocoa_connection_proxy_send_list_folder_command(proxy(), path, std::move(handler));
}
void ZulCocoaFilestorage::downloadFile(
    const char *path, int item_type,
    std::function<void(std::optional<zul::cocoa::ObjcError>, std::optional<std::string>)> completion,
    Progress progress) {
  zul_cocoa_connection_proxy_send_download_file_command(proxy(), path, item_type, std::move(completion),
                                                        std::move(progress));
}
void ZulCocoaFilestorage::deleteFile(const char *path, int item_type, Done handler) {
  zul_cocoa_connection_proxy_send_delete_file_command(proxy(), path, item_type, std::move(handler));
}
void ZulCocoaFilestorage::moveFile(const char *path, int item_type, const char *new_path, Done handler) {
  zul_cocoa_connection_proxy_send_move_file_command(proxy(), path, item_type, new_path, std::move(handler));
}
void ZulCocoaFilestorage::uploadFiles(const std::vector<std::optional<std::string>> &files, const char *remote_path,
                                      Done completion, Progress progress, std::function<void(std::uint32_t)> upload_id) {
  zul_cocoa_connection_proxy_send_upload_files_command(proxy(), &files, remote_path, std::move(completion),
                                                       std::move(progress), std::move(upload_id));
}
void ZulCocoaFilestorage::stopDownloadFile(const char *path) {
  zul_cocoa_connection_proxy_send_stop_download_file_command(proxy(), path);
}
void ZulCocoaFilestorage::stopUploadFiles(std::uint32_t upload_id) {
  zul_cocoa_connection_proxy_send_stop_upload_files_command(proxy(), upload_id);
}
