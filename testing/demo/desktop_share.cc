#include "desktop_share.hpp"

#include "demo_png.hpp"

#include "desktop_video.hpp"

#include <glib-unix.h>
#include <lz4.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace zul::demo {

namespace srv = zul::testing;

namespace {

// A frame sends the rectangles the X server reported damaged, those that
// overlap or touch joined, as a viewer of x11vnc's gets them: a typed
// character is its cell and the caret, not the 64 px tiles around them.
// Past kMaxDamageRects reported, or kMaxSentRects joined, a frame sends the
// damaged tiles of the grid instead (neighbours in a row joined, equal spans
// in rows below joined), which also tells moving content (below).
constexpr std::uint32_t kDesktopTile = 64;
constexpr std::size_t kMaxDamageRects = 512;
constexpr std::size_t kMaxSentRects = 48;
// Frames the client has not acknowledged yet that may be on their way.
constexpr std::uint64_t kDesktopMaxInFlight = 2;
// The frame clock: 60 a second at most.
constexpr guint kDesktopFrameIntervalMs = 16;
// Moving content: a tile damaged in kVideoHits frames in a row, and not
// left alone for kVideoCoolUs, is moving; when at least kVideoMinTiles are,
// their bounding box (all the screen when that is most of it) streams as
// H.264 until none has moved for twice kVideoCoolUs, and is then sent
// once more losslessly.
constexpr std::uint8_t kVideoHits = 10;
constexpr std::int64_t kVideoCoolUs = 250 * 1000;
constexpr std::size_t kVideoMinTiles = 12;
constexpr std::uint32_t kLosslessStream = 1, kVideoStream = 2;
constexpr std::uint32_t kLosslessCodec = 1, kVideoCodec = 2;

// The private desktop's framebuffer: the largest size a client's layout
// request can make it.
constexpr std::uint32_t kDesktopMaxWidth = 3840, kDesktopMaxHeight = 2160;

bool desktop_program_found(const char *name) {
  gchar *path = g_find_program_in_path(name);
  const bool found = path != nullptr;
  g_free(path);
  return found;
}

// X keysyms of the key names the client sends for keys without a character:
// (name, location) -> keysym; location 2 is the right-hand key.
struct DesktopSpecialKeysym {
  const char *name;
  int location;  // -1: any
  std::uint32_t keysym;
};
constexpr DesktopSpecialKeysym kDesktopSpecialKeysyms[] = {
    // The keypad's keys without Num Lock (location 3) are its own keysyms.
    {"Home", 3, 0xff95},        {"ArrowLeft", 3, 0xff96},   {"ArrowUp", 3, 0xff97},   {"ArrowRight", 3, 0xff98},
    {"ArrowDown", 3, 0xff99},   {"PageUp", 3, 0xff9a},      {"PageDown", 3, 0xff9b},  {"End", 3, 0xff9c},
    {"Clear", 3, 0xff9d},       {"Insert", 3, 0xff9e},      {"Delete", 3, 0xff9f},
    {"Escape", -1, 0xff1b},     {"Backspace", -1, 0xff08},  {"Delete", -1, 0xffff},   {"ContextMenu", -1, 0xff67},
    {"Enter", 3, 0xff8d},       {"Enter", -1, 0xff0d},      {"Tab", -1, 0xff09},      {"Clear", -1, 0xff0b},
    {"Home", -1, 0xff50},       {"End", -1, 0xff57},        {"PageDown", -1, 0xff56}, {"PageUp", -1, 0xff55},
    {"ArrowRight", -1, 0xff53}, {"ArrowDown", -1, 0xff54},  {"ArrowLeft", -1, 0xff51}, {"ArrowUp", -1, 0xff52},
    {"Help", -1, 0xff6a},       {"Insert", -1, 0xff63},     {"CapsLock", -1, 0xffe5}, {"NumLock", -1, 0xff7f},
    {"ScrollLock", -1, 0xff14}, {"PrintScreen", -1, 0xff61}, {"Pause", -1, 0xff13},
    {"OS", 2, 0xffec},          {"OS", -1, 0xffeb},         {"Meta", 2, 0xffec},      {"Meta", -1, 0xffeb},
    {"Control", 2, 0xffe4},     {"Control", -1, 0xffe3},    {"Shift", 2, 0xffe2},     {"Shift", -1, 0xffe1},
    {"Alt", 2, 0xffea},         {"Alt", -1, 0xffe9},        {"AudioVolumeDown", -1, 0x1008ff11},
    {"AudioVolumeUp", -1, 0x1008ff13}, {"AudioVolumeMute", -1, 0x1008ff12},
};

std::optional<std::uint32_t> desktop_special_keysym(const std::string &name, int location) {
  if (name.size() >= 2 && name[0] == 'F' && name.size() <= 3 && g_ascii_isdigit(name[1])) {
    const int n = std::atoi(name.c_str() + 1);
    if (n >= 1 && n <= 35) return 0xffbe + static_cast<std::uint32_t>(n - 1);
  }
  for (const DesktopSpecialKeysym &k : kDesktopSpecialKeysyms)
    if (name == k.name && (k.location < 0 || k.location == location)) return k.keysym;
  return std::nullopt;
}

// The keysym of one character: Latin-1 as it is, other code points in the
// Unicode keysym range; control characters by their keys; a digit or an
// operator typed on the keypad (location 3) as the keypad's keysym.
std::optional<std::uint32_t> desktop_character_keysym(const std::string &text, int location = 0) {
  if (text.empty() || !g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  const gunichar c = g_utf8_get_char(text.c_str());
  if (location == 3) {
    if (c >= '0' && c <= '9') return 0xffb0 + (c - '0');
    switch (c) {
      case '*': return 0xffaa;
      case '+': return 0xffab;
      case '-': return 0xffad;
      case '.': return 0xffae;
      case ',': return 0xffac;
      case '/': return 0xffaf;
      case '=': return 0xffbd;
      default: break;
    }
  }
  if (c == '\r' || c == '\n') return 0xff0d;
  if (c == '\t') return 0xff09;
  if (c == 8) return 0xff08;
  if (c == 27) return 0xff1b;
  if (c == 127) return 0xffff;
  if (c < 0x20) return std::nullopt;
  if (c < 0x100) return c;
  // X's own keysym where it has one (EuroSign, not U20AC): the keysym a
  // keyboard's key gives, which a program's shortcuts match.
  if (const xkb_keysym_t sym = xkb_utf32_to_keysym(c); sym != XKB_KEY_NoSymbol) return sym;
  return 0x01000000u + c;
}

// Sets the screen of `root` to `width` x `height` through RandR 1.2: the
// first output with a CRTC shows a mode of that size (made and added to the
// output when it has none), the screen resized around it. The reason when
// the X server does not allow it (no RandR, a size beyond its range).
bool desktop_randr_resize(xcb_connection_t *c, xcb_window_t root, std::uint32_t width, std::uint32_t height,
                          std::string *why) {
  const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) {
    *why = "the X server has no RandR";
    return false;
  }
  free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  xcb_randr_get_screen_size_range_reply_t *range =
      xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, root), nullptr);
  if (range == nullptr) {
    *why = "the X server gives no screen size range";
    return false;
  }
  const bool fits = width >= range->min_width && height >= range->min_height && width <= range->max_width &&
                    height <= range->max_height;
  const std::string limits = std::to_string(range->min_width) + "x" + std::to_string(range->min_height) + " to " +
                             std::to_string(range->max_width) + "x" + std::to_string(range->max_height);
  free(range);
  if (!fits) {
    *why = std::to_string(width) + "x" + std::to_string(height) + " is outside the screen's range, " + limits;
    return false;
  }
  xcb_randr_get_screen_resources_current_reply_t *res = xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr);
  if (res == nullptr) {
    *why = "the X server gives no screen resources";
    return false;
  }
  const xcb_randr_output_t *outputs = xcb_randr_get_screen_resources_current_outputs(res);
  xcb_randr_output_t output = 0;
  xcb_randr_crtc_t crtc = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res) && output == 0; ++i) {
    xcb_randr_get_output_info_reply_t *info =
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr);
    if (info != nullptr && info->crtc != 0) {
      output = outputs[i];
      crtc = info->crtc;
    }
    free(info);
  }
  if (output == 0) {
    free(res);
    *why = "the X server has no output with a CRTC";
    return false;
  }
  xcb_randr_mode_t mode = 0;
  const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_current_modes(res);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res); ++i)
    if (modes[i].width == width && modes[i].height == height) mode = modes[i].id;
  const xcb_timestamp_t config_time = res->config_timestamp;
  free(res);
  xcb_generic_error_t *error = nullptr;
  if (mode == 0) {
    // A mode of that size: the timings matter to no virtual screen, only
    // that they are consistent (60 Hz).
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    xcb_randr_mode_info_t info{};
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.hsync_start = info.width;
    info.hsync_end = info.width;
    info.htotal = info.width;
    info.vsync_start = info.height;
    info.vsync_end = info.height;
    info.vtotal = info.height;
    info.dot_clock = std::uint32_t{info.htotal} * info.vtotal * 60;
    info.name_len = static_cast<std::uint16_t>(name.size());
    xcb_randr_create_mode_reply_t *made =
        xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, root, info, static_cast<std::uint32_t>(name.size()),
                                                             name.c_str()),
                                    &error);
    if (made == nullptr) {
      free(error);
      *why = "the X server did not take a " + name + " mode";
      return false;
    }
    mode = made->mode;
    free(made);
    error = xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode));
    if (error != nullptr) {
      free(error);
      *why = "the X server did not add the " + name + " mode to its output";
      return false;
    }
  }
  // The CRTC off, the screen resized, the CRTC on with the new mode (a CRTC
  // must fit the screen at every step).
  xcb_randr_set_crtc_config_reply_t *off = xcb_randr_set_crtc_config_reply(
      c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config_time, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, 0,
                                   nullptr),
      &error);
  free(off);
  if (error != nullptr) {
    free(error);
    *why = "the X server did not turn its CRTC off";
    return false;
  }
  const auto mm = [](std::uint32_t px) { return static_cast<std::uint32_t>(px * 25.4 / 96 + 0.5); };
  error = xcb_request_check(c, xcb_randr_set_screen_size_checked(c, root, static_cast<std::uint16_t>(width),
                                                                  static_cast<std::uint16_t>(height), mm(width),
                                                                  mm(height)));
  if (error != nullptr) {
    free(error);
    *why = "the X server refused the screen size " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  xcb_randr_set_crtc_config_reply_t *on = xcb_randr_set_crtc_config_reply(
      c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config_time, 0, 0, mode, XCB_RANDR_ROTATION_ROTATE_0, 1,
                                   &output),
      &error);
  const bool set = on != nullptr && on->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  free(on);
  if (error != nullptr || !set) {
    free(error);
    *why = "the X server did not show the " + std::to_string(width) + "x" + std::to_string(height) + " mode";
    return false;
  }
  return true;
}

}  // namespace

