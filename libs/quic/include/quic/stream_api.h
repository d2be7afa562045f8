// The application's side of the streams: request-level handles that name a
// stream by ID and reach it through the connection (each call holds the
// connection's lock for its duration; wakers fire after release), and the
// public stream types with their byte-stream adapters.
//
// Until the connection exists, `LocalConnection` stands in for it: a stream
// manager under a mutex, the deferred-wake list, and the connection's
// transmit waker.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quic/stream_manager.h"
#include "quic/stream_ops.h"

namespace quic::stream {

// What a handle needs of its connection.
class ConnectionApi {
 public:
  virtual ~ConnectionApi() = default;
  virtual Result<ops::Response, StreamError> poll_request(uint64_t id, ops::Request &req,
                                                          const wuk::rt::Context *cx) = 0;
  // The count of application handles (a split adds one).
  virtual void add_handle() {}
  virtual void remove_handle() {}
};

namespace api {

class Stream;
class SendStream;
class ReceiveStream;

// The fields every handle has: the cached states of both halves, the
// connection and the stream ID.
class Handle {
 public:
  Handle(std::shared_ptr<ConnectionApi> conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  Handle(Handle &&o) noexcept
      : conn_(std::move(o.conn_)), id_(o.id_), rx_state_(o.rx_state_), tx_state_(o.tx_state_) {
    o.rx_state_ = o.tx_state_ = ops::Status::Finished;
  }
  Handle &operator=(Handle &&) = delete;
  Handle(const Handle &) = delete;
  ~Handle();

  StreamId id() const { return {VarInt::unchecked(id_)}; }
  ops::Status rx_state() const { return rx_state_; }
  ops::Status tx_state() const { return tx_state_; }

  // Send side.
  wuk::rt::Poll<Result<Ok, StreamError>> poll_send(wuk::Bytes &chunk, const wuk::rt::Context &cx);
  wuk::rt::Poll<Result<size_t, StreamError>> poll_send_vectored(std::span<wuk::Bytes> chunks,
                                                                const wuk::rt::Context &cx);
  wuk::rt::Poll<Result<size_t, StreamError>> poll_send_ready(const wuk::rt::Context &cx);
  Result<Ok, StreamError> send_data(wuk::Bytes chunk);
  wuk::rt::Poll<Result<Ok, StreamError>> poll_flush(const wuk::rt::Context &cx);
  wuk::rt::Poll<Result<Ok, StreamError>> poll_close(const wuk::rt::Context &cx);
  Result<Ok, StreamError> finish();
  Result<Ok, StreamError> reset(application::Error code);
  // Receive side.
  wuk::rt::Poll<Result<std::optional<wuk::Bytes>, StreamError>> poll_receive(const wuk::rt::Context &cx);
  // Chunks filled, and whether more may come.
  wuk::rt::Poll<Result<std::pair<size_t, bool>, StreamError>> poll_receive_vectored(std::span<wuk::Bytes> chunks,
                                                                                    const wuk::rt::Context &cx);
  Result<Ok, StreamError> stop_sending(application::Error code);

  // A request under construction (both parts, or the part the handle has).
  Result<ops::Response, StreamError> poll_request(ops::Request &req, const wuk::rt::Context *cx);
  Result<ops::TxResponse, StreamError> poll_tx(ops::Request &req, const wuk::rt::Context *cx);
  Result<ops::RxResponse, StreamError> poll_rx(ops::Request &req, const wuk::rt::Context *cx);

  std::string debug(const char *type) const {
    return std::string(type) + " { id: StreamId(" + std::to_string(id_) + ") }";
  }

 protected:
  friend class Stream;
  std::shared_ptr<ConnectionApi> conn_;
  uint64_t id_;
  ops::Status rx_state_ = ops::Status::Open;
  ops::Status tx_state_ = ops::Status::Open;
};

// Requests under construction on a handle: the send part only, the receive
// part only, or both. `poll(nullptr)` asks once; `poll_ready(cx)` is the
// pollable form, pending while the response says it will wake the task.
class TxRequest {
 public:
  explicit TxRequest(Handle &h) : h_(h) {}
  TxRequest &send(std::span<wuk::Bytes> chunks) { r_.send(chunks); return *this; }
  TxRequest &flush() { r_.flush(); return *this; }
  TxRequest &finish() { r_.finish(); return *this; }
  TxRequest &reset(application::Error code) { r_.reset(code); return *this; }
  Result<ops::TxResponse, StreamError> poll(const wuk::rt::Context *cx) { return h_.poll_tx(with_part(), cx); }
  wuk::rt::Poll<Result<ops::TxResponse, StreamError>> poll_ready(const wuk::rt::Context &cx) {
    auto r = poll(&cx);
    if (r.is_ok() && r.value().will_wake) return wuk::rt::pending;
    return r;
  }

