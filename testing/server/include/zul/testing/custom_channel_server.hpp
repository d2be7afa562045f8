// The server's half of a "custom" channel (an application's or an
// extension's virtual channel): every message is an empty body and the
// payload. It records what the client sends, echoes it when asked or hands
// it to a script, and sends payloads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-stream.h>

namespace zul::testing {

class CustomChannelServer {
 public:
  struct Options {
    // Send every payload straight back.
    bool echo = false;
    // Each payload as it arrives (after the echo, if any).
    std::function<void(const std::string &payload)> on_payload;
    // Keep the payloads (turn off for bulk transfers).
    bool record = true;
    // Once, when reading ends (the client closed the channel, or its
    // stream failed); not after close().
    std::function<void()> on_end;
  };

  // Takes a reference on `stream` (whose setup was confirmed) and reads.
  CustomChannelServer(WukStream *stream, Options options);
  ~CustomChannelServer();
  CustomChannelServer(const CustomChannelServer &) = delete;
  CustomChannelServer &operator=(const CustomChannelServer &) = delete;

  // One message with an empty body and this payload.
  void send(const std::string &payload);
  // A message as given: body and payload (for messages a client must refuse).
  void send_raw(const std::string &body, const std::string &payload);
  // Closes the server's end.
  void close();

  const std::vector<std::string> &payloads() const;
  std::uint64_t bytes_received() const;
  bool ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
