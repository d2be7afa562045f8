// The main-thread object behind a connected client, and its C interface: a
// reference-counted handle whose functions turn the viewer's values into
// commands on the connection's queue (most of them) or act on main-thread
// state (display mapping, scaling, capture protection). Every handler runs
// on the main queue, after the call that handed it over.
#pragma once

#include <zul/zul-export.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zul/cocoa/connection.hpp>
#include <zul/cocoa/feature_commands.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/cocoa/platform/notifications.hpp>
#include <zul/display/display_mapper.hpp>
#include <zul/zul-cocoa-connection-proxy.h>
#include <zul/zul-cocoa-input.h>

namespace zul::cocoa {

// A security-key PIN: never printed or logged, wiped when released.
class Pin {
 public:
  explicit Pin(std::string text) : text_(std::move(text)) {}
  Pin(Pin &&other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Pin &operator=(Pin &&) = delete;
  Pin(const Pin &) = delete;
  ~Pin() { wipe(); }
  const std::string &reveal() const noexcept { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// The native input translator of one connection (keyboard and pointer
// events of the display views); the keyboard and pointer functions of the
// interface reach it. Without a factory the proxy makes the native one,
// whose messages go on the connection's queue.
class InputTranslator {
 public:
  virtual ~InputTranslator() = default;
  // The translator the display views call; none for one that only records.
  virtual ZulCocoaInput *native() { return nullptr; }
  virtual void send_sas() = 0;
  virtual void send_lock_session() = 0;
  virtual void set_command_key_mode(std::int32_t mode) = 0;
  virtual void set_option_key_mode(std::int32_t mode) = 0;
  virtual void set_control_click_as_right_click(bool enable) = 0;
  virtual bool set_relative_position(bool enable) = 0;
  // Lets go on the server of every key held down through this translator
  // (their key-ups queued on the connection now).
  virtual void release_held_keys() {}
  // The seamless windows' keys and scrolls through this translator; none
  // for one that only records.
  virtual std::shared_ptr<zul::seamless::SeamlessInput> seamless_input() { return nullptr; }
};
using InputTranslatorFactory =
    std::function<std::shared_ptr<InputTranslator>(const Connection &connection, std::shared_ptr<std::atomic<bool>>)>;
void set_input_translator_factory(InputTranslatorFactory factory);
// The frame pipeline's view operations the display mapper uses.
void set_view_operations(std::shared_ptr<zul::display::ViewOperations> ops);

}  // namespace zul::cocoa

class ZUL_API ZulCocoaConnectionProxy {
 public:
  explicit ZulCocoaConnectionProxy(zul::cocoa::Connection connection);
  ~ZulCocoaConnectionProxy();
  ZulCocoaConnectionProxy(const ZulCocoaConnectionProxy &) = delete;
  ZulCocoaConnectionProxy &operator=(const ZulCocoaConnectionProxy &) = delete;

  // Registers for "raw-key-injection-enabled" and hands over the focus
  // stream (the first two commands of the connection's queue).
  void start();

  // One-way commands: a send failure is a warning "Unable to ...".
  void disconnect();
  void reset_idle_timeout();
  void pause_display();
  void resume_display();
  void enable_seamless();
  void disable_seamless();
  void request_layout(std::vector<zul::cocoa::DisplayHeadRecord> heads);
  void request_display_configuration(bool high_color_accuracy);
  void get_screenshot(zul::cocoa::ScreenshotDone done);
  void update_streaming_views();
  void send_custom_channel_message(std::string channel_namespace, std::string name, wuk::Bytes message);
  void extensions_info(std::function<void(std::vector<zul::cocoa::ExtensionInfoRecord>)> done);
  void register_for_property_updates(std::string name, zul::cocoa::Component component,
                                     zul::cocoa::PropertyCallback callback);
  void register_configuration_received_handler(std::function<void(bool)> callback);
  // USB share and unshare report a send failure to their completion at once.
  void share_usb_device(std::string spec, std::function<void(const GError *)> completion, bool share);
  void webauthn_set_pin(zul::cocoa::Pin pin);

  // Main-thread operations.
  // The mapper's reason when it refuses the mappings.
  wuk::Result<wuk::Ok, std::string> map(std::span<const zul::display::DisplayMapping> mappings);
  void set_display_layout(const zul::display::DisplayLayout &layout);
  void request_scaling(bool scaling);
  void set_capture_protection(bool protect);
  zul::cocoa::InputTranslator &input() { return *input_; }

  // The notification handler (main thread).
  void handle_notification(const std::string &name);

  const zul::cocoa::Connection &connection() const noexcept { return connection_; }
  bool raw_key_injection_enabled() const { return raw_key_injection_->load(); }
  std::vector<zul::cocoa::platform::ObserverToken> &observers_for_registration() { return observers_; }

 private:
  void post(zul::cocoa::Message message, const char *warning);

  zul::cocoa::Connection connection_;
  std::shared_ptr<std::atomic<bool>> raw_key_injection_;
  std::shared_ptr<zul::cocoa::InputTranslator> input_;
  GObject *input_handler_ = nullptr;  // carries the native translator for the views
  std::unique_ptr<zul::display::DisplayMapper> mapper_;
  std::vector<zul::cocoa::platform::ObserverToken> observers_;
  bool capture_protection_ = false;
  bool scaling_ = false;
};

// The handle the viewer's objects share (main thread, plain count).
struct ZulCocoaConnectionProxyHandle;

ZUL_API ZulCocoaConnectionProxyHandle *zul_cocoa_connection_proxy_new_handle(zul::cocoa::Connection connection);
// The proxy behind a handle (tests and the feature objects).
ZUL_API ZulCocoaConnectionProxy &zul_cocoa_connection_proxy_get(ZulCocoaConnectionProxyHandle *handle);

ZUL_API void zul_cocoa_connection_proxy_request_layout(ZulCocoaConnectionProxyHandle *handle,
                                               const std::vector<zul::cocoa::DisplayHeadRecord> &heads);
// (data or none, error or none)
ZUL_API void zul_cocoa_connection_proxy_get_screenshot(
    ZulCocoaConnectionProxyHandle *handle,
    std::function<void(std::optional<wuk::Bytes> data, std::optional<zul::cocoa::ObjcError> error)> block);
ZUL_API void zul_cocoa_connection_proxy_register_configuration_received_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                        std::function<void(bool)> block);
// NO when the namespace or the name is null; a null message is empty.
ZUL_API bool zul_cocoa_connection_proxy_send_custom_channel_message(ZulCocoaConnectionProxyHandle *handle,
                                                            const char *channel_namespace, const char *name,
                                                            const wuk::Bytes *message);
ZUL_API void zul_cocoa_connection_proxy_get_extensions_info(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::vector<zul::cocoa::ExtensionInfoRecord>)> block);
// The mapper's error (code 0) or none.
ZUL_API std::optional<zul::cocoa::ObjcError> zul_cocoa_connection_proxy_map(
    ZulCocoaConnectionProxyHandle *handle, const std::vector<zul::display::DisplayMapping> *mappings);
// The server's description as the connection's confirm gave it (a new
// object for the caller).
ZUL_API std::shared_ptr<ZulCocoaServerInfo> zul_cocoa_connection_proxy_get_server_info(ZulCocoaConnectionProxyHandle *handle);
// A cache value holding a display layout becomes the mapper's layout; any
// other value is refused with a warning.
ZUL_API void zul_cocoa_connection_proxy_set_display_layout(ZulCocoaConnectionProxyHandle *handle,
                                                   const zul::cocoa::properties::cache::PropertyValue &value);
// Each layout the server sends ("layout-received" of the display), on the
// main queue; a value of another kind is refused with a warning.
ZUL_API void zul_cocoa_connection_proxy_register_layout_received_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::shared_ptr<ZulCocoaDisplayLayout>)> block);
ZUL_API void zul_cocoa_connection_proxy_set_capture_protection(ZulCocoaConnectionProxyHandle *handle,
                                                       const zul::cocoa::properties::cache::PropertyValue &value);
ZUL_API void zul_cocoa_connection_proxy_share_usb_device(ZulCocoaConnectionProxyHandle *handle, const char *spec,
                                                 std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
ZUL_API void zul_cocoa_connection_proxy_unshare_usb_device(ZulCocoaConnectionProxyHandle *handle, const char *spec,
                                                   std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
// The viewer's shortcuts on the connection's translator: a registered one
// runs `handler` on the main queue each time its keys are held in a view,
// instead of sending them; a trigger types its keys into the session. A
// record without a key name is refused (false, nothing changes).
ZUL_API bool zul_cocoa_connection_proxy_register_keyboard_shortcut(ZulCocoaConnectionProxyHandle *handle,
                                                           const ZulShortcutRecord *shortcut,
                                                           std::function<void()> handler);

// File storage (the error first for list and download).
ZUL_API void zul_cocoa_connection_proxy_send_list_folder_command(
    ZulCocoaConnectionProxyHandle *handle, const char *path,
    std::function<void(std::optional<zul::cocoa::ObjcError>, std::optional<std::vector<zul::cocoa::feature::RemoteFile>>)>
        block);
ZUL_API void zul_cocoa_connection_proxy_send_create_folder_command(
    ZulCocoaConnectionProxyHandle *handle, const char *path, std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
ZUL_API void zul_cocoa_connection_proxy_send_delete_file_command(ZulCocoaConnectionProxyHandle *handle, const char *path,
                                                         int item_type,
                                                         std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
ZUL_API void zul_cocoa_connection_proxy_send_move_file_command(ZulCocoaConnectionProxyHandle *handle, const char *path,
                                                       int item_type, const char *new_path,
                                                       std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
ZUL_API void zul_cocoa_connection_proxy_send_download_file_command(
    ZulCocoaConnectionProxyHandle *handle, const char *path, int item_type,
    std::function<void(std::optional<zul::cocoa::ObjcError>, std::optional<std::string>)> block,
    std::function<void(std::uint64_t, std::uint64_t)> progress);
// `files`: the local paths (none stands for an element that is no text).
ZUL_API void zul_cocoa_connection_proxy_send_upload_files_command(
    ZulCocoaConnectionProxyHandle *handle, const std::vector<std::optional<std::string>> *files, const char *remote_path,
    std::function<void(std::optional<zul::cocoa::ObjcError>)> block,
    std::function<void(std::uint64_t, std::uint64_t)> progress, std::function<void(std::uint32_t)> on_upload_id);
// Printed files (the value first for retrieve); both blocks optional.
ZUL_API void zul_cocoa_connection_proxy_send_retrieve_file_command(
    ZulCocoaConnectionProxyHandle *handle, const char *resource_id,
    std::function<void(std::optional<std::string>, std::optional<zul::cocoa::ObjcError>)> block,
    std::function<void(std::uint64_t, std::uint64_t)> progress);
ZUL_API void zul_cocoa_connection_proxy_send_discard_file_command(ZulCocoaConnectionProxyHandle *handle, const char *resource_id,
                                                          std::function<void(std::optional<zul::cocoa::ObjcError>)> block);
// The window (a GtkWindow) this connection's print dialogs open over, modal
// for it; held weakly, so the window may go first (its dialogs then have no
// parent). NULL: none. Called on the main thread, where the window lives.
ZUL_API void zul_cocoa_connection_proxy_set_print_dialog_parent(ZulCocoaConnectionProxyHandle *handle,
                                                                GObject *window);
// Handler registrations: each handler stays connected for the life of the
// feature object; every call runs on the main queue.
ZUL_API void zul_cocoa_connection_proxy_register_idle_warning_handler(ZulCocoaConnectionProxyHandle *handle,
                                                              std::function<void(std::optional<std::int64_t>)> block);
// A data channel the session needs in trouble: its name text ("zul::input"),
// 0 refused (its data broke the protocol; the detail says how), 1 not
// opened and being tried again (the last error), 2 open again.
ZUL_API void zul_cocoa_connection_proxy_register_channel_trouble_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::string, std::uint32_t, std::string)> block);
// The client's notification store: every notice it holds, at once and after
// each change.
ZUL_API void zul_cocoa_connection_proxy_register_notices_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::vector<zul::cocoa::feature::StoreNotice>)> block);
// Takes a notice out of the client's notification store (dismissed by the
// user); the notices handler then hears the store without it.
ZUL_API void zul_cocoa_connection_proxy_remove_notice(ZulCocoaConnectionProxyHandle *handle, std::uint64_t id);
ZUL_API void zul_cocoa_connection_proxy_register_file_printed_handler(ZulCocoaConnectionProxyHandle *handle,
                                                              std::function<void(std::string)> block);
ZUL_API void zul_cocoa_connection_proxy_register_timezone_event_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                std::function<void(std::string)> block);
ZUL_API void zul_cocoa_connection_proxy_register_collaboration_event_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::string, std::uint32_t)> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_pin_setup_handler(ZulCocoaConnectionProxyHandle *handle,
                                                           std::function<void()> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_pin_handler(ZulCocoaConnectionProxyHandle *handle,
                                                              std::function<void(bool, std::uint64_t)> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_touch_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                std::function<void(std::uint32_t, std::string)> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_confirmation_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::string, std::string)> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_complete_request_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                           std::function<void()> block);
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_credential_selection_handler(
    ZulCocoaConnectionProxyHandle *handle, std::function<void(std::vector<std::string>, std::string)> block);
// The key takes no more PINs (the request's message), on the main context.
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_pin_blocked_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                              std::function<void(std::string)> block);
// A wait for the person's answer ran out (what to tell them), on the main
// context.
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_timed_out_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                            std::function<void(std::string)> block);
// The key went away during a request (what to tell the person), on the main
// context.
ZUL_API void zul_cocoa_connection_proxy_webauthn_register_removed_handler(ZulCocoaConnectionProxyHandle *handle,
                                                                          std::function<void(std::string)> block);
