// The local pasteboard on GDK 4's clipboard, for the clipboard monitor.
//
// Two threads meet here. The GDK half (the GdkClipboard, its "changed"
// signal, the content provider that answers other applications, the reads
// of foreign contents) lives on the thread that runs GDK, GLib's global
// default context (the viewer's main thread). The monitor calls this class
// on its own context (the framework's main context) and gets every answer
// back there. The halves talk only by handing jobs to each other's context
// (wuk::rt::invoke_on); nothing is shared but what a job carries.
//
// Declarations are lazy: the provider lists the declared types and asks the
// monitor for the data only when an application reads one; the read
// completes when the monitor's reply arrives or at the deadline (10 s), and
// never blocks the GDK thread. The reply queue follows the pasteboard's
// rules: a no-data marker (the sentinel) wakes the oldest waiting read, and
// a reply that arrived after its read gave up serves the next read of the
// same request id and target. What the provider was given to keep (a
// remote text fetched as it was copied, a small format once pasted) serves
// its pastes at once, and outlives the monitor: the provider that replaces
// the declaration then offers only that, with nobody to ask.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zul/zul-channel-enums.h>
#include <zul/zul-clipboard-monitor.h>

namespace zul::features::clipboard::platform {

// The disabled-target filter as the GDK half reads it: a copy taken each
// time "disabled-targets" changes (the monitor's own filter has no locks).
struct PasteboardFilter {
  guint32 disabled_flags = 0;
  std::set<std::string> disabled;  // lower-cased names
  bool allowed(const std::string &target) const;
};

// What a read of foreign contents gave: the data (or none) and the type it
// came from, or a conversion failure.
struct PasteboardRead {
  GBytes *data = nullptr;  // owned
  std::string type;
  ZulClipboardError error = ZUL_CLIPBOARD_ERROR_NONE;
  // Set when the copy could not be read to its end: what the person is told.
  std::string failure;
};

class Pasteboard {
 public:
  // Called on the monitor's context.
  struct Callbacks {
    // The clipboard changed under another owner: its MIME types, or none
    // while the new owner has not yet said what it holds (its formats follow
    // as a change of their own); `declaration` is the last declaration the
    // GDK half had applied when it saw the change.
    std::function<void(std::uint64_t declaration, std::optional<std::vector<std::string>> types)> changed;
    // An application reads a declared type: the request step.
    std::function<void(guint request_id, std::string target, guint32 flag)> request;
    // The answer of read().
    std::function<void(guint request_id, std::string target, guint requestor, PasteboardRead read)> read_done;
  };

  // Starts the GDK half (on GDK's context) for a monitor on `owner`.
  static std::shared_ptr<Pasteboard> create(GMainContext *owner, Callbacks callbacks);
  ~Pasteboard();
  Pasteboard(const Pasteboard &) = delete;
  Pasteboard &operator=(const Pasteboard &) = delete;

  // Everything below is called on the owner's context and returns at once.
  void set_filter(PasteboardFilter filter);
  // Puts a provider for `types` on the clipboard (an empty list clears it),
  // served under `request_id`; `declaration` numbers this declaration and
  // `own_change_count` is the monitor's change count right after it.
  void declare(std::uint64_t declaration, std::int64_t own_change_count, std::vector<std::string> types,
               guint request_id);
  // A reply for the provider; none is the no-data marker.
  void push_reply(guint request_id, const std::string &target, GBytes *data);
  // Keeps `data` (at most kPasteboardKeptLimit bytes) as the remote's
  // `target` of the declaration served under `request_id`, while that
  // declaration is on the clipboard: pastes of it are served from here, and
  // when the monitor goes (the connection lost, the session ended) what was
  // kept stays on the clipboard, pasteable, until another program copies.
  void keep(guint request_id, const std::string &target, GBytes *data);
  // Reads the first of `types` that the clipboard offers, at most
  // `limit` + 1 bytes (negative: no limit); TIFF becomes PNG for an image.
  void read(guint request_id, std::string target, guint32 flag, std::vector<std::string> types, guint requestor,
            std::int64_t limit);
  // Clears the clipboard when it holds what an earlier session left.
  void drop_left_copy();
  // The provider answers nothing from now on, waiting reads end without
  // data; with `clear`, a declaration still on the clipboard is cleared.
  void dispose(bool clear);

  struct Gdk;

 private:
  Pasteboard() = default;
  std::shared_ptr<Gdk> gdk_;
};

// The pasteboard's types and the target flag each stands for: the MIME
// types GDK lists, and the X11 names a server may send as raw names.
struct PasteboardType {
  const char *name;
  guint32 flag;
};
inline constexpr PasteboardType kPasteboardTypes[] = {
    {"text/plain;charset=utf-8", ZUL_CLIPBOARD_TARGET_TEXT},
    {"text/plain", ZUL_CLIPBOARD_TARGET_TEXT},
    {"UTF8_STRING", ZUL_CLIPBOARD_TARGET_TEXT},
    {"STRING", ZUL_CLIPBOARD_TARGET_TEXT},
    {"TEXT", ZUL_CLIPBOARD_TARGET_TEXT},
    {"image/png", ZUL_CLIPBOARD_TARGET_IMAGE},
    {"image/tiff", ZUL_CLIPBOARD_TARGET_IMAGE},
    {"text/rtf", ZUL_CLIPBOARD_TARGET_RTF},
    {"application/rtf", ZUL_CLIPBOARD_TARGET_RTF},
    {"text/html", ZUL_CLIPBOARD_TARGET_HTML},
};
// The flag of a table type, 0 for any other name.
guint32 pasteboard_type_flag(const std::string &type);
// Pictures another program may copy in a format the protocol has no name
// for (an image viewer's JPEG, an older program's BMP or GIF): read from
// the local clipboard after the table's image types and sent as PNG, which
// is what the remote takes a picture as. Never offered for the remote's
// pictures, which come as PNG and would need an encoder.
inline constexpr const char *kPasteboardConvertedImageTypes[] = {"image/jpeg", "image/bmp", "image/gif"};
// The flag a type the local clipboard lists stands for: the table's, or the
// image flag for one of the converted image types.
guint32 pasteboard_local_type_flag(const std::string &type);

// The most a remote copy's format may be to be kept for pastes through a
// lost connection (a text, a small picture); larger ones are fetched from
// the server at each paste, and go with the session.
inline constexpr gsize kPasteboardKeptLimit = 4 * 1024 * 1024;

// The context GDK runs on: GLib's global default context.
GMainContext *gdk_context();

// How long the provider waits for a reply (10 s; tests shorten it).
void set_provider_deadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds provider_deadline();

// Image conversions through GdkTexture; null when the input is not an image
// of that kind.
GBytes *convert_png_to_tiff(GBytes *png);
// Any picture GDK can load (TIFF, the converted image types) as PNG.
GBytes *convert_image_to_png(GBytes *image);

}  // namespace zul::features::clipboard::platform
