// The data socket: one local stream socket that carries the traffic of
// every exported device as frames (ivo/data_socket_frame.hpp) tagged with
// the device id. One admitted client at a time (root, the console user or a
// member of the auth group); no greeting, no keep-alive. Inbound frames go
// to the frame handler on the socket's queue; the end of a client goes to
// the disconnect handler (0 for an orderly close, else the error). Sends
// come from any thread, one whole frame at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <sys/types.h>

#include "ivo/buffer.hpp"
#include "ivo/data_socket_frame.hpp"
#include "ivo/dispatch_source_group.hpp"
#include "ivo/peer_auth.hpp"

namespace ivo {

class DataSocket {
 public:
  using FrameHandler = std::function<void(std::int32_t deviceId, buffer packet)>;
  // Called with the socket's mutex held: it must not send.
  using DisconnectHandler = std::function<void(int error)>;

  DataSocket();
  ~DataSocket();
  DataSocket(const DataSocket &) = delete;
  DataSocket &operator=(const DataSocket &) = delete;

  // 0 when listening, else the errno of the failing step (ENAMETOOLONG for
  // a path of more than 107 bytes).
  int start(const std::string &path, const std::string &dataGroup, const std::string &authGroup,
            FrameHandler onFrame, DisconnectHandler onDisconnect);
  // Closes the client (without the disconnect handler) and the listener,
  // removes the file.
  void stop();
  // 0 when the whole frame was written; ENOTCONN without client, EMSGSIZE
  // for a packet above 4194300 bytes (the client stays), else the error
  // with which the client was dropped (ETIMEDOUT after a stall, EPIPE ...).
  int send(std::int32_t deviceId, const buffer &packet);

  bool hasClient() const { return clientFd_.load() >= 0; }
  // The uid of the connected client, -1 without one.
  long clientUid() const { return clientUid_.load(); }
  std::uint64_t clientGeneration();
  // How long one write may wait for room (5 s).
  void setStallTimeout(std::chrono::milliseconds t) { stallTimeout_ = t; }

 private:
  void onAccept();
  void onReadable(int fd, std::uint64_t generation, DataSocketFrameReader &reader);
  void dropClient(int error);  // mutex held
  int writeAll(const void *bytes, std::size_t count, const char *piece);
  void revalidateClient();

  std::string path_;
  std::string authGroupName_;
  gid_t authGroupId_ = static_cast<gid_t>(-1);
  int listenFd_ = -1;
  std::atomic<int> clientFd_{-1};
  std::atomic<long> clientUid_{-1};
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  FrameHandler onFrame_;
  DisconnectHandler onDisconnect_;
  std::unique_ptr<DispatchSourceGroup> acceptGroup_, clientGroup_;
  std::vector<std::unique_ptr<DispatchSourceGroup>> retired_;
  std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  std::set<std::int32_t> firstOut_, firstIn_;
  std::chrono::milliseconds stallTimeout_{5000};
  ConsoleUserWatch watch_;
};

}  // namespace ivo
