// What each server message of the clipboard channel does, apart from the
// GObject around it: the iteration state (ready, the three switches the
// server's SupportedTargets sets) and the replies and signals each message
// gives, through a host the channel implements (a stand-in in tests and in
// the fuzz target).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/clipboard_protocol.h"

namespace zul::features::clipboard::dispatch {

class DispatchHost {
 public:
  virtual ~DispatchHost() = default;
  // Queues one client message (reliable, no payload).
  virtual void enqueue(protocol::ClientMessage message) = 0;
  // The notification of "ready" after its value changed, or after a later
  // SupportedTargets changed the switches while ready.
  virtual void ready_changed(bool ready) = 0;
  virtual void update_event(std::vector<std::string> targets) = 0;
  virtual void request_data(std::uint32_t id, const std::string &target) = 0;
  // The received payload (if any) goes with it; the error is not passed on.
  virtual void store_data(std::uint32_t id, const std::string &target) = 0;
  // An envelope without a member: the channel closes.
  virtual void protocol_error(const std::string &text) = 0;
  virtual std::string remote_description() const = 0;
};

struct IterationState {
  bool server_reads = false;
  bool paste_enabled = false;
  bool raw_mode = false;
  bool ready = false;
};

// Runs one decoded server message against `state` and `host`, in arrival
// order.
void on_message(IterationState &state, const protocol::ServerMessage &message, DispatchHost &host);

}  // namespace zul::features::clipboard::dispatch
