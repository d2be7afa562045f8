// The server's half of the URL-redirection channel, for tests and the demo
// server: request frames (a redirect with its api and target, a capability
// check, any JSON text), each in a message of its own, split over two
// messages or several joined in one; every reply the client sends is
// reassembled from its payloads and recorded. Runs on the thread-default
// main context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-stream.h>

namespace zul::testing {

// One reply frame as the server read it.
struct UrlRedirReply {
  std::string frame;  // the whole frame, length prefix included
  std::string json;   // the outer JSON text
  std::string type;
  std::string request_id;
  std::optional<bool> success;  // "result" {"success": ...}
  std::string message;          // "message", base64-decoded (capability replies)
};

class UrlRedirChannelServer {
 public:
  struct Options {
    std::function<void(const UrlRedirReply &)> on_reply;
  };

  UrlRedirChannelServer(WukStream *stream, Options options);
  ~UrlRedirChannelServer();
  UrlRedirChannelServer(const UrlRedirChannelServer &) = delete;
  UrlRedirChannelServer &operator=(const UrlRedirChannelServer &) = delete;

  const std::vector<UrlRedirReply> &replies() const;
  bool ended() const;
  // Payload messages the client sent (a reply is one payload).
  std::size_t payload_count() const;

  // The framed request text: {"type":type,"requestId":id,"message":base64
  // of {"api":api,"args":[target]}} (no args for no target).
  static std::string request_frame(const std::string &request_id, const std::string &api,
                                   const std::optional<std::string> &target, const std::string &type = "request");
  // The length prefix and `json` as given.
  static std::string frame(const std::string &json);

  // One message carrying `payload` (any bytes), optionally unreliable.
  void send_payload(const std::string &payload, bool unreliable = false);
  void send_request(const std::string &request_id, const std::string &api, const std::optional<std::string> &target);
  void send_capability_check(const std::string &request_id);
  // The frames joined into one message.
  void send_joined(const std::vector<std::string> &frames);
  // One frame over two messages, cut after `first_bytes`.
  void send_split(const std::string &frame, std::size_t first_bytes);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
