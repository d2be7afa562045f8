// Reading another X program's CLIPBOARD ourselves, over an X connection of
// our own, with the selection protocol's transfer in parts (INCR) done here.
//
// GDK 4.8's X11 reader loses the end of a transfer in parts whenever its
// reader is already waiting for the next part when the owner's closing
// empty part comes: the read never completes (about every second copy of a
// text over the largest single X request, ~1 MiB from xclip). Nothing can
// be asked of that stream to make it finish, so local contents are read
// here on X11; GDK keeps watching the clipboard and serving our own.
//
// The reader runs on the context it is started on, never blocks it, and
// ends by itself when the owner stops answering for the stall time.
#pragma once

#include <gdk/gdk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zul::features::clipboard::platform {

struct X11SelectionRead {
  enum class Outcome {
    data,        // `data` holds what `target` gave
    refused,     // the owner converted none of the targets (or no owner)
    over_limit,  // more than the limit came: `data` holds limit + 1 bytes
    stalled,     // the owner stopped answering; `received` bytes had come
    failed,      // no X connection
  };
  Outcome outcome = Outcome::refused;
  GBytes *data = nullptr;  // owned
  std::string target;
  std::uint64_t received = 0;
};

// The X display's name when `display` is an X11 display (Xlib's headers stay
// in this file's source: their macros clash with names of ours).
std::optional<std::string> x11_display_name(GdkDisplay *display);

// Whether an X program owns the CLIPBOARD of `display` (false off X11).
bool x11_clipboard_has_owner(GdkDisplay *display);

// Reads the CLIPBOARD selection of the X display `display_name` as the first
// of `targets` its owner converts, at most `limit` + 1 bytes (negative: no
// limit); `done` is called once, on `context`.
void x11_read_clipboard(const std::string &display_name, std::vector<std::string> targets, std::int64_t limit,
                        GMainContext *context, std::function<void(X11SelectionRead)> done);

// GDK's own serving of our clipboard to other X programs, watched on
// `display` (nothing off X11; once per display): a program that takes a
// text sent in parts and stops deleting them left GDK's transfer
// unfinished and the whole text in GDK's memory for as long as the viewer
// ran. After the paste stall time without a part taken it is given up:
// the parts left are taken from the program's window in its place, so that
// GDK's transfer ends and lets the text go. Runs on GDK's context.
void x11_watch_stalled_pastes(GdkDisplay *display);
// The other X program's request GDK is handling right now, for the
// provider's write that GDK starts within that handling (never one of a
// MULTIPLE request): GDK gives a write no way to refuse, and answers a
// failed one as a conversion to nothing, which the program takes as an
// empty copy pasted.
struct X11PasteRequest {
  unsigned long requestor = 0, selection = 0, target = 0, property = 0, time = 0;
};
std::optional<X11PasteRequest> x11_current_paste(GdkDisplay *display);
// Tells the program of `request` that the conversion failed (the X
// selection protocol's answer without a property), ahead of GDK's own
// answer, which it then ignores: xclip says the target is not available,
// a GTK program's paste fails.
void x11_refuse_paste(GdkDisplay *display, const X11PasteRequest &request);

// 8 s; tests shorten it.
void set_x11_paste_stall(std::chrono::milliseconds stall);
std::chrono::milliseconds x11_paste_stall();

// How long a read waits for the owner's next answer before it gives up
// (8 s; tests shorten it).
void set_x11_read_stall(std::chrono::milliseconds stall);
std::chrono::milliseconds x11_read_stall();

}  // namespace zul::features::clipboard::platform
