// The server's half of the "clipboard" channel, for tests and the demo
// server: protocol iterations (HandshakeStart, then the server's
// SupportedTargets with the chosen lists once the client answered, raw mode
// or not), UpdateEvent, RequestData and ClipboardData (payload, error) sent
// on demand, the remote clipboard's contents served to the client's
// RequestData, and every client message recorded.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-stream.h>

#include "clipboard.pb-c.h"

namespace zul::testing {

// One client message as the server read it.
struct ClipboardClientRecord {
  std::uint32_t field = 0;  // the envelope member (10 SupportedTargets, 20 UpdateEvent, 30 RequestData, 40 ClipboardData)
  std::vector<std::string> reading;  // SupportedTargets
  std::vector<std::string> writing;  // SupportedTargets
  std::vector<std::string> targets;  // UpdateEvent
  std::string target;                // RequestData, ClipboardData
  std::uint32_t id = 0;              // RequestData, ClipboardData
  std::int32_t error = 0;            // ClipboardData
  std::optional<std::string> payload;  // ClipboardData's payload, if it had one (an empty one is none)
  std::string decode_error;          // the decode error, if any
};

class ClipboardChannelServer {
 public:
  struct Options {
    // Start an iteration as soon as the server half runs.
    bool start_iteration = true;
    std::uint64_t negotiation_id = 1;
    // Answer the client's SupportedTargets with the server's lists.
    bool answer_supported_targets = true;
    std::vector<std::string> reading{"zul/text", "zul/image", "zul/rtf", "zul/html"};
    std::vector<std::string> writing{"zul/text", "zul/image", "zul/rtf", "zul/html"};
    // Appends "zul/raw-windows" to `writing`.
    bool raw_mode = false;
    // The remote clipboard: target to bytes. A RequestData for a target
    // that is not here is answered EMPTY_CLIPBOARD without a payload.
    std::map<std::string, std::string> contents;
    bool answer_requests = true;
    std::function<void(const ClipboardClientRecord &)> on_message;
  };

  ClipboardChannelServer(WukStream *stream, Options options);
  ~ClipboardChannelServer();
  ClipboardChannelServer(const ClipboardChannelServer &) = delete;
  ClipboardChannelServer &operator=(const ClipboardChannelServer &) = delete;

  const std::vector<ClipboardClientRecord> &messages() const;
  std::vector<ClipboardClientRecord> messages_of(std::uint32_t field) const;
  void clear_messages();
  bool ended() const;
  Options &options();

  // HandshakeStart; the server's SupportedTargets follows the client's
  // answer when `answer_supported_targets` is set.
  void start_iteration(std::uint64_t negotiation_id);
  void send_supported_targets(const std::vector<std::string> &reading, const std::vector<std::string> &writing);
  void send_update(const std::vector<std::string> &targets);
  void request_data(const std::string &target, std::uint32_t id);
  void send_data(const std::string &target, std::uint32_t id, std::int32_t error,
                 const std::optional<std::string> &payload);
  // Replaces the remote clipboard and announces its targets.
  void offer(std::map<std::string, std::string> contents);
  // Any body (and payload), as it is.
  void send(const std::string &body, const std::optional<std::string> &payload = std::nullopt);
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string pack_clipboard_server_message(const Zul__Clipboard__ServerMessage &message);

}  // namespace zul::testing
