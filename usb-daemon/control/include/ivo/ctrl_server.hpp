// The control socket server: binds /run/<label>/control in the secure socket
// directory, admits only peers that the peer authorisation allows (root, the
// console user, a member of "auth_group"), reads frames from each connection
// and hands every complete body to the message handler, and sends frames to
// one connection or all of them. When the console user changes it checks
// every connected peer again and shuts down those no longer allowed.
//
// Limits: 32 connections, of which one uid holds at most 8; bodies of at
// most 0xFFFF bytes both ways; a listen backlog of 8. Output to a connection
// is queued and written as its socket takes it, never waited for: a peer
// whose unread output would pass kOutputBudget, or whose socket takes none
// of it for the stall time (5 s), is dropped, and the others go on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ivo/buffer.hpp"

namespace ivo {

class CtrlServer {
 public:
  // The body of one complete message (exactly its bytes).
  using Handler = std::function<void(int connection, buffer body)>;

  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxConnectionsPerUid = 8;
  // Output that may wait for one peer: many full device lists.
  static constexpr std::size_t kOutputBudget = 1 << 20;

  CtrlServer();
  ~CtrlServer();
  CtrlServer(const CtrlServer &) = delete;
  CtrlServer &operator=(const CtrlServer &) = delete;

  // 0, EALREADY when running, ENOTCONN when the socket cannot be bound in
  // the secure directory, or the errno of a failed step.
  int start(Handler handler);
  // Stops serving and removes the socket file (and its directory when empty).
  void stop();
  bool running() const;
  // One frame to the connection, or to all of them for a negative number.
  void send(std::string_view body, int connection);
  // How long queued output may wait with nothing taken (5 s; tests).
  void setStallTimeout(std::chrono::milliseconds timeout);
  // The uid of a connection's peer (its admission), for per-command rights.
  std::optional<uid_t> peerUid(int connection);
  std::size_t connectionCount();

  // The server of the current run-loop pass, or null.
  static CtrlServer *current();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivo
