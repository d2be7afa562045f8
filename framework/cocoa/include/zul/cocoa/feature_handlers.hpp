// The SDK-side handlers of the USB and file-storage commands. The USB
// manager and the file-storage component live in layers above this one:
// each feature installs its operations here once, and the handlers apply
// the commands to the client's component through them (SDK thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glib-object.h>

#include <zul/cocoa/feature_commands.hpp>

namespace zul::cocoa {

struct UsbManagerOps {
  // True when the manager accepted the request.
  std::function<bool(GObject *usb, const std::string &device_spec)> request_share_device;
  std::function<bool(GObject *usb, const std::string &device_spec)> unshare_device;
  std::function<void(GObject *usb, const std::vector<std::string> &keys)> set_auto_share_enrolled;
};
// Handles the USB manager's commands (feature::UsbCommand).
void install_usb_commands(UsbManagerOps ops);
// The same as the fallback, which a handler installed by the viewer or a
// test replaces, whatever the order.
void install_default_usb_commands(UsbManagerOps ops);

struct FilestorageOps {
  using Done = std::function<void(const GError *error)>;
  std::function<void(GObject *fs, std::optional<std::string> path,
                     std::function<void(const GError *, std::vector<feature::RemoteFile>)> done)>
      list;
  std::function<bool(GObject *fs)> has_channel;
  std::function<void(GObject *fs, const std::string &path, Done done)> create_folder;
  std::function<void(GObject *fs, const std::string &path, std::int32_t item_type, Done done)> delete_item;
  std::function<void(GObject *fs, const std::string &path, std::int32_t item_type, const std::string &new_path,
                     Done done)>
      move_item;
  // `progress` may be called until `done`; the local path of the stored file.
  std::function<void(GObject *fs, const std::string &path, std::int32_t item_type, feature::Progress progress,
                     std::function<void(const GError *, std::optional<std::string>)> done)>
      download;
  // Returns the upload id; `progress` and `done` may be called from inside.
  std::function<std::uint32_t(GObject *fs, const std::vector<std::string> &local_paths, const std::string &remote,
                              feature::Progress progress, Done done)>
      upload;
  std::function<void(GObject *fs, const std::string &path)> stop_download;
  std::function<void(GObject *fs, std::uint32_t upload_id)> stop_upload;
};
// Handles the "filestorage." commands. Each completion runs once; progress
// reaches the viewer only before its completion, and an upload's id before
// any of its progress.
void install_filestorage_commands(FilestorageOps ops);
// The same handler as the fallback every connection uses when no handler of
// `install_filestorage_commands` takes the kind (the component's own
// operations, installed once when the features start).
void install_default_filestorage_commands(FilestorageOps ops);

// The keyboard's commands (feature::KeyboardCommand). Key presses, releases, layout updates
// and the caps-lock state go only while the keyboard's "keyboard-status"
// is active (6); the secure attention sequence and the lock-session request
// go whatever the status.
struct KeyboardOps {
  std::function<void(GObject *keyboard, const void *message)> apply;  // the KeyboardMessage
};
// With no operations given, the messages go to the input component's
// keyboard.
void install_keyboard_commands(KeyboardOps ops = {});

// The pointer and pen commands (feature::PointerCommand). A pen point goes to the stylus while
// it is active, unless it is a middle-button press or release and the
// stylus has no middle click; otherwise its pointer message goes, like any
// pointer message, only while the pointer's "mouse-status" is active.
struct PointerOps {
  // The pen point (a zul::input::StylusEvent).
  std::function<void(GObject *stylus, const void *stylus_event)> send_stylus;
  std::function<bool(GObject *stylus)> supports_middle_click;
  std::function<void(GObject *pointer, int mode)> set_pointer_mode;  // 0 local, 1 virtual
  // Motion, buttons and scrolls (a zul::input::PointerMessage).
  std::function<void(GObject *pointer, const void *pointer_message)> send_pointer;
};
// The time zone's redirection sets the time-zone object's
// "enable-timezone-redirection"; its event handler connects its "event"
// signal (a text), each emission with a text calling the handler.
void install_timezone_commands();
// The same handlers as fallbacks (once per process).
void install_default_timezone_commands();

// The idle-warning handler connects the client's "idle-warning-notification"
// for the life of the client: each warning calls the handler with the
// disconnection time (microseconds since 1970), or none when the server
// sent none. A fallback (once per process; the SDK installs it).
void install_default_idle_warning_commands();

// Members left empty go to the input component's pointer and stylus.
void install_pointer_commands(PointerOps ops = {});

// The keyboard's and the pointer's commands to the input component's
// keyboard, pointer and stylus for every connection while no handler of
// `install_keyboard_commands` or `install_pointer_commands` is set (the
// SDK installs them when it starts; once per process).
void install_default_input_commands();

}  // namespace zul::cocoa
