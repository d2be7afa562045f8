// The demo server's record of what a client sent: one JSON object per line
// (JSON Lines) for every event of the session, written and flushed as it
// arrives, so a test or a person can follow the file while the client runs.
// The format is described in testing/demo/README.md ("The record").
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/display.pb-c.h"
#include "protocol/input.pb-c.h"

namespace zul::testing {
struct AudioClientRecord;
struct ClipboardClientRecord;
struct FilestorageClientRecord;
}  // namespace zul::testing

namespace zul::demo {

// What a camera frame the client sent is, read from its bytes: "jpeg" (the
// size from its start-of-frame segment), "vp8" (a key frame carries the
// size, other frames none: 0) or "unknown" (a key frame without VP8's start
// code); empty bytes: "".
struct FrameShape {
  std::string format;
  bool key = false;
  int width = 0, height = 0;
};
FrameShape frame_shape(const std::string &bytes);

class Recorder {
 public:
  // Opens `path` for writing (created 0600, or truncated; a link in its
  // place is refused). The reason when it cannot.
  static std::unique_ptr<Recorder> open(const std::string &path, std::string *why);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // One event: "t" (milliseconds since the record began) and "event" are
  // added in front of `fields`.
  void write(const std::string &event, nlohmann::json fields = nlohmann::json::object());

  void session_confirmed(const std::string &session);
  void session_ended(const std::string &reason);
  // A data channel opened ("namespace::name"); `ended`, when given, tells
  // when it closed (polled, so the close is recorded within 100 ms).
  void channel_opened(const std::string &channel, std::function<bool()> ended);
  void input(const Zul__Input__ClientMessage &message);
  void display(const Zul__Display__ClientMessage &message);
  void clipboard(const zul::testing::ClipboardClientRecord &record);
  void filestorage(const zul::testing::FilestorageClientRecord &record);
  // An audio channel message; `tone_packets`: the tone's packets the
  // server had sent by then (what reached the client while it listened).
  void audio(const zul::testing::AudioClientRecord &record, std::int64_t tone_packets);

 private:
  explicit Recorder(std::FILE *file);
  void poll_channels();

  std::FILE *file_;
  std::int64_t start_us_;
  // The modifier keys held on the server's side, by key name, for the
  // "modifiers" of each key event.
  std::set<std::string> held_modifiers_;
  struct Channel {
    std::string name;
    std::function<bool()> ended;
  };
  std::vector<Channel> open_channels_;
  GSource *poll_ = nullptr;
};

}  // namespace zul::demo
