// The server's half of the "agentic" channel, for tests and the demo
// server: the agent backend's permissions, MCP redirection manifests and
// responses (each with an optional payload and reliability), raw bodies;
// every client message is decoded and recorded, input requests and
// telemetry with their content. Runs on the thread-default main context of
// the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

#include "agentic.pb-c.h"

namespace zul::testing {

// One client message as the server read it.
struct AgenticClientRecord {
  std::uint32_t field = 0;  // the envelope member (30 InputRequest, 40 TelemetryMetricRequest, ...)
  std::uint32_t request_id = 0;
  // InputRequest: the event member (10 motion, 11 press, ... 23 special key up)
  std::uint32_t event = 0;
  std::uint32_t x = 0, y = 0, button = 0;
  std::int32_t axis = 0, value = 0, location = 0;
  std::string text;  // character or key name
  std::optional<std::string> physical_key;
  std::uint32_t code_macos = 0;
  std::vector<std::pair<std::int32_t, bool>> locks;
  // TelemetryMetricRequest
  std::string metric_name;
  double metric_value = 0;
  std::string unit;
  std::vector<std::pair<std::string, std::string>> dimensions;
  std::int32_t metric_type = 0;
  std::string body;   // the encoded body as read
  std::string error;  // the decode error, if any
};

class AgenticChannelServer {
 public:
  struct Options {
    // AgenticPermissions sent at start (display, input, mcp, clipboard,
    // copy, paste).
    std::optional<std::vector<bool>> permissions;
    std::function<void(const AgenticClientRecord &)> on_message;
  };

  AgenticChannelServer(WukStream *stream, Options options);
  ~AgenticChannelServer();
  AgenticChannelServer(const AgenticChannelServer &) = delete;
  AgenticChannelServer &operator=(const AgenticChannelServer &) = delete;

  const std::vector<AgenticClientRecord> &messages() const;
  std::vector<AgenticClientRecord> messages_of(std::uint32_t field) const;
  bool ended() const;

  // A body as given, with an optional payload, reliable or not.
  void send(const std::string &body, const std::optional<std::string> &payload = std::nullopt, bool unreliable = false);
  void send_envelope(const Zul__Agentic__ServerMessage &message, const std::optional<std::string> &payload = std::nullopt);
  void send_permissions(bool display, bool input, bool mcp, bool clipboard, bool copy, bool paste);
  void send_manifest(const std::string &payload, std::int32_t status, const std::string &error_message);
  // A response of one kind (10 screenshot, 20 MCP, 30 input, 40 telemetry,
  // 70 clipboard) for `request_id`.
  void send_response(std::uint32_t field, std::uint32_t request_id, std::int32_t status,
                     const std::string &error_message = {}, const std::optional<std::string> &payload = std::nullopt);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string pack_agentic_server_message(const Zul__Agentic__ServerMessage &message);

}  // namespace zul::testing
