/*
 * Plays the server's side of a display channel and makes the messages and pictures it sends. The
 * functions in the display namespace each pack one server message into a string, which send()
 * writes to the stream together with an optional payload. In the other direction one read at a
 * time is outstanding: its callback unpacks the client's message, hands it to the handler, stores
 * it if recording is on, and starts the next read. The queries such as acks() and last() look only
 * at the stored messages.
 */
#include "zul/testing/display_channel_server.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

namespace zul::testing {

namespace display {

namespace {

std::string display_pack(Zul__Display__ServerMessage &m) {
  std::string out(zul__display__server_message__get_packed_size(&m), '\0');
  zul__display__server_message__pack(&m, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

// Puts a body into the server message envelope and packs it. The member pointer picks the field to
// set, and which must name that same field, since packing goes by msg_case. The body is only
// pointed to, so it and all it refers to must live until this returns; the string that comes back
// stands on its own.
template <class M>
std::string display_wrap(Zul__Display__ServerMessage__MsgCase which, M &body, M *Zul__Display__ServerMessage::*field) {
  Zul__Display__ServerMessage m = ZUL__DISPLAY__SERVER_MESSAGE__INIT;
  m.msg_case = which;
  m.*field = &body;
  return display_pack(m);
}

// Returned by value: a caller must store the result before pointing a message at it.
Zul__Display__Rect display_rect(const Rect &r) {
  Zul__Display__Rect out = ZUL__DISPLAY__RECT__INIT;
  out.x = r.x;
  out.y = r.y;
  out.width = r.width;
  out.height = r.height;
  return out;
}

// The message fields are char *, but packing only reads them; the string must outlive the packing.
char *display_text(const std::string &s) { return const_cast<char *>(s.c_str()); }

// Runs a command line; its standard output, or nothing when it failed.
std::optional<std::vector<std::uint8_t>> display_run(const std::string &command) {
  gchar **argv = nullptr;
  // The line is split by shell quoting rules but no shell runs it, so pipes, redirections and
  // variables do not work.
  if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  GError *error = nullptr;
  GSubprocess *p = g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
  g_strfreev(argv);
  if (p == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GBytes *stdout_bytes = nullptr;
  // Waits for the program to exit. Success means a normal exit with status 0; death by a signal
  // counts as failure.
  const bool ok = g_subprocess_communicate(p, nullptr, nullptr, &stdout_bytes, nullptr, nullptr) &&
                  g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
  g_object_unref(p);
  if (!ok) {
    // A failed program may still have written output, which has to be released too.
    if (stdout_bytes != nullptr) g_bytes_unref(stdout_bytes);
    return std::nullopt;
  }
  gsize n = 0;
  const auto *d = static_cast<const std::uint8_t *>(g_bytes_get_data(stdout_bytes, &n));
  // Copied out before the bytes are released.
  std::vector<std::uint8_t> bytes(d, d + n);
  g_bytes_unref(stdout_bytes);
  return bytes;
}

}  // namespace

std::string handshake_start(std::uint64_t negotiation_id) {
  Zul__Display__HandshakeStart h = ZUL__DISPLAY__HANDSHAKE_START__INIT;
  h.negotiation_id = negotiation_id;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_HANDSHAKE_START, h, &Zul__Display__ServerMessage::handshake_start);
}

// Packs the list of codecs with their capabilities. The repeated fields are arrays of pointers, so
// the structs, their capability arrays and the pointer list are separate vectors that all live
// until the packing.
std::string server_codecs(const std::vector<Codec> &codecs) {
  // Full size from the start: growing later would move the elements and leave the pointers in ptrs
  // dangling.
  std::vector<Zul__Display__ServerCodecs__Codec> out(codecs.size());
  std::vector<std::vector<char *>> caps(codecs.size());
  std::vector<Zul__Display__ServerCodecs__Codec *> ptrs;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    zul__display__server_codecs__codec__init(&out[i]);
    out[i].name = display_text(codecs[i].name);
    out[i].id = codecs[i].id;
    for (const auto &c : codecs[i].capabilities) caps[i].push_back(display_text(c));
    out[i].n_capabilities = caps[i].size();
    // Taken only once caps[i] is filled, since push_back may move its storage. A codec without
    // capabilities gets a count of 0.
    out[i].capabilities = caps[i].data();
    ptrs.push_back(&out[i]);
  }
  Zul__Display__ServerCodecs m = ZUL__DISPLAY__SERVER_CODECS__INIT;
  m.n_codecs = ptrs.size();
  m.codecs = ptrs.data();
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_SERVER_CODECS, m, &Zul__Display__ServerMessage::server_codecs);
}

std::string display_layout(const std::vector<Head> &heads) {
  std::vector<Zul__Display__DisplayHead> out(heads.size());
  // Holds the rectangles that the heads point to, one for each head; like out, it must not grow
  // once pointers are taken.
  std::vector<Zul__Display__Rect> rects(heads.size());
  std::vector<Zul__Display__DisplayHead *> ptrs;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    zul__display__display_head__init(&out[i]);
    rects[i] = display_rect(heads[i].rect);
    out[i].name = display_text(heads[i].name);
    out[i].rect = &rects[i];
    ptrs.push_back(&out[i]);
  }
  Zul__Display__DisplayLayout m = ZUL__DISPLAY__DISPLAY_LAYOUT__INIT;
  m.n_display_heads = ptrs.size();
  m.display_heads = ptrs.data();
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT, m, &Zul__Display__ServerMessage::display_layout);
}