 private:
  ops::Request &with_part() {
    if (!r_.tx_part()) r_.send(std::span<wuk::Bytes>());
    return r_;
  }
  Handle &h_;
  ops::Request r_;
};

class RxRequest {
 public:
  explicit RxRequest(Handle &h) : h_(h) {}
  RxRequest &receive(std::span<wuk::Bytes> chunks) { r_.receive(chunks); return *this; }
  RxRequest &stop_sending(application::Error code) { r_.stop_sending(code); return *this; }
  RxRequest &with_watermark(size_t a, size_t b) { r_.with_watermark(a, b); return *this; }
  RxRequest &with_low_watermark(size_t x) { r_.with_low_watermark(x); return *this; }
  RxRequest &with_high_watermark(size_t x) { r_.with_high_watermark(x); return *this; }
  Result<ops::RxResponse, StreamError> poll(const wuk::rt::Context *cx) {
    if (!r_.rx_part()) r_.with_low_watermark(0);
    return h_.poll_rx(r_, cx);
  }
  wuk::rt::Poll<Result<ops::RxResponse, StreamError>> poll_ready(const wuk::rt::Context &cx) {
    auto r = poll(&cx);
    if (r.is_ok() && r.value().will_wake) return wuk::rt::pending;
    return r;
  }

 private:
  Handle &h_;
  ops::Request r_;
};

class Request {
 public:
  explicit Request(Handle &h) : h_(h) {}
  ops::Request &inner() { return r_; }
  Result<ops::Response, StreamError> poll(const wuk::rt::Context *cx) { return h_.poll_request(r_, cx); }
  wuk::rt::Poll<Result<ops::Response, StreamError>> poll_ready(const wuk::rt::Context &cx) {
    auto r = poll(&cx);
    if (r.is_ok() && r.value().is_pending()) return wuk::rt::pending;
    return r;
  }

 private:
  Handle &h_;
  ops::Request r_;
};

class SendStream : public Handle {
 public:
  using Handle::Handle;
  SendStream(SendStream &&) noexcept = default;
  std::string debug() const { return Handle::debug("SendStream"); }
};

class ReceiveStream : public Handle {
 public:
  using Handle::Handle;
  ReceiveStream(ReceiveStream &&) noexcept = default;
  std::string debug() const { return Handle::debug("ReceiveStream"); }
};

class Stream : public Handle {
 public:
  using Handle::Handle;
  Stream(Stream &&) noexcept = default;
  std::string debug() const { return Handle::debug("Stream"); }
  // (receive handle, send handle); this handle is spent.
  std::pair<ReceiveStream, SendStream> split() &&;
};

}  // namespace api

// The stand-in connection: the manager under a lock.
class LocalConnection final : public ConnectionApi, public std::enable_shared_from_this<LocalConnection> {
 public:
  LocalConnection(const Limits &limits, EndpointType local, const InitialLimits &own, const InitialLimits &peer,
                  Duration min_rtt, wuk::rt::Waker transmit_waker = {})
      : mgr_(limits, local, own, peer, min_rtt), transmit_waker_(std::move(transmit_waker)) {}

  Result<ops::Response, StreamError> poll_request(uint64_t id, ops::Request &req,
                                                  const wuk::rt::Context *cx) override;
  void add_handle() override { ++handles_; }
  void remove_handle() override { --handles_; }
  int handles() const { return handles_; }

  wuk::rt::Poll<Result<api::Stream, connection::Error>> poll_open_stream(StreamType t, OpenToken &token,
                                                                         const wuk::rt::Context &cx);
  wuk::rt::Poll<Result<std::optional<api::Stream>, connection::Error>> poll_accept(std::optional<StreamType> t,
                                                                                   const wuk::rt::Context &cx);

  // Runs f(manager) under the lock, then wakes what it collected.
  template <class F>
  auto with_manager(F &&f) {
    std::vector<wuk::rt::Waker> wakes;
    bool transmit = false;
    auto finish = [&] {
      for (auto &w : wakes) w.wake();
      if (transmit) transmit_waker_.wake();
    };
    if constexpr (std::is_void_v<decltype(f(mgr_))>) {
      {
        std::lock_guard lock(mu_);
        f(mgr_);
        mgr_.take_wakes(wakes);
        transmit = mgr_.take_transmit_wakeup();
      }
      finish();
    } else {
      std::optional<decltype(f(mgr_))> r;
      {
        std::lock_guard lock(mu_);
        r.emplace(f(mgr_));
        mgr_.take_wakes(wakes);
        transmit = mgr_.take_transmit_wakeup();
      }
      finish();
      return std::move(*r);
    }
  }

 private:
  std::mutex mu_;
  StreamManager mgr_;
  wuk::rt::Waker transmit_waker_;
  int handles_ = 0;
};

// ---------------------------------------------------------------------------
// Public stream types and byte-stream adapters. Reads copy received chunks
// into the caller's buffers (at most 10 chunks a call); writes wait for room,
// copy what fits into one new chunk and hand it over. Callers that can work
// with chunks use the request-level operations and avoid both copies.

using IoResult = Result<size_t, IoError>;

// A caller's buffer for the runtime-style read: a filled part at the front,
// then the unfilled rest; bytes up to the initialised mark hold values the
// caller may read without writing first. A read fills the unfilled part and
// advances the filled mark (and the initialised mark with it).
class ReadBuf {
 public:
  explicit ReadBuf(std::span<uint8_t> buf, size_t initialized = 0)
      : buf_(buf), init_(std::min(initialized, buf.size())) {}
  size_t capacity() const { return buf_.size(); }
  size_t remaining() const { return buf_.size() - filled_; }
  size_t initialized_len() const { return init_; }
  std::span<uint8_t> filled() const { return buf_.first(filled_); }
  std::span<uint8_t> unfilled() const { return buf_.subspan(filled_); }
  // Marks n more bytes of the unfilled part as filled.
  void advance(size_t n) {
    if (n > remaining()) panic("filled past the end of a read buffer");
    filled_ += n;
    init_ = std::max(init_, filled_);
  }
  void clear() { filled_ = 0; }