// ---- the private desktop ----------------------------------------------------

std::unique_ptr<DesktopHost> DesktopHost::start(std::uint32_t width, std::uint32_t height, std::string *why) {
  for (const char *tool : {"Xvfb", "openbox", "xterm", "xclock"}) {
    if (!desktop_program_found(tool)) {
      *why = std::string(tool) + " is not installed (Debian packages xvfb, openbox, xterm, x11-apps: scripts/install-deps --build)";
      return nullptr;
    }
  }
  std::unique_ptr<DesktopHost> host(new DesktopHost());
  int fds[2];
  if (pipe(fds) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string fd_text = std::to_string(fds[1]);
  // The framebuffer as large as a client may ask for (RandR resizes within
  // it), shown at the size asked for here.
  const std::string screen = std::to_string(std::max(width, kDesktopMaxWidth)) + "x" +
                             std::to_string(std::max(height, kDesktopMaxHeight)) + "x24";
  // -displayfd: a free display number, written once the server accepts
  // clients; -noreset: the server does not start over when its last client
  // leaves (a client connecting meanwhile would fail).
  const gchar *xvfb[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-noreset", "-nolisten", "tcp",
                         "-screen", "0", screen.c_str(), nullptr};
  GError *error = nullptr;
  GPid pid = 0;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  const int source_fds[] = {fds[1]};
  const int target_fds[] = {fds[1]};
  const bool spawned = g_spawn_async_with_pipes_and_fds(nullptr, xvfb, nullptr, flags, nullptr, nullptr, -1, null_fd,
                                                        null_fd, source_fds, target_fds, 1, &pid, nullptr, nullptr,
                                                        nullptr, &error);
  close(fds[1]);
  if (!spawned) {
    *why = std::string("cannot start Xvfb: ") + error->message;
    g_error_free(error);
    close(fds[0]);
    if (null_fd >= 0) close(null_fd);
    return nullptr;
  }
  host->children_.push_back(pid);
  std::string number;
  char c = 0;
  // The pipe closes if Xvfb dies before it is ready.
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    *why = "Xvfb did not start";
    if (null_fd >= 0) close(null_fd);
    return nullptr;
  }
  host->display_ = ":" + number;
  {
    xcb_connection_t *c = xcb_connect(host->display_.c_str(), nullptr);
    std::string resize_why;
    const bool resized = c != nullptr && xcb_connection_has_error(c) == 0 &&
                         desktop_randr_resize(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, width, height,
                                              &resize_why);
    if (c != nullptr) xcb_disconnect(c);
    if (!resized) {
      *why = "Xvfb cannot be set to " + std::to_string(width) + "x" + std::to_string(height) + ": " + resize_why;
      if (null_fd >= 0) close(null_fd);
      return nullptr;
    }
  }
  gchar **env = g_environ_setenv(g_get_environ(), "DISPLAY", host->display_.c_str(), TRUE);
  const std::vector<std::vector<const gchar *>> programs = {
      {"openbox", nullptr},
      // Both inside the top-left 1024x600, which a viewer window shows whole
      // even at 1:1.
      {"xterm", "-geometry", "80x26+24+24", "-fa", "Monospace", "-fs", "11", "-title", "terminal", nullptr},
      {"xclock", "-geometry", "200x200+780+24", "-update", "1", nullptr},
  };
  for (const auto &argv : programs) {
    GPid child = 0;
    // From the home folder: the terminal's prompt starts there.
    if (!g_spawn_async_with_pipes_and_fds(g_get_home_dir(), argv.data(), env, flags, nullptr, nullptr, -1, null_fd, null_fd,
                                          nullptr, nullptr, 0, &child, nullptr, nullptr, nullptr, &error)) {
      *why = std::string("cannot start ") + argv[0] + ": " + error->message;
      g_error_free(error);
      g_strfreev(env);
      if (null_fd >= 0) close(null_fd);
      return nullptr;
    }
    host->children_.push_back(child);
    // The window manager first, so the others get their frames.
    if (argv[0] == std::string("openbox")) g_usleep(300 * 1000);
  }
  g_strfreev(env);
  if (null_fd >= 0) close(null_fd);
  return host;
}

DesktopHost::~DesktopHost() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    kill(*it, SIGTERM);
    int status = 0;
    waitpid(*it, &status, 0);
    g_spawn_close_pid(*it);
  }
}

// ---- the share ------------------------------------------------------------