// The three limits are passed on as given. The maximum size is a nested message, so it sits in a
// local variable that lives until the packing.
std::string layout_capabilities(bool resize, std::uint32_t max_heads, std::uint32_t max_width, std::uint32_t max_height) {
  Zul__Display__RectSize size = ZUL__DISPLAY__RECT_SIZE__INIT;
  size.width = max_width;
  size.height = max_height;
  Zul__Display__DisplayLayoutCapabilities m = ZUL__DISPLAY__DISPLAY_LAYOUT_CAPABILITIES__INIT;
  m.support_client_resize = resize;
  m.max_heads = max_heads;
  m.max_head_resolution = &size;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT_CAPABILITIES, m,
                      &Zul__Display__ServerMessage::display_layout_capabilities);
}

std::string stream_start(std::uint32_t stream_id, std::uint32_t codec_id, std::int32_t layer) {
  Zul__Display__StreamStart m = ZUL__DISPLAY__STREAM_START__INIT;
  m.stream_id = stream_id;
  m.codec_id = codec_id;
  // The layer comes in as a plain number and is cast without a check, as are the enum values in
  // the other builders here, so a test can send a number the enum does not name.
  m.layer = static_cast<Zul__Display__StreamLayer>(layer);
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_START, m, &Zul__Display__ServerMessage::stream_start);
}

std::string stream_end(std::uint32_t stream_id) {
  Zul__Display__StreamEnd m = ZUL__DISPLAY__STREAM_END__INIT;
  m.stream_id = stream_id;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_STREAM_END, m, &Zul__Display__ServerMessage::stream_end);
}

// Packs the description of a tile. The units hold only an offset and a size; the picture data is
// not part of this string and goes to send() as the payload.
std::string tile_update(const Tile &t) {
  Zul__Display__TileUpdate m = ZUL__DISPLAY__TILE_UPDATE__INIT;
  m.stream_id = t.stream_id;
  m.frame_index = t.frame_index;
  m.codec_frame_id = t.codec_frame_id;
  m.origin_layer = static_cast<Zul__Display__TileUpdate__Layer>(t.origin_layer);
  m.send_timestamp = t.send_timestamp;
  m.grab_timestamp = t.grab_timestamp;
  m.video_recovery = t.video_recovery;
  // Declared outside the if, because m.rect points to it until the packing. Without a rect the
  // field stays null and is left out of the message.
  Zul__Display__Rect rect;
  if (t.rect) {
    rect = display_rect(*t.rect);
    m.rect = &rect;
  }
  std::vector<Zul__Display__Rect> clips;
  for (const auto &c : t.clips) clips.push_back(display_rect(c));
  std::vector<Zul__Display__Rect *> clip_ptrs;
  // Pointers are taken in a second pass, after clips has stopped growing; taken during the first
  // loop, they could dangle after a push_back.
  for (auto &c : clips) clip_ptrs.push_back(&c);
  m.n_clip_region = clip_ptrs.size();
  m.clip_region = clip_ptrs.data();
  std::vector<Zul__Display__TileUnit> units(t.units.size());
  std::vector<Zul__Display__TileUnit *> unit_ptrs;
  for (std::size_t i = 0; i < t.units.size(); ++i) {
    zul__display__tile_unit__init(&units[i]);
    units[i].offset = t.units[i].offset;
    units[i].size = t.units[i].size;
    unit_ptrs.push_back(&units[i]);
  }
  m.n_tile_units = unit_ptrs.size();
  m.tile_units = unit_ptrs.data();
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_TILE_UPDATE, m, &Zul__Display__ServerMessage::tile_update);
}

// Packs the message for one frame_index with its two timestamps; the values are neither checked
// nor compared with the tiles sent before.
std::string swap(std::uint64_t frame_index, std::int64_t send_timestamp, std::int64_t grab_timestamp,
                 std::uint32_t prev_ack_interval) {
  Zul__Display__Swap m = ZUL__DISPLAY__SWAP__INIT;
  m.frame_index = frame_index;
  m.send_timestamp = send_timestamp;
  m.grab_timestamp = grab_timestamp;
  m.prev_ack_interval = prev_ack_interval;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_SWAP, m, &Zul__Display__ServerMessage::swap);
}

std::string ping(std::int64_t timestamp) {
  Zul__Display__Ping m = ZUL__DISPLAY__PING__INIT;
  m.ping_timestamp = timestamp;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_PING, m, &Zul__Display__ServerMessage::ping);
}

std::string status_update(std::int32_t service, std::int32_t status) {
  Zul__Display__StatusUpdate m = ZUL__DISPLAY__STATUS_UPDATE__INIT;
  m.display_service = static_cast<Zul__Display__DisplayService>(service);
  m.display_status = static_cast<Zul__Display__DisplayStatus>(status);
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_STATUS_UPDATE, m, &Zul__Display__ServerMessage::status_update);
}

std::string screenshot_result(std::int32_t status, std::uint32_t width, std::uint32_t height) {
  Zul__Display__ScreenshotResult m = ZUL__DISPLAY__SCREENSHOT_RESULT__INIT;
  m.status = static_cast<Zul__Display__ScreenshotStatus>(status);
  m.width = width;
  m.height = height;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_SCREENSHOT_RESULT, m,
                      &Zul__Display__ServerMessage::screenshot_result);
}

// Packs a list of windows. Rectangles and icons are optional for each window: every window has a
// slot for them in rects and icons, but the slot is linked into the message only when there is
// something to send.
std::string seamless_data(const std::vector<Window> &windows) {
  std::vector<Zul__Display__SeamlessData__WindowData> out(windows.size());
  std::vector<Zul__Display__PayloadImage> icons(windows.size());
  std::vector<Zul__Display__WindowDataRectangle> rects(windows.size());
  std::vector<Zul__Display__SeamlessData__WindowData *> ptrs;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    zul__display__seamless_data__window_data__init(&out[i]);
    zul__display__payload_image__init(&icons[i]);
    out[i].id = windows[i].id;
    out[i].z_order = windows[i].z_order;
    out[i].title = display_text(windows[i].title);
    out[i].process_name = display_text(windows[i].process_name);
    out[i].process_id = windows[i].process_id;
    out[i].state = static_cast<Zul__Display__WindowDataState>(windows[i].state);
    out[i].attributes = windows[i].attributes;
    out[i].update = static_cast<Zul__Display__SeamlessData__WindowDataUpdate>(windows[i].update);
    // The rectangle is left out only when width and height are both 0, and then x and y are not
    // sent either. A window of 0 by 5 still sends its rectangle.
    if (windows[i].width != 0 || windows[i].height != 0) {
      zul__display__window_data_rectangle__init(&rects[i]);
      rects[i].x = windows[i].x;
      rects[i].y = windows[i].y;
      rects[i].width = windows[i].width;
      rects[i].height = windows[i].height;
      out[i].window_rect = &rects[i];
    }
    // The pair is an offset and a length into the payload that goes with the message, not the
    // icon's own bytes.
    if (windows[i].icon_large) {
      icons[i].payload_offset = windows[i].icon_large->first;
      icons[i].payload_length = windows[i].icon_large->second;
      out[i].icon_large = &icons[i];
    }
    ptrs.push_back(&out[i]);
  }
  Zul__Display__SeamlessData m = ZUL__DISPLAY__SEAMLESS_DATA__INIT;
  m.n_windows = ptrs.size();
  m.windows = ptrs.data();
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_SEAMLESS_DATA, m, &Zul__Display__ServerMessage::seamless_data);
}

std::string seamless_server_command(std::int32_t command, std::uint64_t window_id) {
  Zul__Display__SeamlessServerCommand m = ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__INIT;
  m.command = static_cast<Zul__Display__SeamlessServerCommand__Command>(command);
  m.window_id = window_id;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_SEAMLESS_SERVER_COMMAND, m,
                      &Zul__Display__ServerMessage::seamless_server_command);
}

std::string stats(std::uint32_t distinct_frames, std::uint32_t sent_frames) {
  Zul__Display__Stats m = ZUL__DISPLAY__STATS__INIT;
  m.distinct_frames = distinct_frames;
  m.sent_frames = sent_frames;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_STATS, m, &Zul__Display__ServerMessage::stats);
}

// The body has no fields set, so the message says nothing beyond its case.
std::string tile_move() {
  Zul__Display__TileMove m = ZUL__DISPLAY__TILE_MOVE__INIT;
  return display_wrap(ZUL__DISPLAY__SERVER_MESSAGE__MSG_TILE_MOVE, m, &Zul__Display__ServerMessage::tile_move);
}

// Makes a patterned JPEG by writing a binary PPM file to a temporary directory and running cjpeg
// on it. The result is empty if the directory cannot be made or if cjpeg is missing or fails, so
// callers have to check for that.
std::vector<std::uint8_t> jpeg_picture(std::uint32_t width, std::uint32_t height) {
  gchar *tmp = g_dir_make_tmp("zul-display-jpeg-XXXXXX", nullptr);
  if (tmp == nullptr) return {};
  const std::string ppm = std::string(tmp) + "/p.ppm";
  {
    // The inner block closes the file, which flushes it before cjpeg reads it.
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        // Each channel keeps only the low 8 bits and so repeats: at x = 40 red is 280, stored as
        // 24. The three factors differ, which gives red, green and blue different patterns.
        const char px[3] = {static_cast<char>(x * 7), static_cast<char>(y * 5), static_cast<char>((x + y) * 3)};
        f.write(px, 3);
      }
  }
  auto out = display_run("cjpeg -quality 80 " + ppm);
  // The file goes first, because g_rmdir removes only an empty directory.
  g_remove(ppm.c_str());
  g_rmdir(tmp);
  g_free(tmp);
  return out.value_or(std::vector<std::uint8_t>{});
}

// Encodes a generated test pattern with ffmpeg and cuts the output into one byte vector for each
// access unit. Returns an empty list when ffmpeg cannot run or fails. The option aud=1 is
// essential: it puts a delimiter before each access unit, and the split below looks for nothing
// else.
std::vector<std::vector<std::uint8_t>> h264_access_units(std::uint32_t width, std::uint32_t height, int frames) {
  auto stream = display_run(
      "ffmpeg -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
      ":rate=30 -frames:v " + std::to_string(frames) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -profile:v baseline -bf 0 -threads 1 -x264-params "
      "aud=1:slices=4 -f h264 -");
  std::vector<std::vector<std::uint8_t>> units;
  if (!stream) return units;
  const auto &s = *stream;
  // Split at access unit delimiters (NAL type 9).
  std::vector<std::size_t> starts;
  // Matches the start code 0, 0, 0, 1 and then the low five bits of the next byte: 0x09 gives 9
  // and starts a unit, 0x67 gives 7 and does not. Writing i + 4 < size keeps the last index in
  // range and, unlike size - 4, cannot wrap when the output is short.
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit runs up to the next delimiter and the last one to the end: starts 0 and 900 in 1500
    // bytes give units of 900 and 600 bytes. The start code stays at the front of each unit.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

std::optional<CorpusTile> lz4_corpus_tile(const std::string &name) {
#ifdef ZUL_DISPLAY_FUZZ_CORPUS_DIR
  // A file that cannot be opened reads as no bytes, and the length check below then returns
  // nullopt.
  std::ifstream f(std::string(ZUL_DISPLAY_FUZZ_CORPUS_DIR) + "/lz4_tile/" + name, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // [capabilities, width - 1, height - 1, flags, unit sizes, 0, 0] + payload.
  if (bytes.size() < 8) return std::nullopt;
  CorpusTile t;
  // Stored less one, so a byte covers 1 to 256: the value 63 means 64.
  t.width = bytes[1] + 1u;
  t.height = bytes[2] + 1u;
  t.payload.assign(bytes.begin() + 8, bytes.end());
  return t;
#else
  (void)name;
  // Built without the corpus directory, every name gives nullopt, the same as a missing file.
  return std::nullopt;
#endif
}

}  // namespace display

// Held by the server object and by the read in progress, so it stays valid until that read's
// callback has run, even if the server is destroyed first.
struct DisplayChannelServer::State {
  WukStream *stream = nullptr;
  GCancellable *cancellable = g_cancellable_new();
  Handlers handlers;
  std::vector<display::ClientMessagePtr> received;
  // Set only by end(), which the read callback calls when a read fails for a reason other than
  // cancelling.
  bool ended = false;

  ~State() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    // Has no null check: the constructor must store a stream before the state can be dropped.
    g_object_unref(stream);
  }
  // Reports the end at most once. The flag is set before the handler runs, so a handler that asks
  // ended() gets true.
  void end(const std::string &reason) {
    if (ended) return;
    ended = true;
    if (handlers.on_end) handlers.on_end(reason);
  }
};

namespace {

using DisplayStatePtr = std::shared_ptr<DisplayChannelServer::State>;

void display_read_next(DisplayStatePtr state);

void display_on_read(GObject *source, GAsyncResult *result, gpointer data) {
  // Frees the heap copy of the shared pointer that display_read_next made for this read; the copy
  // in state keeps everything alive for the rest of the function.
  std::unique_ptr<DisplayStatePtr> holder(static_cast<DisplayStatePtr *>(data));
  DisplayStatePtr state = *holder;
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  if (message == nullptr) {
    // A cancelled read finishes in silence, so destroying the server does not call on_end. Other
    // failures pass their text on as the reason.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) state->end(error->message);
    g_error_free(error);
    return;
  }
  GBytes *body = wuk_message_body(message);
  gsize size = 0;
  const auto *bytes = static_cast<const uint8_t *>(g_bytes_get_data(body, &size));
  // GLib gives a null pointer for empty bytes, so an empty body is unpacked from this placeholder
  // with size 0. It is a valid message with no case set.
  static const uint8_t empty = 0;
  display::ClientMessagePtr m(zul__display__client_message__unpack(nullptr, size, size == 0 ? &empty : bytes));
  // Runs before the message is stored, so a query made from inside the handler does not see it
  // yet. The handler gets null for a body that does not unpack, and must check for it.
  if (state->handlers.on_client_message) state->handlers.on_client_message(m.get());
  // Null messages are not stored, which is why the queries below use each entry without a check.
  if (m && state->handlers.record) state->received.push_back(std::move(m));
  // Unpacking has made its own copies, so the body can go while the message stays in received.
  g_bytes_unref(body);
  g_object_unref(message);
  if (!state->ended) display_read_next(state);
}

void display_read_next(DisplayStatePtr state) {
  // Both pointers are read first, because state is moved from within the call and the order of its
  // arguments is not fixed. The new heap copy keeps the stream alive until the callback.
  WukStream *stream = state->stream;
  GCancellable *cancellable = state->cancellable;
  wuk_stream_read_async(stream, cancellable, display_on_read, new DisplayStatePtr(std::move(state)));
}

}  // namespace

