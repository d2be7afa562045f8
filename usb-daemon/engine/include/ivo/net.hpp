// The transport of one shared device: packets of the remote stack arrive
// from the data socket (deliverLocalPacket), go to the device's translator,
// and the translator's answers leave through send() as transport frames
// (an 8-byte head: type word and payload length, then one redirection
// packet), stripped to the bare packet and handed to the delivery function
// the connection manager bound to the client's device id.
//
// Only local delivery exists: the TCP transport of other builds is refused
// (Connect and Share return ENOTSUP).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ivo/buffer.hpp"
#include "ivo/connection_manager.hpp"
#include "ivo/wunp.hpp"

namespace ivo {

class Net;

// What a transport drives: a server translator for a shared local device.
class NetTranslator {
 public:
  virtual ~NetTranslator() = default;
  // 0, or an errno value that refuses the share.
  virtual int start() = 0;
  // Stops every outstanding request; no answer is sent after it returns.
  virtual void shutdown() = 0;
  virtual void receive(const std::shared_ptr<WUNP_in> &packet) = 0;
};

// Makes the translator of a transport (its role is the transport's).
using TranslatorFactory = std::function<std::shared_ptr<NetTranslator>(Net &)>;

// Answers every request with itself (the request packet sent back as the
// server's frame), for a daemon without a server side.
TranslatorFactory echoTranslatorFactory();

namespace net_frame {
inline constexpr std::uint32_t kTypeClient = 0, kTypeServer = 1, kTypeKeepAlive = 2, kTypeBreak = 3;
inline constexpr std::uint32_t kCompressedBit = 0x80000000u;
inline constexpr std::size_t kHeadSize = 8;
// A frame of `type` around the serialized packet.
buffer make(std::uint32_t type, const WUNP_common &packet);
}  // namespace net_frame

class Net : public ExportedTransport, public std::enable_shared_from_this<Net> {
 public:
  enum class Role : std::uint8_t { Client = 0, Server = 1 };
  enum EErrorLocation : unsigned {
    HandshakeTimeout = 0,
    WaitingHandshake = 1,
    UnsupportedHandshake = 2,
    ParsingHandshake = 3,
    WaitingDevice = 4,
    Transferring = 5,
  };
  using Handler = std::function<void(Net &)>;
  using Delivery = std::function<int(const buffer &)>;

  Net(std::int32_t deviceId, Role role, std::uint32_t locationID, TranslatorFactory factory);
  ~Net() override;
  Net(const Net &) = delete;
  Net &operator=(const Net &) = delete;

  struct LocalDevice {
    std::string name;      // the device record's name, for log lines
    std::string portPath;  // "3-1.2"
  };
  // Ends any earlier delivery, makes the translator and starts it: 0, or
  // the translator's error (the owner then calls destroy()). `onShared`
  // runs before the start handler when the translator started.
  int startLocalDelivery(LocalDevice device, Handler onStart, Handler onStop, Delivery deliver,
                         std::function<void()> onShared);
  void clearStopHandler() { onStop_ = nullptr; }
  // Ends local delivery: the translator is shut down and released, the
  // stop handler runs.
  void destroy();

  // ExportedTransport.
  std::uint32_t deviceId() const override { return locationID_; }
  std::int32_t shareId() const { return id_; }
  std::string portPath() const override { return device_.portPath; }
  int deliverLocalPacket(buffer packet) override;

  // One frame of the translator: 0 (also for dropped frames) or the
  // delivery function's result; EBADF without local delivery.
  int send(const buffer &frame);

  bool isConnected() const;
  Role role() const { return role_; }
  std::uint32_t compression() const { return 0; }
  std::uint32_t locationID() const { return locationID_; }
  std::shared_ptr<NetTranslator> translator() const;

  // The owner's handlers of a TCP transport: its errors (where it failed
  // and an errno value) and the peer's unshare. Only a TCP thread calls
  // them, and this daemon has none: the local device manager sets them as
  // every share's transport carries them.
  using TransportErrorHandler = std::function<void(unsigned location, int error)>;
  using UnshareHandler = std::function<void(std::uint32_t deviceId)>;
  void setTransportErrorHandler(TransportErrorHandler h) { onTransportError_ = std::move(h); }
  void setUnshareHandler(UnshareHandler h) { onUnshare_ = std::move(h); }
  void clearUnshareHandler() { onUnshare_ = nullptr; }
  bool hasTransportErrorHandler() const { return static_cast<bool>(onTransportError_); }
  bool hasUnshareHandler() const { return static_cast<bool>(onUnshare_); }

  void closeConnection() {}
  void breakConnection();
  int Connect();
  int Share();

 private:
  std::int32_t id_;
  Role role_;
  std::uint32_t locationID_;
  TranslatorFactory factory_;
  LocalDevice device_;
  Handler onStart_, onStop_;
  TransportErrorHandler onTransportError_;
  UnshareHandler onUnshare_;
  // The translator and the delivery function change only when delivery
  // starts and ends, but a packet may be on its way on the data socket's
  // queue then: each use takes its own reference under the mutex.
  mutable std::mutex mutex_;
  Delivery deliver_;
  std::shared_ptr<NetTranslator> translator_;
  bool firstInbound_ = false;
};

std::string_view errorLocationText(unsigned location);

}  // namespace ivo