struct DesktopShare::State {
  std::string display;
  xcb_connection_t *c = nullptr;
  xcb_window_t root = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t damage_event = 0;
  xcb_damage_damage_t damage = 0;
  xcb_shm_seg_t seg = 0;
  int shm_id = -1;
  std::uint8_t *shm = nullptr;
  std::size_t shm_bytes = 0;
  // RandR: the screen's size follows the client's layout requests where the
  // X server allows it, and a resize by anyone is followed.
  bool randr = false;
  std::uint8_t randr_event = 0;
  std::uint32_t max_width = 0, max_height = 0;
  guint watch = 0;
  GSource *clock = nullptr;
  // The X server went away (its connection broke): nothing is grabbed or
  // injected any more, and `on_lost` has heard it once.
  bool lost = false;
  std::function<void()> on_lost;

  // Damaged tiles, row by row.
  std::uint32_t cols = 0, rows = 0;
  std::vector<std::uint8_t> dirty;
  bool any_dirty = false;
  // The damaged rectangles as reported since the last frame, unless there
  // were too many (damage_overflow: the frame sends the tiles).
  std::vector<srv::display::Rect> damaged;
  bool damage_overflow = false;

  srv::DisplayChannelServer *server = nullptr;
  bool streaming = false;
  bool paused = false;  // the client asked for no frames until it resumes

  // Video for moving content, when the client decodes H.264.
  bool h264 = false;
  std::vector<std::uint8_t> hits;           // per tile: frames in a row it was damaged
  std::vector<std::int64_t> last_hit_us;    // per tile
  std::optional<srv::display::Rect> video_rect;
  std::unique_ptr<DesktopVideo> video;
  std::uint64_t video_frames = 0;
  std::int64_t video_moved_us = 0;
  bool video_failed = false;
  std::uint64_t video_region_frames = 0;
  std::function<void(const std::string &)> report;
  std::uint64_t frame = 0, acked = 0;
  std::int64_t last_frame_us = 0;
  std::vector<std::uint8_t> rgb, packed;

  // The keyboard: keysym -> (keycode, shift level) from the X server's map,
  // keycodes free to take a keysym the map lacks, and what is held down.
  std::uint8_t min_keycode = 8, max_keycode = 255;
  std::map<std::uint32_t, std::pair<std::uint8_t, int>> keysyms;
  std::vector<std::uint8_t> spare;
  std::size_t next_spare = 0;
  std::set<std::uint8_t> bound;  // the spare keycodes given a keysym, still ours to give again
  std::uint8_t shift_keycode = 0;
  std::map<std::string, std::vector<std::uint8_t>> held_keys;  // what a key's down pressed
  std::set<std::uint8_t> held_codes;
  std::set<std::uint8_t> held_buttons;
  int wheel[2] = {0, 0};  // the wheel's remainder of a notch (120), per axis

  // The clipboard: a window of ours that owns CLIPBOARD while it holds the
  // client's text, and asks the owner for its text when another program
  // takes the selection (XFixes tells).
  std::uint8_t fixes_event = 0;
  xcb_window_t clip_window = 0;
  xcb_atom_t a_clipboard = 0, a_targets = 0, a_utf8 = 0, a_text = 0, a_plain_utf8 = 0, a_property = 0, a_incr = 0,
             a_timestamp = 0, a_atom = 0;
  bool clip_owned = false;
  std::string clip_text;  // ours, while owned
  std::function<void(const std::string &)> on_clipboard;
  std::uint32_t max_property_bytes = 0;
  std::function<void(const DesktopShare::Cursor &)> on_cursor;

