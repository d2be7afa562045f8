// The demo server's shared X desktop: an X display captured through XShm
// (xcb), driven by XDamage so only damaged regions are grabbed, encoded as
// lossless LZ4 RGB tiles the client decodes and, for moving content, as
// H.264; the client's keys, pointer, buttons and wheel injected through
// XTest, its clipboard text exchanged through the CLIPBOARD selection and
// its layout requests applied through RandR. A test and demo peer, not a
// product server: one session at a time.
//
// Without a display name of its own to share, DesktopHost starts a private
// Xvfb with a window manager (openbox), a terminal (xterm) and a clock
// (xclock), so the desktop is alive.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/input_channel_server.hpp>

namespace zul::demo {

// A private X server with a desktop on it: Xvfb, openbox, xterm and xclock,
// stopped (SIGTERM, then waited for) when this goes.
class DesktopHost {
 public:
  // Starts the programs; the reason when one of them is missing or Xvfb
  // does not come up.
  static std::unique_ptr<DesktopHost> start(std::uint32_t width, std::uint32_t height, std::string *why);
  ~DesktopHost();
  DesktopHost(const DesktopHost &) = delete;
  DesktopHost &operator=(const DesktopHost &) = delete;

  // ":N".
  const std::string &display() const { return display_; }

 private:
  DesktopHost() = default;
  std::string display_;
  std::vector<GPid> children_;  // Xvfb first, stopped last
};

class DesktopShare {
 public:
  // Connects to `display` (":1"); the reason when it cannot, or when the X
  // server lacks MIT-SHM, DAMAGE or XTEST.
  static std::unique_ptr<DesktopShare> open(const std::string &display, std::string *why);
  ~DesktopShare();
  DesktopShare(const DesktopShare &) = delete;
  DesktopShare &operator=(const DesktopShare &) = delete;

  std::uint32_t width() const;
  std::uint32_t height() const;
  const std::string &display() const;

  // Streams the desktop over a display channel once the client is ready:
  // the codec answer, the layout and the stream, then a frame whenever the
  // screen is damaged (at most 60 a second, at most two frames the client
  // has not acknowledged in flight). `server` outlives the attachment;
  // detach() before it goes. One attachment at a time: a new one replaces
  // the previous.
  void attach_display(zul::testing::DisplayChannelServer *server);
  void detach_display(zul::testing::DisplayChannelServer *server);
  // What the display channel's handler passes on.
  void display_message(zul::testing::DisplayChannelServer *server, const Zul__Display__ClientMessage &message);

  // Injects one input channel message (keys, pointer motion, buttons, the
  // wheel); others are ignored.
  void input(const Zul__Input__ClientMessage &message);
  // Releases every key and button this share holds down (a session ended).
  void release_all();

  // `lost` runs once when the X server goes away (the connection to it
  // broke: it ended or was killed); the share then grabs and injects
  // nothing more.
  void on_lost(std::function<void()> lost);

  // Where the share's own events go (moving content streamed as video, and
  // back to lossless tiles), one line each.
  void set_reporter(std::function<void(const std::string &line)> report);

  // Sets the screen to `width` x `height` through RandR where the X server
  // allows it (the client then gets the new layout and the whole screen);
  // the reason when it does not.
  bool resize(std::uint32_t width, std::uint32_t height, std::string *why);

  // The X display's CLIPBOARD, as text (UTF-8). `on_text` hears each text
  // another program puts there, and the one there when the watch starts
  // (null: none). set_clipboard_text makes this share the selection's owner
  // with `text` (what the client copied) until another program takes it.
  void watch_clipboard(std::function<void(const std::string &text)> on_text);
  void set_clipboard_text(std::string text);

  // The X server's cursor, as a desktop server gives it to its client:
  // `on_cursor` hears the shown cursor's image (straight A, R, G, B bytes,
  // its id the X server's serial of that cursor) whenever it changes, and
  // the one shown when the watch starts (null: none).
  struct Cursor {
    std::uint64_t id = 0;
    std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
    std::vector<std::uint8_t> argb;
  };
  void watch_cursor(std::function<void(const Cursor &cursor)> on_cursor);

  // Frames sent and the last acknowledged, for the log.
  std::uint64_t frames_sent() const;

  struct State;

 private:
  explicit DesktopShare(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The statuses the input channel starts with for a shared desktop:
// keyboard and mouse active.
std::vector<std::pair<std::int32_t, std::int32_t>> desktop_input_statuses();

}  // namespace zul::demo
