// The server's half of the main channel, for tests and the demo server: it
// answers the setup request with a confirm or an abort, then exchanges the
// session protocol's messages with the client (pings, channel and resource
// announcements, close reasons, ...).
//
// Everything runs on the thread-default main context of the thread that
// starts it, through the transport's asynchronous stream calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-stream.h>
#include <zul/main.pb-c.h>
#include <zul/setup.pb-c.h>

namespace zul::testing {

// What a confirm carries. Absent server info, server version or protocol
// version make a confirm the client must refuse.
struct Confirm {
  std::uint32_t connection_id = 1;
  std::uint32_t major = 1;
  std::uint32_t minor = 8;
  std::string server_name = "zul-test-server";
  std::uint32_t server_major = 1, server_minor = 0, server_revision = 0;
  std::string server_os = "Linux";
  std::string server_arch = "x86_64";
  std::string server_hostname = "localhost";
  std::vector<std::uint32_t> endpoint_features;
  std::vector<std::uint32_t> intermediate_features;
  std::uint32_t max_flow_stats = 0;
  std::string extension_data;
  bool with_server_info = true;
  bool with_server_version = true;
  bool with_protocol_version = true;
};

// The setup reply: a confirm, an abort with its reason, or raw bytes (for
// replies a well-behaved server never sends).
struct SetupReply {
  enum class Kind { Confirm, Abort, Raw } kind = Kind::Confirm;
  Confirm confirm;
  std::int32_t abort_reason = 0;
  std::string raw;

  static SetupReply confirm_with(Confirm c) { return {Kind::Confirm, std::move(c), 0, {}}; }
  static SetupReply abort_with(std::int32_t reason) { return {Kind::Abort, {}, reason, {}}; }
  static SetupReply raw_bytes(std::string bytes) { return {Kind::Raw, {}, 0, std::move(bytes)}; }
};

// Packed setup ServerMessages.
std::string pack_setup_reply(const SetupReply &reply);

// Packed session ServerMessages.
std::string pack_server_message(const Zul__Main__ServerMessage &message);
std::string ping(std::int64_t server_time);
std::string pang(std::int64_t pong_timestamp, std::int64_t server_time);
std::string connection_close(std::int32_t reason);
struct ChannelEntry {
  std::string name;
  std::string token;
  std::string space;  // the namespace; empty leaves the field out
};
std::string channel_notification(const std::vector<ChannelEntry> &channels);
std::string resource_notification(const std::string &domain, const std::string &id, const std::string &token,
                                  std::uint32_t port = 0);
std::string idle_warning(const std::string &disconnection_time);
struct Collaborator {
  std::string username;
  bool owner = false;
  std::uint32_t connection_id = 0;
};
std::string collaborator_list(const std::vector<Collaborator> &collaborators);
std::string timezone_setting(std::int32_t value);
std::string timezone_status(std::int32_t value);
std::string extensions_permission(bool enabled);
std::string quality_indicators(const std::vector<std::pair<std::string, std::int32_t>> &indicators);

struct UnpackedFree {
  template <typename Message>
  void operator()(Message *message) const noexcept {
    protobuf_c_message_free_unpacked(&message->base, nullptr);
  }
};
using ConnectionRequestPtr = std::unique_ptr<Zul__Setup__ConnectionRequest, UnpackedFree>;
using ClientMessagePtr = std::unique_ptr<Zul__Main__ClientMessage, UnpackedFree>;

// The server end of one main channel.
class MainChannelServer {
 public:
  struct Handlers {
    // The request as the client sent it (null when it did not decode); the
    // answer is what the server replies.
    std::function<SetupReply(const Zul__Setup__ConnectionRequest *request)> on_request;
    // Each session message of the client, in order (null when it did not decode).
    std::function<void(const Zul__Main__ClientMessage *message)> on_client_message;
    // The stream ended or failed (the error's message), once.
    std::function<void(const std::string &reason)> on_end;
  };

  // Takes a reference on `stream` and starts reading the setup request.
  MainChannelServer(WukStream *stream, Handlers handlers);
  // For a stream whose setup request was read already: answers `request`
  // (null: it did not decode) at once, then reads session messages.
  MainChannelServer(WukStream *stream, Handlers handlers, const Zul__Setup__ConnectionRequest *request);
  ~MainChannelServer();
  MainChannelServer(const MainChannelServer &) = delete;
  MainChannelServer &operator=(const MainChannelServer &) = delete;

  // Writes one packed ServerMessage (session protocol, or anything else).
  void send(const std::string &packed);
  // Closes the server's end of the stream.
  void close();

  bool setup_done() const;
  // Whether the setup was answered with a confirm (not an abort).
  bool confirmed() const;
  bool ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A data channel's setup request, as the server read it.
struct ChannelRequest {
  std::string session_id;
  std::uint32_t connection_id = 0;
  std::string name;
  std::string space;  // the namespace
  std::string token;
  std::uint32_t max_major = 0;
  std::uint32_t max_minor = 0;
};

// The server's answer to a data channel: a confirm, or an abort with its
// reason.
struct ChannelReply {
  bool accept = true;
  std::uint32_t channel_connection_id = 1;
  // Unset: the version the client offered.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
  bool encryption = false;
  std::int32_t abort_reason = 0;
  // Close the stream unanswered, as a server that lost it or ran out of
  // room for it (the client sees its stream end while it waits).
  bool drop = false;
};

std::string pack_channel_reply(const ChannelReply &reply, const ChannelRequest &request);

// A whole session's setup on one server: every accepted stream opens with a
// setup request. A connection request makes it the main channel (served by
// a MainChannelServer); a channel connection request is answered by
// `on_channel_request` (default: confirm with the offered version) and a
// confirmed stream goes to `on_channel_open`.
class SessionServer {
 public:
  struct Handlers {
    MainChannelServer::Handlers main;
    std::function<ChannelReply(const ChannelRequest &request)> on_channel_request;
    // The stream is borrowed: take a reference to keep it past the call.
    std::function<void(WukStream *stream, const ChannelRequest &request)> on_channel_open;
    // false: a long-running server's setting. The requests are not kept,
    // nor are the confirmed data channels' streams (on_channel_open holds
    // what it serves), and forget_ended() frees main channels that ended.
    bool record = true;
  };

  explicit SessionServer(Handlers handlers);
  ~SessionServer();
  SessionServer(const SessionServer &) = delete;
  SessionServer &operator=(const SessionServer &) = delete;

  // Serves one accepted stream (a reference is taken). Suits
  // TestServer::set_handler.
  void serve(WukStream *stream);

  // The newest main channel, or null before the first connection request.
  MainChannelServer *main_channel();
  // The newest main channel whose session was confirmed and has not ended,
  // or null (a refused second client's channel is never this one).
  MainChannelServer *live_main_channel();
  // Every main channel whose session was confirmed and has not ended,
  // oldest first.
  std::vector<MainChannelServer *> live_main_channels();
  // The main channel whose client message the main handlers' on_client_message
  // is handling now; null outside it.
  MainChannelServer *current_main_channel();
  // Frees the main channels that ended (from the main loop, not from one of
  // their handlers).
  void forget_ended();
  // Every data channel request read so far, in order.
  const std::vector<ChannelRequest> &channel_requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