  // The cursor shown now, its premultiplied pixels made straight again.
  DesktopShare::Cursor shown_cursor() {
    DesktopShare::Cursor out;
    xcb_xfixes_get_cursor_image_reply_t *r =
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (r == nullptr) return out;
    out.id = std::uint64_t{r->cursor_serial} + 1;  // never 0, which names no cursor
    out.width = r->width;
    out.height = r->height;
    out.hotspot_x = r->xhot;
    out.hotspot_y = r->yhot;
    const std::uint32_t *pixels = xcb_xfixes_get_cursor_image_cursor_image(r);
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r);
    out.argb.reserve(static_cast<std::size_t>(n) * 4);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t p = pixels[i], a = p >> 24;
      const auto straight = [a](std::uint32_t v) { return std::uint8_t(a == 0 ? 0 : std::min<std::uint32_t>(255, v * 255 / a)); };
      out.argb.insert(out.argb.end(), {std::uint8_t(a), straight((p >> 16) & 0xff), straight((p >> 8) & 0xff), straight(p & 0xff)});
    }
    free(r);
    return out;
  }

  xcb_atom_t intern(const char *name) {
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return atom;
  }

  void clipboard_setup() {
    clip_window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, clip_window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    a_clipboard = intern("CLIPBOARD");
    a_targets = intern("TARGETS");
    a_utf8 = intern("UTF8_STRING");
    a_text = intern("TEXT");
    a_plain_utf8 = intern("text/plain;charset=utf-8");
    a_property = intern("ZUL_CLIPBOARD");
    a_incr = intern("INCR");
    a_timestamp = intern("TIMESTAMP");
    a_atom = XCB_ATOM_ATOM;
    // One property must hold a whole text (no INCR transfers): the largest
    // request less its header.
    max_property_bytes = xcb_get_maximum_request_length(c) * 4 - 64;
    xcb_xfixes_select_selection_input(c, clip_window, a_clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }

  // Asks CLIPBOARD's owner for its text (UTF-8 first, Latin-1 after), into
  // our window's property; the answer comes as a SelectionNotify.
  void fetch_clipboard(xcb_atom_t target) {
    xcb_convert_selection(c, clip_window, a_clipboard, target, a_property, XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  void clipboard_owner_changed(const xcb_xfixes_selection_notify_event_t *e) {
    if (e->selection != a_clipboard || e->owner == clip_window) return;
    if (e->owner == XCB_NONE) return;  // emptied: the client keeps what it was offered last
    fetch_clipboard(a_utf8);
  }

  void clipboard_fetched(const xcb_selection_notify_event_t *e) {
    if (e->requestor != clip_window || e->selection != a_clipboard) return;
    if (e->property == XCB_ATOM_NONE) {
      // No UTF-8 from this owner: its Latin-1 text, if it has one.
      if (e->target == a_utf8) fetch_clipboard(XCB_ATOM_STRING);
      return;
    }
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 1, clip_window, a_property, XCB_GET_PROPERTY_TYPE_ANY, 0, max_property_bytes / 4), nullptr);
    if (r == nullptr) return;
    const bool incr = r->type == a_incr;
    std::string text(static_cast<const char *>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
    const xcb_atom_t type = r->type;
    free(r);
    // Texts larger than one property (INCR) are not taken.
    if (incr || (type != a_utf8 && type != XCB_ATOM_STRING)) return;
    if (type == XCB_ATOM_STRING) {
      gchar *utf8 = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", "ISO-8859-1", nullptr, nullptr,
                              nullptr);
      text = utf8 != nullptr ? utf8 : "";
      g_free(utf8);
    } else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      text = valid;
      g_free(valid);
    }
    if (on_clipboard) on_clipboard(text);
  }

  void answer_request(const xcb_selection_request_event_t *e) {
    xcb_atom_t property = e->property != XCB_ATOM_NONE ? e->property : e->target;  // an old client's request
    const auto put = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void *data) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, property, type, format, count, data);
    };
    if (!clip_owned || e->selection != a_clipboard) {
      property = XCB_ATOM_NONE;
    } else if (e->target == a_targets) {
      const xcb_atom_t targets[] = {a_targets, a_timestamp, a_utf8, a_plain_utf8, a_text, XCB_ATOM_STRING};
      put(a_atom, 32, 6, targets);
    } else if ((e->target == a_utf8 || e->target == a_plain_utf8 || e->target == a_text) &&
               clip_text.size() <= max_property_bytes) {
      put(e->target == a_plain_utf8 ? a_plain_utf8 : a_utf8, 8, static_cast<std::uint32_t>(clip_text.size()),
          clip_text.data());
    } else if (e->target == XCB_ATOM_STRING && clip_text.size() <= max_property_bytes) {
      gchar *latin1 = g_convert_with_fallback(clip_text.data(), static_cast<gssize>(clip_text.size()), "ISO-8859-1",
                                              "UTF-8", "?", nullptr, nullptr, nullptr);
      const std::string bytes = latin1 != nullptr ? latin1 : "";
      g_free(latin1);
      put(XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(bytes.size()), bytes.data());
    } else {
      property = XCB_ATOM_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = e->time;
    notify.requestor = e->requestor;
    notify.selection = e->selection;
    notify.target = e->target;
    notify.property = property;
    xcb_send_event(c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
    xcb_flush(c);
  }

  ~State() {
    if (clock != nullptr) {
      g_source_destroy(clock);
      g_source_unref(clock);
    }
    if (watch != 0) g_source_remove(watch);
    if (c != nullptr) {
      if (seg != 0) xcb_shm_detach(c, seg);
      if (damage != 0) xcb_damage_destroy(c, damage);
      if (clip_window != 0) xcb_destroy_window(c, clip_window);
      xcb_flush(c);
      xcb_disconnect(c);
    }
    if (shm != nullptr) shmdt(shm);
  }

  void mark(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0 || x >= width || y >= height) return;
    const std::uint32_t x1 = std::min(width, x + w), y1 = std::min(height, y + h);
    for (std::uint32_t ty = y / kDesktopTile; ty <= (y1 - 1) / kDesktopTile; ++ty)
      for (std::uint32_t tx = x / kDesktopTile; tx <= (x1 - 1) / kDesktopTile; ++tx) dirty[ty * cols + tx] = 1;
    any_dirty = true;
    if (damage_overflow) return;
    if (damaged.size() >= kMaxDamageRects) {
      damage_overflow = true;
      damaged.clear();
      return;
    }
    damaged.push_back({x, y, x1 - x, y1 - y});
  }
  void mark_all() { mark(0, 0, width, height); }

  // One shared segment that holds `bytes` (any rectangle of the screen).
  bool ensure_segment(std::size_t bytes, std::string *why) {
    if (bytes <= shm_bytes) return true;
    if (seg != 0) {
      xcb_shm_detach(c, seg);
      seg = 0;
    }
    if (shm != nullptr) {
      shmdt(shm);
      shm = nullptr;
      shm_bytes = 0;
    }
    shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_id < 0) {
      *why = std::string("shmget: ") + std::strerror(errno);
      return false;
    }
    void *addr = shmat(shm_id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
      shmctl(shm_id, IPC_RMID, nullptr);
      *why = std::string("shmat: ") + std::strerror(errno);
      return false;
    }
    shm = static_cast<std::uint8_t *>(addr);
    seg = xcb_generate_id(c);
    xcb_generic_error_t *error =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(shm_id), 0));
    // Marked for removal now: it goes once both sides detach, even if this
    // process is killed.
    shmctl(shm_id, IPC_RMID, nullptr);
    if (error != nullptr) {
      free(error);
      seg = 0;
      *why = "the X display " + display + " cannot attach shared memory (is it on another machine?)";
      return false;
    }
    shm_bytes = bytes;
    return true;
  }

  // The screen is `w` x `h` now: the grid and segment follow, the client
  // gets the new layout and the whole screen.
  void resized(std::uint32_t w, std::uint32_t h) {
    if (w == width && h == height) return;
    std::string why;
    if (!ensure_segment(std::size_t{w} * h * 4, &why)) return;
    width = w;
    height = h;
    cols = (width + kDesktopTile - 1) / kDesktopTile;
    rows = (height + kDesktopTile - 1) / kDesktopTile;
    dirty.assign(std::size_t{cols} * rows, 0);
    reset_heat();
    send_layout();
    mark_all();
  }

  // The screen's layout to the client that streams (after Ready, which
  // sends the first one itself).
  void send_layout() {
    if (server == nullptr || !streaming || server->ended()) return;
    server->send(srv::display::display_layout({{"head-0", {0, 0, width, height}}}));
    if (report) report("display channel: layout sent " + std::to_string(width) + "x" + std::to_string(height));
  }


  void drain_events(bool read_socket) {
    for (;;) {
      xcb_generic_event_t *event = read_socket ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c);
      if (event == nullptr) break;
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == damage_event + XCB_DAMAGE_NOTIFY) {
        auto *d = reinterpret_cast<xcb_damage_notify_event_t *>(event);
        mark(static_cast<std::uint32_t>(std::max<int>(0, d->area.x)),
             static_cast<std::uint32_t>(std::max<int>(0, d->area.y)), d->area.width, d->area.height);
      } else if (randr && type == randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        // The screen's size now, not the event's: a resize of our own turns
        // the CRTC off and on around the new size, and the events of those
        // steps, read after it, still carry the old size. Taken from them the
        // client was sent the old layout and the new one again after the
        // answer to its request, and mapped the display three times.
        auto *e = reinterpret_cast<xcb_randr_screen_change_notify_event_t *>(event);
        if (e->root == root) {
          if (xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr)) {
            resized(g->width, g->height);
            free(g);
          }
        }
      } else if (type == fixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
        if (on_cursor) on_cursor(shown_cursor());
      } else if (type == fixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
        clipboard_owner_changed(reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event));
      } else if (type == XCB_SELECTION_NOTIFY) {
        clipboard_fetched(reinterpret_cast<xcb_selection_notify_event_t *>(event));
      } else if (type == XCB_SELECTION_REQUEST) {
        answer_request(reinterpret_cast<xcb_selection_request_event_t *>(event));
      } else if (type == XCB_MAPPING_NOTIFY &&
                 reinterpret_cast<xcb_mapping_notify_event_t *>(event)->request == XCB_MAPPING_KEYBOARD) {
        // The desktop's layout changed (setxkbmap there, or a keycode bound
        // here): the keysyms are read again, or a keysym went to the keycode
        // that held it before the change (AltGr+e under a new layout typed
        // what that keycode holds now).
        load_keyboard();
      } else if (type == XCB_SELECTION_CLEAR) {
        auto *e = reinterpret_cast<xcb_selection_clear_event_t *>(event);
        if (e->selection == a_clipboard) {
          clip_owned = false;
          clip_text.clear();
        }
      }
      free(event);
    }
  }

  // Rectangles that overlap or touch, joined into their bounding box until
  // none do; empty when more than kMaxSentRects are left.
  static std::vector<srv::display::Rect> joined(std::vector<srv::display::Rect> rects) {
    const auto meet = [](const srv::display::Rect &a, const srv::display::Rect &b) {
      return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
    };
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < rects.size(); ++i)
        for (std::size_t j = i + 1; j < rects.size();) {
          if (!meet(rects[i], rects[j])) {
            ++j;
            continue;
          }
          srv::display::Rect &a = rects[i];
          const srv::display::Rect &b = rects[j];
          const std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
          const std::uint32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
          a = {x0, y0, x1 - x0, y1 - y0};
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          again = true;
        }
    }
    if (rects.size() > kMaxSentRects) rects.clear();
    return rects;
  }

  // What of `r` lies outside `v`: up to four strips (above, below, left,
  // right of it).
  static std::vector<srv::display::Rect> outside(const srv::display::Rect &r, const srv::display::Rect &v) {
    const std::uint32_t r1x = r.x + r.width, r1y = r.y + r.height, v1x = v.x + v.width, v1y = v.y + v.height;
    if (v.x >= r1x || v1x <= r.x || v.y >= r1y || v1y <= r.y) return {r};
    std::vector<srv::display::Rect> out;
    const std::uint32_t top = std::max(r.y, v.y), bottom = std::min(r1y, v1y);
    if (v.y > r.y) out.push_back({r.x, r.y, r.width, v.y - r.y});
    if (v1y < r1y) out.push_back({r.x, v1y, r.width, r1y - v1y});
    if (v.x > r.x) out.push_back({r.x, top, v.x - r.x, bottom - top});
    if (v1x < r1x) out.push_back({v1x, top, r1x - v1x, bottom - top});
    return out;
  }

  // The damaged rectangles of this frame: those the X server reported,
  // joined, less what the video region holds (its frames carry it); else
  // the runs of dirty tiles.
  std::vector<srv::display::Rect> damaged_rects() {
    std::vector<srv::display::Rect> out = damage_overflow ? std::vector<srv::display::Rect>{} : joined(damaged);
    const bool exact = !out.empty();
    damaged.clear();
    damage_overflow = false;
    if (exact) {
      if (video_rect) {
        std::vector<srv::display::Rect> left;
        for (const srv::display::Rect &r : out)
          for (const srv::display::Rect &part : outside(r, *video_rect)) left.push_back(part);
        out = std::move(left);
      }
      std::fill(dirty.begin(), dirty.end(), 0);
      any_dirty = false;
      return out;
    }
    return dirty_tile_rects();
  }

  // The runs of dirty tiles in a row, a run joined with the one above when
  // it spans the same columns.
  std::vector<srv::display::Rect> dirty_tile_rects() {
    std::vector<srv::display::Rect> out;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> open;  // (x, w) -> index, rows ending above
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
      std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> next;
      for (std::uint32_t tx = 0; tx < cols;) {
        if (!dirty[ty * cols + tx]) {
          ++tx;
          continue;
        }
        std::uint32_t end = tx;
        while (end < cols && dirty[ty * cols + end]) ++end;
        const std::uint32_t x = tx * kDesktopTile, w = std::min(width, end * kDesktopTile) - x;
        const std::uint32_t y = ty * kDesktopTile, h = std::min(height, (ty + 1) * kDesktopTile) - y;
        const auto key = std::make_pair(x, w);
        if (auto it = open.find(key); it != open.end()) {
          out[it->second].height += h;
          next[key] = it->second;
        } else {
          out.push_back({x, y, w, h});
          next[key] = out.size() - 1;
        }
        tx = end;
      }
      open = std::move(next);
    }
    std::fill(dirty.begin(), dirty.end(), 0);
    any_dirty = false;
    return out;
  }

  // The whole screen as the client asked for it (PNG, or JPEG when asked):
  // a screenshot result with the image, or a failure when the grab fails.
  void answer_screenshot(const Zul__Display__ScreenshotRequest *request) {
    const bool png = request == nullptr || request->format == ZUL__DISPLAY__SCREENSHOT_REQUEST__SCREENSHOT_FORMAT__PNG;
    std::vector<std::uint8_t> image;
    xcb_generic_error_t *error = nullptr;
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        &error);
    free(error);
    const std::size_t pixels = std::size_t{width} * height;
    if (reply != nullptr && static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= pixels * 4) {
      // 32 bits a pixel, blue first (the depth-24 TrueColor visual).
      std::vector<std::uint8_t> shot(pixels * 3);
      const std::uint8_t *src = xcb_get_image_data(reply);
      for (std::size_t i = 0; i < pixels; ++i, src += 4) {
        shot[i * 3] = src[2];
        shot[i * 3 + 1] = src[1];
        shot[i * 3 + 2] = src[0];
      }
      image = png ? zul::demo::png_of_rgb(shot.data(), width, height, std::size_t{width} * 3)
                  : zul::demo::jpeg_of_rgb(shot.data(), width, height);
    }
    free(reply);
    if (image.empty()) {
      if (report) report("display channel: screenshot requested, the screen could not be taken");
      server->send(srv::display::screenshot_result(ZUL__DISPLAY__SCREENSHOT_STATUS__ERROR_GENERIC, 0, 0));
      return;
    }
    if (report)
      report("display channel: screenshot requested, sent " + std::to_string(width) + "x" + std::to_string(height) +
             (png ? " PNG" : " JPEG") + " of the screen (" + std::to_string(image.size()) + " bytes)");
    server->send(srv::display::screenshot_result(ZUL__DISPLAY__SCREENSHOT_STATUS__OK, width, height), image);
  }

  // Grabs one rectangle into the shared segment and sends it as an LZ4 RGB
  // tile of frame `frame`.
  bool send_rect(const srv::display::Rect &r) {
    xcb_generic_error_t *error = nullptr;
    xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &error);
    if (reply == nullptr) {
      free(error);
      return false;
    }
    free(reply);
    // 32 bits a pixel, blue first (the depth-24 TrueColor visual): RGB rows.
    const std::size_t pixels = std::size_t{r.width} * r.height;
    rgb.resize(pixels * 3);
    const std::uint8_t *src = shm;
    std::uint8_t *dst = rgb.data();
    for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
    packed.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(rgb.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char *>(rgb.data()), reinterpret_cast<char *>(packed.data()),
                                       static_cast<int>(rgb.size()), static_cast<int>(packed.size()));
    if (n <= 0) return false;
    packed.resize(static_cast<std::size_t>(n));
    srv::display::Tile t;
    t.stream_id = 1;
    t.frame_index = frame;
    t.send_timestamp = t.grab_timestamp = g_get_monotonic_time();
    t.rect = r;
    server->send(srv::display::tile_update(t), packed);
    return true;
  }

  void reset_heat() {
    hits.assign(std::size_t{cols} * rows, 0);
    last_hit_us.assign(std::size_t{cols} * rows, 0);
    if (video_rect) stop_video(false);
  }

  // The tiles damaged in this frame heat up, those left alone cool down;
  // the bounding box of the moving ones when there are enough of them.
  std::optional<srv::display::Rect> moving_box(std::int64_t now) {
    std::uint32_t x0 = cols, y0 = rows, x1 = 0, y1 = 0;
    std::size_t moving = 0;
    for (std::uint32_t ty = 0; ty < rows; ++ty)
      for (std::uint32_t tx = 0; tx < cols; ++tx) {
        const std::size_t i = std::size_t{ty} * cols + tx;
        if (dirty[i]) {
          hits[i] = static_cast<std::uint8_t>(std::min(255, hits[i] + 1));
          last_hit_us[i] = now;
        } else if (now - last_hit_us[i] > kVideoCoolUs) {
          hits[i] = 0;
        }
        if (hits[i] < kVideoHits) continue;
        ++moving;
        x0 = std::min(x0, tx), y0 = std::min(y0, ty), x1 = std::max(x1, tx + 1), y1 = std::max(y1, ty + 1);
      }
    if (moving < kVideoMinTiles) return std::nullopt;
    // Most of the screen: all of it, so growing never restarts the video.
    if (std::size_t{x1 - x0} * (y1 - y0) * 2 >= std::size_t{cols} * rows) x0 = 0, y0 = 0, x1 = cols, y1 = rows;
    const std::uint32_t x = x0 * kDesktopTile, y = y0 * kDesktopTile;
    // 4:2:0 needs even sizes: an odd edge column or row stays lossless.
    const std::uint32_t w = (std::min(width, x1 * kDesktopTile) - x) & ~1u;
    const std::uint32_t h = (std::min(height, y1 * kDesktopTile) - y) & ~1u;
    if (w < kDesktopTile || h < kDesktopTile) return std::nullopt;
    return srv::display::Rect{x, y, w, h};
  }

  static bool covers(const srv::display::Rect &outer, const srv::display::Rect &inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
  }

  // A new encoder (and stream, so the client's decoder starts over) for `r`.
  void start_video(const srv::display::Rect &r) {
    if (video_rect) server->send(srv::display::stream_end(kVideoStream));
    std::string why;
    video = DesktopVideo::open(r.width, r.height, 60, &why);
    if (!video) {
      // Lossless it stays.
      video_failed = true;
      video_rect.reset();
      std::fprintf(stderr, "zul-demo-server: no video for moving content: %s\n", why.c_str());
      return;
    }
    video_rect = r;
    video_region_frames = 0;
    server->send(srv::display::stream_start(kVideoStream, kVideoCodec, 0));
    if (report)
      report("display channel: moving content at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
             std::to_string(r.width) + "x" + std::to_string(r.height) + ", streamed as H.264");
  }

  // Back to lossless tiles: the region once more exactly as it is now.
  void stop_video(bool refresh) {
    if (!video_rect) return;
    const srv::display::Rect r = *video_rect;
    video_rect.reset();
    video.reset();
    if (server != nullptr && !server->ended()) server->send(srv::display::stream_end(kVideoStream));
    // The refresh is no movement: the region's tiles start cold.
    for (std::uint32_t ty = r.y / kDesktopTile; ty * kDesktopTile < r.y + r.height && ty < rows; ++ty)
      for (std::uint32_t tx = r.x / kDesktopTile; tx * kDesktopTile < r.x + r.width && tx < cols; ++tx) {
        hits[std::size_t{ty} * cols + tx] = 0;
        last_hit_us[std::size_t{ty} * cols + tx] = 0;
      }
    if (refresh) mark(r.x, r.y, r.width, r.height);
    if (refresh && report)
      report("display channel: the moving content stopped after " + std::to_string(video_region_frames) +
             " H.264 frames, sent losslessly again");
  }

  // Clears the dirty tiles the video region holds whole; whether any was.
  bool take_video_damage() {
    const srv::display::Rect &r = *video_rect;
    bool any = false;
    for (std::uint32_t ty = r.y / kDesktopTile; ty * kDesktopTile < r.y + r.height; ++ty)
      for (std::uint32_t tx = r.x / kDesktopTile; tx * kDesktopTile < r.x + r.width; ++tx) {
        const srv::display::Rect tile{tx * kDesktopTile, ty * kDesktopTile, kDesktopTile, kDesktopTile};
        std::uint8_t &d = dirty[std::size_t{ty} * cols + tx];
        if (!d || !covers(r, tile)) continue;
        d = 0;
        any = true;
      }
    return any;
  }

  // Grabs the video region and sends its picture as one H.264 access unit.
  void send_video(std::int64_t grab) {
    const srv::display::Rect &r = *video_rect;
    xcb_generic_error_t *error = nullptr;
    xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &error);
    if (reply == nullptr) {
      free(error);
      return;
    }
    free(reply);
    std::vector<std::uint8_t> unit = video->encode(shm, std::size_t{r.width} * 4);
    if (unit.empty()) return;
    srv::display::Tile t;
    t.stream_id = kVideoStream;
    t.frame_index = frame;
    t.codec_frame_id = ++video_frames;
    ++video_region_frames;
    t.send_timestamp = g_get_monotonic_time();
    t.grab_timestamp = grab;
    t.rect = r;
    server->send(srv::display::tile_update(t), unit);
  }

  // The frame clock's tick: a frame when the screen was damaged and the
  // client has room for it.
  // Whether the X connection broke (the X server ended or was killed):
  // then the watch and the clock stop, and whoever shares the desktop hears
  // it once: the session went on with a picture frozen for good.
  bool check_lost() {
    if (lost) return true;
    if (xcb_connection_has_error(c) == 0) return false;
    lost = true;
    streaming = false;
    if (clock != nullptr) {
      g_source_destroy(clock);
      g_source_unref(std::exchange(clock, nullptr));
    }
    if (on_lost) on_lost();
    return true;
  }

  void tick() {
    if (check_lost()) return;
    drain_events(true);
    if (check_lost()) return;
    if (server == nullptr || !streaming || paused || server->ended()) return;
    const std::int64_t grab = g_get_monotonic_time();
    if (!any_dirty) {
      // Still: a video region that stopped moving goes back to lossless.
      if (video_rect && grab - video_moved_us > 2 * kVideoCoolUs && frame - acked < kDesktopMaxInFlight) {
        stop_video(true);
      }
      if (!any_dirty) return;
    }
    if (frame - acked >= kDesktopMaxInFlight) return;
    bool video_damaged = false;
    if (h264 && !video_failed) {
      const auto moving = moving_box(grab);
      if (moving) {
        if (!video_rect || !covers(*video_rect, *moving)) {
          srv::display::Rect r = *moving;
          if (video_rect) {
            // Grown: one region holding both.
            const std::uint32_t x0 = std::min(r.x, video_rect->x), y0 = std::min(r.y, video_rect->y);
            const std::uint32_t x1 = std::max(r.x + r.width, video_rect->x + video_rect->width);
            const std::uint32_t y1 = std::max(r.y + r.height, video_rect->y + video_rect->height);
            r = {x0, y0, (x1 - x0) & ~1u, (y1 - y0) & ~1u};
          }
          start_video(r);
        }
        video_moved_us = grab;
      } else if (video_rect && grab - video_moved_us > 2 * kVideoCoolUs) {
        stop_video(true);
      }
      if (video_rect) video_damaged = take_video_damage();
    }
    const auto rects = damaged_rects();
    frame += 1;
    if (video_damaged) send_video(grab);
    for (const auto &r : rects) send_rect(r);
    server->send(srv::display::swap(frame, g_get_monotonic_time(), grab, 0));
    last_frame_us = grab;
    // Damage that came while grabbing waits in xcb's queue.
    drain_events(false);
  }

  // ---- input ----------------------------------------------------------------

  void load_keyboard() {
    const xcb_setup_t *setup = xcb_get_setup(c);
    min_keycode = setup->min_keycode;
    max_keycode = setup->max_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(max_keycode - min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t *map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_keycode, count), nullptr);
    if (map == nullptr) return;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    keysyms.clear();
    spare.clear();
    for (int i = 0; i < count; ++i) {
      const std::uint8_t code = static_cast<std::uint8_t>(min_keycode + i);
      bool empty = true;
      for (int level = 0; level < std::min(per, 2); ++level) {
        const xcb_keysym_t s = syms[i * per + level];
        if (s == 0) continue;
        empty = false;
        if (!keysyms.contains(s)) keysyms[s] = {code, level};
      }
      for (int level = 2; level < per; ++level) empty = empty && syms[i * per + level] == 0;
      if (empty || bound.contains(code)) spare.push_back(code);
    }
    free(map);
    if (auto it = keysyms.find(0xffe1); it != keysyms.end()) shift_keycode = it->second.first;
  }

  // The keycode and level of `keysym`; a spare keycode takes a keysym the
  // map lacks (the X server's clients hear of the new mapping).
  std::optional<std::pair<std::uint8_t, int>> keycode_of(std::uint32_t keysym) {
    if (auto it = keysyms.find(keysym); it != keysyms.end()) return it->second;
    // A lower-case letter's keysym when only its capital is mapped, say.
    if (spare.empty()) return std::nullopt;
    const std::uint8_t code = spare[next_spare++ % spare.size()];
    for (auto it = keysyms.begin(); it != keysyms.end();)
      it = it->second.first == code ? keysyms.erase(it) : std::next(it);
    const xcb_keysym_t both[2] = {keysym, keysym};
    bound.insert(code);
    xcb_change_keyboard_mapping(c, 1, code, 2, both);
    xcb_aux_sync();
    keysyms[keysym] = {code, 0};
    return keysyms[keysym];
  }
  void xcb_aux_sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // A key's down: its keysym's keycode pressed (Shift around it when the
  // keysym is on the shifted level and Shift is not held), remembered under
  // `id` for its up.
  void key_down(const std::string &id, std::uint32_t keysym) {
    auto code = keycode_of(keysym);
    if (!code) return;
    std::vector<std::uint8_t> pressed;
    const bool shift_held = held_codes.contains(shift_keycode) ||
                            std::any_of(held_codes.begin(), held_codes.end(), [&](std::uint8_t k) {
                              auto r = keysyms.find(0xffe2);
                              return r != keysyms.end() && r->second.first == k;
                            });
    // The locks as the desktop has them: under Caps Lock a letter's capital
    // is its plain level and Shift gives the small one; under Num Lock the
    // keypad's digits are, and Shift gives its movement keys.
    bool level_one = code->second == 1;
    const bool keypad = keysym >= 0xff80 && keysym <= 0xffbd;
    const gunichar u = keysym < 0x100 ? keysym : (keysym & 0xff000000u) == 0x01000000u ? keysym & 0xffffffu : 0;
    const bool cased = u != 0 && g_unichar_tolower(u) != g_unichar_toupper(u);
    if (keypad || cased) {
      std::uint16_t mask = 0;
      if (auto *p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
        mask = p->mask;
        free(p);
      }
      if (keypad && (mask & XCB_MOD_MASK_2)) level_one = !level_one;
      if (cased && (mask & XCB_MOD_MASK_LOCK)) level_one = !level_one;
    }
    if (level_one && !shift_held && shift_keycode != 0) {
      fake(XCB_KEY_PRESS, shift_keycode);
      pressed.push_back(shift_keycode);
    }
    fake(XCB_KEY_PRESS, code->first);
    pressed.push_back(code->first);
    held_codes.insert(code->first);
    // A character key's Shift goes up with the key's own press: holding it
    // would shift the next key too.
    if (pressed.size() == 2) {
      fake(XCB_KEY_RELEASE, shift_keycode);
      pressed.erase(pressed.begin());
    }
    held_keys[id] = pressed;
    xcb_flush(c);
  }
  void key_up(const std::string &id) {
    auto it = held_keys.find(id);
    if (it == held_keys.end()) return;
    for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) {
      fake(XCB_KEY_RELEASE, *k);
      held_codes.erase(*k);
    }
    held_keys.erase(it);
    xcb_flush(c);
  }

  void motion(std::uint32_t x, std::uint32_t y) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                        static_cast<std::int16_t>(std::min(x, width - 1)),
                        static_cast<std::int16_t>(std::min(y, height - 1)), 0);
  }
  void button(bool press, std::uint32_t b, bool at, std::uint32_t x, std::uint32_t y) {
    if (b == 0 || b > 32) return;
    if (at) motion(x, y);
    fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(b));
    if (press) held_buttons.insert(static_cast<std::uint8_t>(b));
    else held_buttons.erase(static_cast<std::uint8_t>(b));
    xcb_flush(c);
  }
  // A notch is 120; the client's values are those of the content's offset,
  // up and left negative (a wheel turned up gives -120), which X gives as
  // buttons 4 (up), 5 (down), 6 (left) and 7 (right).
  void wheel_turn(int axis, std::int32_t value) {
    if (axis != 0 && axis != 1) return;
    int &rest = wheel[axis];
    rest += value;
    while (rest >= 120 || rest <= -120) {
      const bool positive = rest > 0;
      const std::uint8_t b = axis == 1 ? (positive ? 5 : 4) : (positive ? 7 : 6);
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
      rest += positive ? -120 : 120;
    }
    xcb_flush(c);
  }
};