DisplayChannelServer::DisplayChannelServer(WukStream *stream) : DisplayChannelServer(stream, Handlers{}) {}

// Stream and handlers are stored before the first read starts, since its callback uses both. The
// state takes its own reference to the stream, so the caller may drop its one.
DisplayChannelServer::DisplayChannelServer(WukStream *stream, Handlers handlers) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->handlers = std::move(handlers);
  // Tiles travel in payloads, which a stream carries only for a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  display_read_next(state_);
}

// Cancels the pending read, whose callback then releases the last share of the state. The stream
// is not closed here.
DisplayChannelServer::~DisplayChannelServer() { g_cancellable_cancel(state_->cancellable); }

// Sends a string made by the display builders, or any other bytes, as the body. An empty payload
// is sent as none. Failures are not reported, as write_channel_message drops them.
void DisplayChannelServer::send(const std::string &packed, const std::vector<std::uint8_t> &payload, bool unreliable) {
  write_channel_message(state_->stream, state_->cancellable, packed,
                        payload.empty() ? std::nullopt
                                        : std::optional<std::string>(std::string(payload.begin(), payload.end())),
                        unreliable);
}

// Starts the close and does not wait for it. The ended flag is left alone: it changes only when a
// read fails.
void DisplayChannelServer::close() { wuk_stream_close_async(state_->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr); }

// Holds only what arrived while the record handler option was on; otherwise it and the queries
// below stay empty.
const std::vector<display::ClientMessagePtr> &DisplayChannelServer::received() const { return state_->received; }

// Index and processing time of each ack, in order of arrival.
std::vector<std::pair<std::uint64_t, std::uint32_t>> DisplayChannelServer::acks() const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto &m : state_->received)
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK) out.emplace_back(m->ack->index, m->ack->processing_time);
  return out;
}

// Codec frame id, stream id and whether the ack was negative, in order of arrival. The comparison
// with 0 turns the C boolean into a bool.
std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> DisplayChannelServer::tile_acks() const {
  std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> out;
  for (const auto &m : state_->received)
    if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_TILE_ACK)
      out.emplace_back(m->tile_ack->codec_frame_id, m->tile_ack->stream_id, m->tile_ack->negative != 0);
  return out;
}

std::size_t DisplayChannelServer::count(Zul__Display__ClientMessage__MsgCase which) const {
  std::size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto &m : state_->received) n += m->msg_case == which;
  return n;
}

// Searches from the newest message back and returns null when there is none of that case. The
// message belongs to received, so the pointer must not be freed or used after the state is gone.
const Zul__Display__ClientMessage *DisplayChannelServer::last(Zul__Display__ClientMessage__MsgCase which) const {
  for (auto it = state_->received.rbegin(); it != state_->received.rend(); ++it)
    if ((*it)->msg_case == which) return it->get();
  return nullptr;
}

bool DisplayChannelServer::ended() const { return state_->ended; }

}  // namespace zul::testing