 private:
  std::span<uint8_t> buf_;
  size_t filled_ = 0;
  size_t init_ = 0;
};
using ReadBufResult = Result<Ok, IoError>;

namespace adapter {
wuk::rt::Poll<IoResult> read(api::Handle &h, const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs,
                             size_t prepared);
// Fills `buf`'s unfilled part; ready with nothing added at end of stream.
wuk::rt::Poll<ReadBufResult> read_buf(api::Handle &h, const wuk::rt::Context &cx, ReadBuf &buf);
wuk::rt::Poll<IoResult> write(api::Handle &h, const wuk::rt::Context &cx,
                              std::span<const std::span<const uint8_t>> bufs);
}  // namespace adapter

template <class H>
class ReadAdapter {
 public:
  wuk::rt::Poll<IoResult> poll_read(const wuk::rt::Context &cx, std::span<uint8_t> buf) {
    const std::span<uint8_t> one[1] = {buf};
    return adapter::read(handle(), cx, one, 5);
  }
  wuk::rt::Poll<IoResult> poll_read_vectored(const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs) {
    return adapter::read(handle(), cx, bufs, 10);
  }
  wuk::rt::Poll<ReadBufResult> poll_read(const wuk::rt::Context &cx, ReadBuf &buf) {
    return adapter::read_buf(handle(), cx, buf);
  }

 private:
  api::Handle &handle() { return static_cast<H *>(this)->handle(); }
};

template <class H>
class WriteAdapter {
 public:
  wuk::rt::Poll<IoResult> poll_write(const wuk::rt::Context &cx, std::span<const uint8_t> buf) {
    const std::span<const uint8_t> one[1] = {buf};
    return adapter::write(handle(), cx, one);
  }
  wuk::rt::Poll<IoResult> poll_write_vectored(const wuk::rt::Context &cx,
                                              std::span<const std::span<const uint8_t>> bufs) {
    return adapter::write(handle(), cx, bufs);
  }

 private:
  api::Handle &handle() { return static_cast<H *>(this)->handle(); }
};

class SendStream : public WriteAdapter<SendStream> {
 public:
  explicit SendStream(api::SendStream s) : s_(std::move(s)) {}
  api::Handle &handle() { return s_; }
  api::SendStream &inner() { return s_; }

 private:
  api::SendStream s_;
};

class ReceiveStream : public ReadAdapter<ReceiveStream> {
 public:
  explicit ReceiveStream(api::ReceiveStream s) : s_(std::move(s)) {}
  api::Handle &handle() { return s_; }
  api::ReceiveStream &inner() { return s_; }

 private:
  api::ReceiveStream s_;
};

class BidirectionalStream : public ReadAdapter<BidirectionalStream>, public WriteAdapter<BidirectionalStream> {
 public:
  explicit BidirectionalStream(api::Stream s) : s_(std::move(s)) {}
  api::Handle &handle() { return s_; }
  api::Stream &inner() { return s_; }
  std::pair<ReceiveStream, SendStream> split() && {
    auto [rx, tx] = std::move(s_).split();
    return {ReceiveStream(std::move(rx)), SendStream(std::move(tx))};
  }

 private:
  api::Stream s_;
};

// One of the three: reading a send-only one fails with NonReadable,
// writing a receive-only one with NonWritable.
class Stream {
 public:
  explicit Stream(BidirectionalStream s) : v_(std::move(s)) {}
  explicit Stream(SendStream s) : v_(std::move(s)) {}
  explicit Stream(ReceiveStream s) : v_(std::move(s)) {}

  wuk::rt::Poll<IoResult> poll_read(const wuk::rt::Context &cx, std::span<uint8_t> buf);
  wuk::rt::Poll<IoResult> poll_read_vectored(const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs);
  wuk::rt::Poll<ReadBufResult> poll_read(const wuk::rt::Context &cx, ReadBuf &buf);
  wuk::rt::Poll<IoResult> poll_write(const wuk::rt::Context &cx, std::span<const uint8_t> buf);
  wuk::rt::Poll<IoResult> poll_write_vectored(const wuk::rt::Context &cx,
                                              std::span<const std::span<const uint8_t>> bufs);
  api::Handle &handle() {
    return std::visit([](auto &s) -> api::Handle & { return s.handle(); }, v_);
  }

 private:
  wuk::rt::Poll<IoResult> read_chunks(const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs,
                                      size_t prepared);
  std::variant<BidirectionalStream, SendStream, ReceiveStream> v_;
};

}  // namespace quic::stream
