#include "demo_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <zul/testing/audio_channel_server.hpp>
#include <zul/testing/clipboard_channel_server.hpp>
#include <zul/testing/filestorage_channel_server.hpp>

namespace zul::demo {

namespace {

using nlohmann::json;

const char *record_location(int location) {
  switch (location) {
    case ZUL__INPUT__KEY_LOCATION__Left: return "left";
    case ZUL__INPUT__KEY_LOCATION__Right: return "right";
    case ZUL__INPUT__KEY_LOCATION__Numpad: return "numpad";
    default: return "standard";
  }
}

const char *record_lock(int lock) {
  switch (lock) {
    case ZUL__INPUT__LOCK_KEY__CapsLock: return "caps_lock";
    case ZUL__INPUT__LOCK_KEY__NumLock: return "num_lock";
    case ZUL__INPUT__LOCK_KEY__ScrollLock: return "scroll_lock";
    default: return "none";
  }
}

const char *record_touch_status(int status) {
  switch (status) {
    case ZUL__INPUT__TOUCH_STATUS__Down: return "down";
    case ZUL__INPUT__TOUCH_STATUS__Up: return "up";
    default: return "motion";
  }
}

const char *record_axis(int axis) {
  switch (axis) {
    case ZUL__INPUT__POINTER_AXIS__XAxis: return "x";
    case ZUL__INPUT__POINTER_AXIS__YAxis: return "y";
    default: return "z";
  }
}

std::string record_text(const char *text) { return text != nullptr ? text : ""; }

// The key's physical position as the client named it (the W3C code name)
// and its platform codes.
json record_code(const Zul__Input__PhysicalKey *key) {
  if (key == nullptr) return nullptr;
  return json{{"name", record_text(key->name)},
              {"linux", key->code_linux},
              {"windows", key->code_windows},
              {"macos", key->code_macos}};
}

json record_locks(Zul__Input__LockState **locks, std::size_t n) {
  json out = json::object();
  for (std::size_t i = 0; i < n; ++i)
    if (locks[i] != nullptr) out[record_lock(locks[i]->key)] = static_cast<bool>(locks[i]->active);
  return out;
}

// Keys whose hold the record follows as the modifiers of later keys.
bool record_is_modifier(const std::string &name) {
  return name == "Shift" || name == "Control" || name == "Alt" || name == "AltGraph" || name == "OS" ||
         name == "Meta" || name == "Super" || name == "Fn";
}

}  // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &path, std::string *why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why) *why = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::FILE *file = fdopen(fd, "w");
  if (file == nullptr) {
    if (why) *why = path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Recorder>(new Recorder(file));
}

Recorder::Recorder(std::FILE *file) : file_(file), start_us_(g_get_monotonic_time()) {
  poll_ = g_timeout_source_new(100);
  g_source_set_callback(
      poll_,
      +[](gpointer data) -> gboolean {
        static_cast<Recorder *>(data)->poll_channels();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(poll_, g_main_context_get_thread_default());
}

Recorder::~Recorder() {
  if (poll_ != nullptr) {
    g_source_destroy(poll_);
    g_source_unref(poll_);
  }
  std::fclose(file_);
}

void Recorder::write(const std::string &event, json fields) {
  json line = json::object();
  line["t"] = (g_get_monotonic_time() - start_us_) / 1000;
  line["event"] = event;
  for (auto &[key, value] : fields.items()) line[key] = std::move(value);
  // Client text that is not UTF-8 is kept readable (U+FFFD) rather than
  // ending the record.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void Recorder::session_confirmed(const std::string &session) { write("session_confirmed", {{"session", session}}); }

void Recorder::session_ended(const std::string &reason) { write("session_ended", {{"reason", reason}}); }

void Recorder::channel_opened(const std::string &channel, std::function<bool()> ended) {
  write("channel_open", {{"channel", channel}});
  if (ended) open_channels_.push_back({channel, std::move(ended)});
}

void Recorder::poll_channels() {
  for (auto it = open_channels_.begin(); it != open_channels_.end();) {
    if (it->ended()) {
      write("channel_close", {{"channel", it->name}});
      it = open_channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void Recorder::input(const Zul__Input__ClientMessage &m) {
  // Keys: characters and special keys alike, with the modifiers held when
  // the key went down or up.
  const auto key = [this](const char *kind, bool down, const std::string &text, int location,
                          Zul__Input__LockState **locks, std::size_t n_locks, const Zul__Input__PhysicalKey *code) {
    json fields{{"action", down ? "down" : "up"}, {"kind", kind}};
    fields[std::string(kind) == "special" ? "name" : "text"] = text;
    fields["location"] = record_location(location);
    fields["code"] = record_code(code);
    fields["locks"] = record_locks(locks, n_locks);
    if (std::string(kind) == "special" && record_is_modifier(text)) {
      const std::string held = text + (location == ZUL__INPUT__KEY_LOCATION__Right ? "Right" : "Left");
      if (down) held_modifiers_.insert(held);
      else held_modifiers_.erase(held);
    }
    fields["modifiers"] = json(std::vector<std::string>(held_modifiers_.begin(), held_modifiers_.end()));
    write("key", std::move(fields));
  };
  switch (m.msg_case) {
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT: {
      const auto *e = m.key_down_event;
      key("character", true, record_text(e->character), e->location, e->locks, e->n_locks, e->physical_key);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_UP_EVENT: {
      const auto *e = m.key_up_event;
      key("character", false, record_text(e->character), e->location, e->locks, e->n_locks, e->physical_key);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT: {
      const auto *e = m.special_key_down_event;
      key("special", true, record_text(e->key_name), e->location, e->locks, e->n_locks, e->physical_key);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_UP_EVENT: {
      const auto *e = m.special_key_up_event;
      key("special", false, record_text(e->key_name), e->location, e->locks, e->n_locks, e->physical_key);
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT:
      write("pointer_move", {{"x", m.pointer_motion_event->x}, {"y", m.pointer_motion_event->y}});
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_RELATIVE_MOTION_EVENT:
      write("pointer_relative", {{"dx", m.pointer_relative_motion_event->dx},
                                 {"dy", m.pointer_relative_motion_event->dy}});
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_PRESS_EVENT: {
      const auto *e = m.pointer_button_press_event;
      json fields{{"action", "down"}, {"button", e->button}};
      if (e->update_position) fields["x"] = e->x, fields["y"] = e->y;
      write("button", std::move(fields));
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_RELEASE_EVENT: {
      const auto *e = m.pointer_button_release_event;
      json fields{{"action", "up"}, {"button", e->button}};
      if (e->update_position) fields["x"] = e->x, fields["y"] = e->y;
      write("button", std::move(fields));
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_AXIS_EVENT:
      write("wheel", {{"axis", record_axis(m.pointer_axis_event->axis)}, {"value", m.pointer_axis_event->value}});
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_TOUCH_EVENT: {
      json touches = json::array();
      for (std::size_t i = 0; i < m.touch_event->n_touches; ++i) {
        const auto *t = m.touch_event->touches[i];
        if (t == nullptr) continue;
        json one{{"id", t->id}, {"x", t->x}, {"y", t->y}, {"status", record_touch_status(t->status)}};
        if (t->has_pressure) one["pressure"] = t->pressure;
        touches.push_back(std::move(one));
      }
      write("touch", {{"group", m.touch_event->group_id}, {"touches", std::move(touches)}});
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_STYLUS_EVENT: {
      const auto *e = m.stylus_event;
      json fields{{"pointer", e->pointer_id}, {"x", e->x},          {"y", e->y},
                  {"in_air", static_cast<bool>(e->in_air)},          {"inverted", static_cast<bool>(e->inverted)}};
      if (e->has_pressure) fields["pressure"] = e->pressure;
      if (e->has_rotation) fields["rotation"] = e->rotation;
      if (e->has_tilt_x) fields["tilt_x"] = e->tilt_x;
      if (e->has_tilt_y) fields["tilt_y"] = e->tilt_y;
      json buttons = json::array();
      for (std::size_t i = 0; i < e->n_stylus_buttons; ++i) buttons.push_back(static_cast<int>(e->stylus_buttons[i]) + 1);
      fields["buttons"] = std::move(buttons);
      write("stylus", std::move(fields));
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_EVENT: {
      const auto *e = m.gamepad_event;
      json buttons = json::array(), axes = json::object();
      for (std::size_t i = 0; i < e->n_buttons_pressed; ++i)
        if (e->buttons_pressed[i]) buttons.push_back(e->buttons_pressed[i]->button_id);
      for (std::size_t i = 0; i < e->n_axes_moved; ++i)
        if (e->axes_moved[i]) axes[std::to_string(e->axes_moved[i]->axis_id)] = e->axes_moved[i]->value;
      write("gamepad", {{"device", e->device_id}, {"buttons", std::move(buttons)}, {"axes", std::move(axes)}});
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST:
      write("gamepad_connect", {{"device", m.gamepad_connection_request->device_id},
                                {"type", static_cast<int>(m.gamepad_connection_request->device_type)}});
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_DISCONNECTION_REQUEST:
      write("gamepad_disconnect", {{"device", m.gamepad_disconnection_request->device_id}});
      break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT: {
      const auto *e = m.keyboard_layout_update_event;
      write("keyboard_layout", {{"type", static_cast<int>(e->keyboard_type)},
                                {"language", record_text(e->language_code)},
                                {"country", record_text(e->country_code)},
                                {"linux", record_text(e->native_layout_identifier_linux)},
                                {"macos", record_text(e->native_layout_identifier_macos)},
                                {"deprecated", record_text(e->deprecated_native_layout_identifier)}});
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_PREFERENCES: write("input_preferences"); break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_IDLE: write("idle"); break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_LOCK_OS_SESSION: write("lock_os_session"); break;
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_REQUIRE_CURSOR_IMAGES: {
      const Zul__Input__PointerRequireCursorImages *q = m.pointer_require_cursor_images;
      json ids = json::array();
      for (std::size_t i = 0; q != nullptr && i < q->n_ids; ++i) ids.push_back(q->ids[i]);
      write("cursor_request", {{"ids", std::move(ids)}});
      break;
    }
    case ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE:
      write("webauthn_response", {{"id", record_text(m.webauthn_response->id)},
                                  {"response", record_text(m.webauthn_response->response)}});
      break;
    default: write("input_message", {{"field", static_cast<int>(m.msg_case)}}); break;
  }
}

void Recorder::display(const Zul__Display__ClientMessage &m) {
  if (m.msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST) {
    const bool jpeg = m.screenshot_request != nullptr &&
                      m.screenshot_request->format == ZUL__DISPLAY__SCREENSHOT_REQUEST__SCREENSHOT_FORMAT__JPEG;
    write("screenshot_request", {{"format", jpeg ? "jpeg" : "png"}});
    return;
  }
  if (m.msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND && m.seamless_command != nullptr) {
    const Zul__Display__SeamlessCommand &c = *m.seamless_command;
    const char *command = "unknown";
    switch (c.command) {
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_SETFOREGROUND: command = "foreground"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_RESTORE: command = "restore"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_CLOSE: command = "close"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_LEAVEAPP: command = "leave_app"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_MINIMIZE: command = "minimize"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_RECT: command = "rect"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_MAXIMIZE: command = "maximize"; break;
      case ZUL__DISPLAY__SEAMLESS_COMMAND__COMMAND__WINDOW_SEND_PREVIEW: command = "send_preview"; break;
      default: break;
    }
    json fields{{"command", command}, {"window", c.window_id}};
    if (c.window_rect != nullptr)
      fields["rect"] = {{"x", c.window_rect->x},
                        {"y", c.window_rect->y},
                        {"width", c.window_rect->width},
                        {"height", c.window_rect->height}};
    write("seamless_command", std::move(fields));
    return;
  }
  if (m.msg_case != ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) return;
  const Zul__Display__DisplayLayoutRequest *r = m.display_layout_request;
  json heads = json::array();
  for (std::size_t i = 0; r != nullptr && i < r->n_display_heads; ++i) {
    const Zul__Display__Rect *rect = r->display_heads[i] ? r->display_heads[i]->rect : nullptr;
    if (rect != nullptr)
      heads.push_back({{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}});
  }
  write("layout_request", {{"heads", std::move(heads)}});
}

void Recorder::clipboard(const zul::testing::ClipboardClientRecord &r) {
  switch (r.field) {
    case 10: write("clipboard_targets", {{"reading", r.reading}, {"writing", r.writing}}); break;
    case 20: write("clipboard_offer", {{"targets", r.targets}}); break;
    case 30: write("clipboard_request", {{"target", r.target}}); break;
    case 40: {
      json fields{{"target", r.target}, {"error", r.error}};
      // A picture's bytes are no text: those of a format other than the
      // text go in as their size and in base64, and as text only when UTF-8.
      const bool utf8 = r.payload && g_utf8_validate_len(r.payload->data(), r.payload->size(), nullptr);
      fields["text"] = utf8 ? json(*r.payload) : json(nullptr);
      if (r.target != "zul/text") {
        fields["bytes"] = r.payload ? r.payload->size() : 0;
        if (r.payload) {
          gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(r.payload->data()), r.payload->size());
          fields["base64"] = encoded;
          g_free(encoded);
        }
      }
      write("clipboard_data", std::move(fields));
      break;
    }
    default: break;
  }
}

void Recorder::filestorage(const zul::testing::FilestorageClientRecord &r) {
  if (r.field == 10) {
    const char *command = "other";
    switch (r.command) {
      case 100: command = "create_directory"; break;
      case 110: command = "delete_file"; break;
      case 120: command = "delete_directory"; break;
      case 130: command = "move_file"; break;
      case 140: command = "move_directory"; break;
      case 150: command = "retrieve"; break;
      case 160: command = "store"; break;
      case 170: command = "list"; break;
      default: break;
    }
    json fields{{"command", command}, {"request", r.request_id}, {"path", r.pathname}};
    if (r.command == 160) fields["size"] = r.file_size;
    write("file_request", std::move(fields));
  } else if (r.field == 20) {
    write("file_cancel", {{"request", r.request_id}});
  } else if (r.field == 30) {
    write("file_chunk", {{"request", r.request_id}, {"bytes", r.payload_size}});
  } else if (r.field == 31) {
    write("file_transfer_end", {{"request", r.request_id}, {"completed", r.reason == 0}});
  }
}

namespace {

json webcam_detach_reason(std::int32_t reason) {
  switch (reason) {
    case 0: return "none";
    case 1: return "generic";
    case 2: return "webcam";
    case 3: return "busy";
    case 4: return "not_found";
    default: return reason;
  }
}

}  // namespace

FrameShape frame_shape(const std::string &bytes) {
  FrameShape out;
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  if (n >= 4 && b[0] == 0xff && b[1] == 0xd8) {
    // JPEG: the size is in the first start-of-frame segment (SOF0 to SOF15
    // but DHT, JPG and DAC), after the segments before it.
    out.format = "jpeg";
    out.key = true;
    std::size_t at = 2;
    while (at + 4 <= n && b[at] == 0xff) {
      const unsigned marker = b[at + 1];
      const std::size_t length = (static_cast<std::size_t>(b[at + 2]) << 8) | b[at + 3];
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
        if (at + 9 <= n) {
          out.height = (b[at + 5] << 8) | b[at + 6];
          out.width = (b[at + 7] << 8) | b[at + 8];
        }
        break;
      }
      if (length < 2) break;
      at += 2 + length;
    }
    return out;
  }
  if (n >= 3) {
    // VP8: a 3-byte frame tag whose lowest bit is 0 on a key frame, which
    // then has the start code 9d 01 2a and the 14-bit width and height.
    out.format = "vp8";
    out.key = (b[0] & 1) == 0;
    if (out.key && n >= 10 && b[3] == 0x9d && b[4] == 0x01 && b[5] == 0x2a) {
      out.width = (b[6] | (b[7] << 8)) & 0x3fff;
      out.height = (b[8] | (b[9] << 8)) & 0x3fff;
    } else if (out.key) {
      out.format = "unknown";
    }
  }
  return out;
}

void Recorder::audio(const zul::testing::AudioClientRecord &r, std::int64_t tone_packets) {
  const auto service = [](std::int32_t s) -> json {
    switch (s) {
      case 0: return "speakers";
      case 1: return "microphone";
      case 2: return "spectrum";
      default: return s;
    }
  };
  if (!r.error.empty()) {
    write("audio_message", {{"field", r.field}, {"error", r.error}});
    return;
  }
  switch (r.field) {
    case 10:
      write("audio_capabilities", {{"codecs", r.codecs}, {"preferred_types", r.preferred_types}});
      break;
    case 20:
    case 21:
      write("audio_service", {{"action", r.field == 20 ? "attach" : "detach"},
                              {"service", service(r.service)},
                              {"tone_packets", tone_packets}});
      break;
    case 30:
      write("audio_stream_configuration", {{"type", r.type}, {"frame_length", r.frame_length}, {"av_sync", r.av_sync}});
      break;
    case 40:
      write("audio_packet", {{"index", r.index}, {"bytes", r.payload.size()}});
      break;
    case 60:
      write("webcam_attach", {{"name", r.name}, {"resolutions", r.resolutions}, {"codecs", r.codecs},
                              {"videoscale", r.videoscale}});
      break;
    case 61: write("webcam_detach", {{"reason", webcam_detach_reason(r.reason)}}); break;
    case 62: {
      const FrameShape shape = frame_shape(r.payload);
      json fields{{"index", r.frame_index}, {"stream", r.stream_id}, {"bytes", r.payload.size()},
                  {"format", shape.format}, {"key", shape.key}};
      fields["width"] = shape.width > 0 ? json(shape.width) : json(nullptr);
      fields["height"] = shape.height > 0 ? json(shape.height) : json(nullptr);
      write("webcam_frame", std::move(fields));
      break;
    }
    default: write("audio_message", {{"field", r.field}}); break;
  }
}

}  // namespace zul::demo
