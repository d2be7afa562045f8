// The feature commands (`message::Feature`) the connection proxy posts: one
// std::variant of command types per feature, which that feature's handler
// (`set_feature_handler`) takes. Every callback is called on the SDK
// thread; the proxy's C interface has already wrapped the viewer's handler
// so that it runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include <zul/input/native_input.hpp>

namespace zul::cocoa::feature {

// Success (null) or the failure (borrowed for the call).
using Completion = std::function<void(const GError *error)>;
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// The keyboard's messages: key presses and releases, the caps-lock state,
// layout updates, the secure attention sequence, the lock request.
using KeyboardCommand = zul::input::keys::KeyboardMessage;
// The pointer's and the pen's messages.
using PointerCommand = zul::input::PointerInputMessage;

// "smartcard.attach", "smartcard.detach": no payload.
// "webcam.attach": std::optional<std::pair<std::string, std::uint32_t>> (none: detach).
// "collaboration.disconnect": std::optional<std::string> (none: every collaborator).
// "timezone.redirection": bool.
// "webauthn.set_pin": std::shared_ptr<Pin>; "webauthn.select_credential": std::uint32_t;
// "webauthn.cancel", "webauthn.confirm": no payload.

// The USB manager's: share or unshare a device (its spec), the keys of the
// devices enrolled for automatic sharing.
struct ShareUsbDevice {
  std::string device_spec;
  Completion done;
};
struct UnshareUsbDevice {
  std::string device_spec;
  Completion done;
};
struct SetUsbAutoShare {
  std::vector<std::string> keys;
};
using UsbCommand = std::variant<ShareUsbDevice, UnshareUsbDevice, SetUsbAutoShare>;

// One entry of a remote folder.
struct RemoteFile {
  std::int32_t item_type = 0;
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> time_us;  // microseconds since 1970
  std::uint64_t size = 0;
};

// "filestorage.*"
struct ListFolder {
  std::optional<std::string> path;
  std::function<void(const GError *error, std::vector<RemoteFile> entries)> done;
};
struct CreateFolder {
  std::string path;
  Completion done;
};
struct DeleteFile {
  std::string path;
  std::int32_t item_type = 0;
  Completion done;
};
struct MoveFile {
  std::string path;
  std::int32_t item_type = 0;
  std::string new_path;
  Completion done;
};
struct DownloadFile {
  std::string path;
  std::int32_t item_type = 0;
  std::function<void(const GError *error, std::optional<std::string> local_path)> done;
  Progress progress;
};
struct StopDownload {
  std::string path;
};
struct UploadFiles {
  std::vector<std::string> local_paths;
  std::string remote_path;
  Completion done;
  Progress progress;
  std::function<void(std::uint32_t upload_id)> on_upload_id;  // optional
};
struct StopUpload {
  std::uint32_t upload_id = 0;
};
using FilestorageCommand =
    std::variant<ListFolder, CreateFolder, DeleteFile, MoveFile, DownloadFile, StopDownload, UploadFiles, StopUpload>;

// "printer.*"
struct RetrieveFile {
  std::string resource_id;
  std::function<void(std::optional<std::string> local_path, const GError *error)> done;  // optional
  Progress progress;                                                                      // optional
};
struct DiscardFile {
  std::string resource_id;
  Completion done;  // optional
};
struct StopRetrieve {
  std::string resource_id;
};

// "register.*": handlers connected for the life of the feature object.
struct Handlers {
  std::function<void(std::optional<std::int64_t> time_us)> idle_warning;          // "register.idle_warning"
  std::function<void(std::string resource_id)> file_printed;                      // "register.file_printed"
  std::function<void(std::string timezone)> timezone_event;                       // "register.timezone"
  std::function<void(std::string user_name, std::uint32_t kind)> collaboration;   // "register.collaboration"
  std::function<void()> webauthn_pin_setup;                                       // "register.webauthn_pin_setup"
  std::function<void(bool, std::uint64_t)> webauthn_pin;                          // "register.webauthn_pin"
  std::function<void(std::uint32_t, std::string)> webauthn_touch;                 // "register.webauthn_touch"
  std::function<void(std::string, std::string)> webauthn_confirmation;            // "register.webauthn_confirmation"
  std::function<void()> webauthn_complete;                                        // "register.webauthn_complete"
  std::function<void(std::vector<std::string>, std::string)> webauthn_selection;  // "register.webauthn_selection"
};

}  // namespace zul::cocoa::feature