std::unique_ptr<DesktopShare> DesktopShare::open(const std::string &display, std::string *why) {
  auto s = std::make_unique<State>();
  s->display = display;
  int screen_number = 0;
  s->c = xcb_connect(display.c_str(), &screen_number);
  if (s->c == nullptr || xcb_connection_has_error(s->c) != 0) {
    *why = "cannot open the X display " + display;
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(s->c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    *why = "the X display " + display + " has no such screen";
    return nullptr;
  }
  s->root = it.data->root;
  s->width = it.data->width_in_pixels;
  s->height = it.data->height_in_pixels;
  if (it.data->root_depth != 24 && it.data->root_depth != 32) {
    *why = "the X display " + display + " is not 24 bits deep (depth " + std::to_string(it.data->root_depth) + ")";
    return nullptr;
  }
  const auto ext = [&](xcb_extension_t *e) { return xcb_get_extension_data(s->c, e); };
  const xcb_query_extension_reply_t *shm = ext(&xcb_shm_id), *damage = ext(&xcb_damage_id),
                                    *fixes = ext(&xcb_xfixes_id), *test = ext(&xcb_test_id);
  for (auto [reply, name] : {std::pair{shm, "MIT-SHM"}, std::pair{damage, "DAMAGE"}, std::pair{fixes, "XFIXES"},
                             std::pair{test, "XTEST"}}) {
    if (reply == nullptr || !reply->present) {
      *why = "the X display " + display + " lacks the " + name + " extension";
      return nullptr;
    }
  }
  free(xcb_xfixes_query_version_reply(s->c, xcb_xfixes_query_version(s->c, 5, 0), nullptr));
  free(xcb_damage_query_version_reply(s->c, xcb_damage_query_version(s->c, 1, 1), nullptr));
  free(xcb_test_get_version_reply(s->c, xcb_test_get_version(s->c, 2, 2), nullptr));
  s->damage_event = damage->first_event;
  s->fixes_event = fixes->first_event;

  if (!s->ensure_segment(std::size_t{s->width} * s->height * 4, why)) return nullptr;
  if (const xcb_query_extension_reply_t *randr = ext(&xcb_randr_id); randr != nullptr && randr->present) {
    free(xcb_randr_query_version_reply(s->c, xcb_randr_query_version(s->c, 1, 5), nullptr));
    xcb_randr_get_screen_size_range_reply_t *range =
        xcb_randr_get_screen_size_range_reply(s->c, xcb_randr_get_screen_size_range(s->c, s->root), nullptr);
    if (range != nullptr) {
      s->randr = true;
      s->randr_event = randr->first_event;
      s->max_width = range->max_width;
      s->max_height = range->max_height;
      free(range);
      xcb_randr_select_input(s->c, s->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
  }
  s->damage = xcb_generate_id(s->c);
  xcb_damage_create(s->c, s->damage, s->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  s->cols = (s->width + kDesktopTile - 1) / kDesktopTile;
  s->rows = (s->height + kDesktopTile - 1) / kDesktopTile;
  s->dirty.assign(std::size_t{s->cols} * s->rows, 0);
  s->reset_heat();
  s->load_keyboard();
  s->clipboard_setup();
  // Each change of the cursor shown (a watch_cursor hears it).
  xcb_xfixes_select_cursor_input(s->c, s->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(s->c);

  State *raw = s.get();
  s->watch = g_unix_fd_add(
      xcb_get_file_descriptor(s->c), G_IO_IN,
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto *self = static_cast<State *>(data);
        self->drain_events(true);
        if (self->check_lost()) {
          self->watch = 0;
          return G_SOURCE_REMOVE;
        }
        // Damage after a quiet spell goes out at once (a key's echo); the
        // clock paces what follows it.
        if (self->any_dirty && g_get_monotonic_time() - self->last_frame_us >= kDesktopFrameIntervalMs * 1000) self->tick();
        return G_SOURCE_CONTINUE;
      },
      raw);
  s->clock = g_timeout_source_new(kDesktopFrameIntervalMs);
  g_source_set_callback(
      s->clock,
      +[](gpointer data) -> gboolean {
        static_cast<State *>(data)->tick();
        return G_SOURCE_CONTINUE;
      },
      raw, nullptr);
  g_source_attach(s->clock, g_main_context_get_thread_default());
  return std::unique_ptr<DesktopShare>(new DesktopShare(std::move(s)));
}

DesktopShare::DesktopShare(std::unique_ptr<State> state) : state_(std::move(state)) {}
DesktopShare::~DesktopShare() {
  if (state_) release_all();
}

std::uint32_t DesktopShare::width() const { return state_->width; }
std::uint32_t DesktopShare::height() const { return state_->height; }
const std::string &DesktopShare::display() const { return state_->display; }
std::uint64_t DesktopShare::frames_sent() const { return state_->frame; }

void DesktopShare::attach_display(srv::DisplayChannelServer *server) {
  state_->video_rect.reset();
  state_->video.reset();
  state_->server = server;
  state_->streaming = false;
  state_->paused = false;
  state_->frame = 0;
  state_->acked = 0;
}

void DesktopShare::detach_display(srv::DisplayChannelServer *server) {
  if (state_->server != server) return;
  state_->video_rect.reset();
  state_->video.reset();
  state_->server = nullptr;
  state_->streaming = false;
}

void DesktopShare::display_message(srv::DisplayChannelServer *server, const Zul__Display__ClientMessage &m) {
  State &s = *state_;
  if (s.server != server) return;
  switch (m.msg_case) {
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS: {
      // Lossless tiles always; H.264 for moving content when the client
      // decodes it.
      s.h264 = false;
      for (std::size_t i = 0; m.client_codecs != nullptr && i < m.client_codecs->n_codecs; ++i) {
        const char *name = m.client_codecs->codecs[i] != nullptr ? m.client_codecs->codecs[i]->name : nullptr;
        if (name != nullptr && std::string(name) == "h264") s.h264 = !s.video_failed;
      }
      std::vector<srv::display::Codec> codecs{
          srv::display::Codec{kLosslessCodec, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}};
      if (s.h264)
        codecs.push_back(srv::display::Codec{
            kVideoCodec, "h264", {"codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"}});
      server->send(srv::display::server_codecs(codecs));
      break;
    }
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY:
      if (s.streaming) break;
      s.streaming = true;
      // Resizable when RandR lets the screen grow or shrink.
      server->send(srv::display::layout_capabilities(s.randr, 1, s.randr ? s.max_width : s.width,
                                                     s.randr ? s.max_height : s.height));
      server->send(srv::display::display_layout({{"head-0", {0, 0, s.width, s.height}}}));
      server->send(srv::display::stream_start(kLosslessStream, kLosslessCodec, 1));
      // The screen can be taken whole at any time.
      server->send(srv::display::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT,
                                               ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
      s.video_rect.reset();
      s.video.reset();
      s.reset_heat();
      s.mark_all();
      break;
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK:
      // Frame 0 resets the flow control: the client lost a message and
      // counts nothing in flight.
      if (m.ack != nullptr && m.ack->index == 0) s.acked = s.frame;
      if (m.ack != nullptr && m.ack->index > s.acked && m.ack->index <= s.frame) s.acked = m.ack->index;
      break;
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST:
      s.answer_screenshot(m.screenshot_request);
      break;
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE:
      s.paused = true;
      break;
    case ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME:
      // What changed meanwhile comes with the next frame.
      s.paused = false;
      s.mark_all();
      break;
    default: break;
  }
}

void DesktopShare::input(const Zul__Input__ClientMessage &m) {
  State &s = *state_;
  switch (m.msg_case) {
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT: {
      const std::string text = m.key_down_event->character != nullptr ? m.key_down_event->character : "";
      if (auto sym = desktop_character_keysym(text, static_cast<int>(m.key_down_event->location)))
        s.key_down("c:" + text, *sym);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_UP_EVENT: {
      const std::string text = m.key_up_event->character != nullptr ? m.key_up_event->character : "";
      s.key_up("c:" + text);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT: {
      const std::string name = m.special_key_down_event->key_name != nullptr ? m.special_key_down_event->key_name : "";
      const int location = static_cast<int>(m.special_key_down_event->location);
      if (auto sym = desktop_special_keysym(name, location)) s.key_down("s:" + name + std::to_string(location), *sym);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_UP_EVENT: {
      const std::string name = m.special_key_up_event->key_name != nullptr ? m.special_key_up_event->key_name : "";
      s.key_up("s:" + name + std::to_string(static_cast<int>(m.special_key_up_event->location)));
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT:
      s.motion(m.pointer_motion_event->x, m.pointer_motion_event->y);
      xcb_flush(s.c);
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_PRESS_EVENT: {
      const auto *b = m.pointer_button_press_event;
      s.button(true, b->button, b->update_position, b->x, b->y);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_RELEASE_EVENT: {
      const auto *b = m.pointer_button_release_event;
      s.button(false, b->button, b->update_position, b->x, b->y);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_AXIS_EVENT:
      s.wheel_turn(static_cast<int>(m.pointer_axis_event->axis), m.pointer_axis_event->value);
      break;
    default: break;
  }
}

void DesktopShare::release_all() {
  State &s = *state_;
  for (const auto &[id, codes] : s.held_keys)
    for (std::uint8_t k : codes) s.fake(XCB_KEY_RELEASE, k);
  s.held_keys.clear();
  s.held_codes.clear();
  for (std::uint8_t b : s.held_buttons) s.fake(XCB_BUTTON_RELEASE, b);
  s.held_buttons.clear();
  s.wheel[0] = s.wheel[1] = 0;
  xcb_flush(s.c);
}

void DesktopShare::watch_clipboard(std::function<void(const std::string &text)> on_text) {
  State &s = *state_;
  s.on_clipboard = std::move(on_text);
  if (!s.on_clipboard) return;
  // The text there now, if another program owns the selection.
  xcb_get_selection_owner_reply_t *r =
      xcb_get_selection_owner_reply(s.c, xcb_get_selection_owner(s.c, s.a_clipboard), nullptr);
  const xcb_window_t owner = r != nullptr ? r->owner : XCB_NONE;
  free(r);
  if (owner != XCB_NONE && owner != s.clip_window) s.fetch_clipboard(s.a_utf8);
}

void DesktopShare::watch_cursor(std::function<void(const Cursor &cursor)> on_cursor) {
  State &s = *state_;
  s.on_cursor = std::move(on_cursor);
  if (s.on_cursor) s.on_cursor(s.shown_cursor());
}

void DesktopShare::on_lost(std::function<void()> lost) { state_->on_lost = std::move(lost); }

void DesktopShare::set_reporter(std::function<void(const std::string &line)> report) {
  state_->report = std::move(report);
}

bool DesktopShare::resize(std::uint32_t width, std::uint32_t height, std::string *why) {
  State &s = *state_;
  const bool same = width == s.width && height == s.height;
  if (s.randr && !same && desktop_randr_resize(s.c, s.root, width, height, why)) {
    // The screen-change event follows; the share takes the size now (and
    // sends the new layout).
    s.resized(width, height);
    return true;
  }
  // The screen keeps its size: the client, which waits for the server's
  // layout after its request, gets the one it has, and the whole screen
  // again (its first frame for that layout).
  s.send_layout();
  s.mark_all();
  if (same) return true;
  if (!s.randr) *why = "the X display " + s.display + " has no RandR";
  return false;
}

void DesktopShare::set_clipboard_text(std::string text) {
  State &s = *state_;
  s.clip_text = std::move(text);
  s.clip_owned = true;
  xcb_set_selection_owner(s.c, s.clip_window, s.a_clipboard, XCB_CURRENT_TIME);
  xcb_flush(s.c);
}

std::vector<std::pair<std::int32_t, std::int32_t>> desktop_input_statuses() {
  // The pointer service: the desktop's cursor images (a client takes them
  // only while it is active).
  return {{ZUL__INPUT__INPUT_SERVICE__KEYBOARD, ZUL__INPUT__INPUT_STATUS__Active},
          {ZUL__INPUT__INPUT_SERVICE__MOUSE, ZUL__INPUT__INPUT_STATUS__Active},
          {ZUL__INPUT__INPUT_SERVICE__POINTER, ZUL__INPUT__INPUT_STATUS__Active}};
}

}  // namespace zul::demo
