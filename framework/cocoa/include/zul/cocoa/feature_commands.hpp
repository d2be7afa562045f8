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

namespace zul::cocoa {
class Pin;
}  // namespace zul::cocoa

namespace zul::cocoa::feature {

// Success (null) or the failure (borrowed for the call).
using Completion = std::function<void(const GError *error)>;
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// The keyboard's messages: key presses and releases, the caps-lock state,
// layout updates, the secure attention sequence, the lock request.
using KeyboardCommand = zul::input::keys::KeyboardMessage;
// The pointer's and the pen's messages.
using PointerCommand = zul::input::PointerInputMessage;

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

// The file storage's: list, create, delete, move, download and upload,
// and stop a transfer.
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

// The printer's: fetch a printed document, discard it, stop a fetch, the
// print dialogs' parent window.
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

// The printer's "file-printed" (the document's resource id), connected for
// the life of the component.
struct OnFilePrinted {
  std::function<void(std::string resource_id)> handler;
};
// The window this connection's print dialogs open over, modal for it (a
// weak reference taken on the main thread: the window may go first, and a
// dialog then opens with no parent; null: none).
struct SetPrintDialogParent {
  std::shared_ptr<GWeakRef> window;
};
using PrinterCommand = std::variant<RetrieveFile, DiscardFile, StopRetrieve, OnFilePrinted, SetPrintDialogParent>;

// The security key's: the user's answers to the waiting request, and the
// handlers of its prompts, each connected for the life of the component.
struct SetWebauthnPin {
  std::shared_ptr<Pin> pin;
};
struct SelectWebauthnCredential {
  std::uint32_t index = 0;
};
struct CancelWebauthnOperation {};
struct ConfirmWebauthnOperation {};
struct OnWebauthnPinSetup {
  std::function<void()> handler;
};
struct OnWebauthnPin {
  std::function<void(bool retry, std::uint64_t retries_left)> handler;
};
struct OnWebauthnTouch {
  std::function<void(std::uint32_t kind, std::string text)> handler;
};
struct OnWebauthnConfirmation {
  std::function<void(std::string relying_party, std::string user_name)> handler;
};
struct OnWebauthnComplete {
  std::function<void()> handler;
};
struct OnWebauthnSelection {
  std::function<void(std::vector<std::string> user_names, std::string relying_party)> handler;
};
// The key takes no more PINs: the message the request ends with.
struct OnWebauthnPinBlocked {
  std::function<void(std::string message)> handler;
};
// A wait for the person's answer ran out: what to tell them.
struct OnWebauthnTimedOut {
  std::function<void(std::string message)> handler;
};
// The key went away during a request: what to tell the person.
struct OnWebauthnRemoved {
  std::function<void(std::string message)> handler;
};
using WebauthnCommand =
    std::variant<SetWebauthnPin, SelectWebauthnCredential, CancelWebauthnOperation, ConfirmWebauthnOperation,
                 OnWebauthnPinSetup, OnWebauthnPin, OnWebauthnTouch, OnWebauthnConfirmation, OnWebauthnComplete,
                 OnWebauthnSelection, OnWebauthnPinBlocked, OnWebauthnTimedOut, OnWebauthnRemoved>;

// The time zone's: its redirection on or off, and the handler of its
// "event" (a time-zone text), connected for the life of the component.
struct SetTimezoneRedirection {
  bool enable = false;
};
struct OnTimezoneEvent {
  std::function<void(std::string timezone)> handler;
};
using TimezoneCommand = std::variant<SetTimezoneRedirection, OnTimezoneEvent>;

// The client's own: the handler of the server's idle warnings (the time it
// will disconnect, microseconds since 1970, or none), connected for the
// life of the client.
struct OnIdleWarning {
  std::function<void(std::optional<std::int64_t> time_us)> handler;
};
// The client's notification store as the viewer shows it: every notice it
// holds, in the store's order, at once and after each change of the list,
// for the life of the client.
// A notice's actions are its primary and then its secondary one, each a
// label and the detailed action name that says what it does
// ("notification.dismiss(uint64 7)"); a notice without one has none.
struct StoreNoticeAction {
  std::string label, detailed_name;
};
struct StoreNotice {
  std::uint64_t id = 0;
  std::string heading, text;
  std::int32_t level = 0;  // 0 info, 1 warning, 2 error
  std::vector<StoreNoticeAction> actions;
};
struct OnNotices {
  std::function<void(std::vector<StoreNotice> notices)> handler;
};
// Takes a notice out of the store (the user dismissed it): the handlers
// above hear the store's new list. An identifier the store does not hold
// changes nothing.
struct RemoveNotice {
  std::uint64_t id = 0;
};
// The handler of the client's "channel-trouble": a data channel the session
// needs was refused (0: its data broke the protocol, the detail says how),
// could not be opened and is being tried again (1: the detail is the last
// error) or opened again after that (2), by the channel's name text
// ("zul::input"); connected for the life of the client.
struct OnChannelTrouble {
  std::function<void(std::string channel, std::uint32_t trouble, std::string detail)> handler;
};
using SessionCommand = std::variant<OnIdleWarning, OnNotices, RemoveNotice, OnChannelTrouble>;

// The collaboration's: disconnect a user's connections (without a name,
// every connection but the local one), and the handler of its events
// (kind 0 joined, 1 left), connected for the life of the component.
struct DisconnectCollaborator {
  std::optional<std::string> user_name;
};
struct OnCollaborationEvent {
  std::function<void(std::string user_name, std::uint32_t kind)> handler;
};
using CollaborationCommand = std::variant<DisconnectCollaborator, OnCollaborationEvent>;

// The webcam's: attach a local camera (its name and id), detach it.
struct AttachWebcam {
  std::string name;
  std::uint32_t id = 0;
};
struct DetachWebcam {};
using WebcamCommand = std::variant<AttachWebcam, DetachWebcam>;

// The smart card's: attach the local readers, detach them.
struct AttachSmartcard {};
struct DetachSmartcard {};
using SmartcardCommand = std::variant<AttachSmartcard, DetachSmartcard>;

}  // namespace zul::cocoa::feature
