// The server's half of the display channel, for tests and the demo server:
// once the stream's setup is confirmed (SessionServer's on_channel_open), it
// writes display ServerMessages with their payloads and reads the client's
// messages, recording every one (Acks, TileAcks, ClientCodecs, Ready, ...).
//
// Tile payloads are real encoded pictures: JPEG from cjpeg, H.264 access
// units from the ffmpeg CLI, LZ4 and QOI tiles from the frame pipeline's
// seed corpus (written by framework/display/fuzz/make_corpus.py).
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

// The display protocol's protobuf-c structures (package zul.display).
#include "protocol/display.pb-c.h"

namespace zul::testing {

namespace display {

struct UnpackedFree {
  void operator()(Zul__Display__ClientMessage *m) const noexcept { zul__display__client_message__free_unpacked(m, nullptr); }
};
using ClientMessagePtr = std::unique_ptr<Zul__Display__ClientMessage, UnpackedFree>;

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct Head {
  std::string name;
  Rect rect;
};
struct Codec {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> capabilities;
};
struct TileUnit {
  std::uint32_t offset = 0, size = 0;
};
struct Tile {
  std::uint32_t stream_id = 0;
  std::uint64_t frame_index = 0;
  std::uint64_t codec_frame_id = 0;
  std::int32_t origin_layer = 0;
  std::int64_t send_timestamp = 0, grab_timestamp = 0;
  bool video_recovery = false;
  std::optional<Rect> rect;
  std::vector<Rect> clips;
  std::vector<TileUnit> units;
};
struct Window {
  std::uint64_t id = 0;
  std::uint32_t z_order = 0;
  std::string title, process_name;
  std::uint32_t process_id = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> icon_large;  // payload offset, length
  // The rectangle (sent when it has a size), state, attribute and update bits.
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t state = 0, attributes = 0, update = 0;
};

// Packed ServerMessages.
std::string handshake_start(std::uint64_t negotiation_id);
std::string server_codecs(const std::vector<Codec> &codecs);
std::string display_layout(const std::vector<Head> &heads);
std::string layout_capabilities(bool resize, std::uint32_t max_heads, std::uint32_t max_width, std::uint32_t max_height);
std::string stream_start(std::uint32_t stream_id, std::uint32_t codec_id, std::int32_t layer);
std::string stream_end(std::uint32_t stream_id);
std::string tile_update(const Tile &tile);
std::string swap(std::uint64_t frame_index, std::int64_t send_timestamp, std::int64_t grab_timestamp,
                 std::uint32_t prev_ack_interval);
std::string ping(std::int64_t timestamp);
std::string status_update(std::int32_t service, std::int32_t status);
std::string screenshot_result(std::int32_t status, std::uint32_t width, std::uint32_t height);
std::string seamless_data(const std::vector<Window> &windows);
std::string seamless_server_command(std::int32_t command, std::uint64_t window_id);
std::string stats(std::uint32_t distinct_frames, std::uint32_t sent_frames);
std::string tile_move();

// Encoded pictures. Empty when the tool is missing (the test skips).
std::vector<std::uint8_t> jpeg_picture(std::uint32_t width, std::uint32_t height);
// One access unit per frame of a baseline stream (Annex B), four slices a
// picture as our servers code it (fewer where the picture has fewer
// macroblock rows).
std::vector<std::vector<std::uint8_t>> h264_access_units(std::uint32_t width, std::uint32_t height, int frames);
// A tile of the seed corpus: (width, height, LZ4 block) of "rgb_8x4" and
// friends (capabilities byte and header dropped).
struct CorpusTile {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> payload;
};
std::optional<CorpusTile> lz4_corpus_tile(const std::string &name);

}  // namespace display

class DisplayChannelServer {
 public:
  struct Handlers {
    // Each client message in order (null when it did not decode).
    std::function<void(const Zul__Display__ClientMessage *message)> on_client_message;
    std::function<void(const std::string &reason)> on_end;
    // Keep every client message for received() and friends; a long-lived
    // stream (a shared desktop acknowledging 60 frames a second) turns it off.
    bool record = true;
  };

  // Takes a reference on `stream` (confirmed already) and reads from it.
  DisplayChannelServer(WukStream *stream, Handlers handlers);
  explicit DisplayChannelServer(WukStream *stream);
  ~DisplayChannelServer();
  DisplayChannelServer(const DisplayChannelServer &) = delete;
  DisplayChannelServer &operator=(const DisplayChannelServer &) = delete;

  // Writes one packed ServerMessage with an optional payload; unreliable
  // asks for datagram delivery (the stream may not offer it).
  void send(const std::string &packed, const std::vector<std::uint8_t> &payload = {}, bool unreliable = false);
  void close();

  // Every client message read, in order.
  const std::vector<display::ClientMessagePtr> &received() const;
  // The Acks read: (index, processing time).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> acks() const;
  // The TileAcks read: (codec frame id, stream id, negative).
  std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> tile_acks() const;
  // How many messages of one case were read.
  std::size_t count(Zul__Display__ClientMessage__MsgCase which) const;
  // The last message of one case, or null.
  const Zul__Display__ClientMessage *last(Zul__Display__ClientMessage__MsgCase which) const;
  bool ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
