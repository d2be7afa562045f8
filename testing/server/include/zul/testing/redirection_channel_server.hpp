// The server's half of the "redirection" channel, for tests and the demo
// server: service statuses, HandshakeStart, print-job announcements (the
// document served as a resource through `on_retrieve`), the members the
// client does not support, raw bodies; every client message is decoded and
// recorded, ConfigurationUpdate and BatteryStatusUpdate with their content.
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

#include "redirection.pb-c.h"

namespace zul::testing {

// One client message as the server read it.
struct RedirectionClientRecord {
  std::uint32_t field = 0;  // the envelope member (30 PrInitRequest, 31 ConfigurationUpdate, 40 battery, ...)
  // ConfigurationUpdate
  std::string default_printer;
  std::string machine_name;
  std::vector<std::string> printer_names;
  // RetrieveJobResource
  std::string resource_id;
  // BatteryStatusUpdate
  std::string device_id;
  std::string device_name;
  std::uint32_t battery_percent = 0;
  std::uint32_t time_remaining_seconds = 0;
  std::uint32_t time_until_full_seconds = 0;
  std::int32_t battery_state = 0;
  bool energy_saver_on = false;
  std::string error;  // the decode error, if any
};

class RedirectionChannelServer {
 public:
  struct Options {
    // StatusUpdate (service, status) pairs sent at start.
    std::vector<std::pair<std::int32_t, std::int32_t>> statuses;
    // RetrieveJobResource: the resource id; the test serves the document.
    std::function<void(const std::string &)> on_retrieve;
    std::function<void(const RedirectionClientRecord &)> on_message;
  };

  RedirectionChannelServer(WukStream *stream, Options options);
  ~RedirectionChannelServer();
  RedirectionChannelServer(const RedirectionChannelServer &) = delete;
  RedirectionChannelServer &operator=(const RedirectionChannelServer &) = delete;

  const std::vector<RedirectionClientRecord> &messages() const;
  std::vector<RedirectionClientRecord> messages_of(std::uint32_t field) const;
  bool ended() const;
  void clear_messages();

  void send(const std::string &body);
  void send_envelope(const Zul__Redirection__ServerMessage &message);
  void send_status(std::int32_t service, std::int32_t status);
  void send_handshake_start(std::uint64_t negotiation_id);
  void send_job_ready(std::uint64_t job_id, const std::string &title, const std::string &printer,
                      const std::string &resource_id);
  // One of the members the client does not act on, by field number (10-13,
  // 20, 31-33), with small stand-in content.
  void send_unsupported(std::uint32_t field);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string pack_redirection_server_message(const Zul__Redirection__ServerMessage &message);

}  // namespace zul::testing
