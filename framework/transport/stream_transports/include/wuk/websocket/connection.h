// One WebSocket connection over an established byte stream (normally a TLS
// stream), poll-based, for either role: receiving with automatic pong and
// close answers, sending, flushing, the close sequence, and a payload limit
// that can change while the connection runs. The split halves let a reader
// task and a writer task share one connection, each holding the lock for a
// single poll; a half that finds it taken returns pending and is woken when
// the other releases it (no thread waits for it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/tls/stream.h"
#include "wuk/websocket/protocol.h"

namespace wuk::websocket {

// The stream below the WebSocket framing.
class IoStream {
 public:
  virtual ~IoStream() = default;
  virtual rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) = 0;
  virtual rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> data) = 0;
  virtual rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx) = 0;
  virtual rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &cx) = 0;
  // The TLS failure behind the latest I/O error, when there is one.
  virtual std::optional<tls::TlsError> last_tls_error() const { return std::nullopt; }
  // The TCP socket at the bottom, when there is one.
  virtual const net::TcpNetworkStream *tcp_network_stream() const { return nullptr; }
};

// A TLS stream as the WebSocket's I/O.
class TlsIoStream : public IoStream {
 public:
  explicit TlsIoStream(tls::TlsStream s) : s_(std::move(s)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override { return s_.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx) override { return s_.poll_flush(cx); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &cx) override { return s_.poll_shutdown(cx); }
  std::optional<tls::TlsError> last_tls_error() const override { return s_.last_tls_error(); }
  const net::TcpNetworkStream *tcp_network_stream() const override { return s_.tcp_network_stream(); }
  tls::TlsStream &tls() { return s_; }

 private:
  tls::TlsStream s_;
};

// An error of the WebSocket connection.
struct WsError {
  enum class Kind : std::uint8_t {
    Io,                             // the stream below failed
    Protocol,                       // the peer broke the protocol, or a message over the limit
    ResetWithoutClosingHandshake,   // the stream ended before a close frame
    AlreadyClosed,                  // sending after the close
    Http,                           // an opening handshake that is not a valid upgrade
  };
  Kind kind = Kind::Io;
  std::error_code io;
  std::optional<ProtocolError> protocol;
  std::string text;  // the I/O failure's or the handshake's text
  // An I/O failure caused by the TLS layer (an alert, a bad record).
  std::optional<tls::TlsError> tls;
  // The stream ended in the middle of something (a head, a TLS record).
  bool unexpected_eof = false;

  static WsError from_io(std::error_code e, std::string text);
  static WsError from_protocol(ProtocolError e) { return {Kind::Protocol, {}, e, {}, {}, false}; }
  static WsError http(std::string text) { return {Kind::Http, {}, {}, std::move(text), {}, false}; }
  static WsError simple(Kind k) { return {k, {}, {}, {}, {}, false}; }
  bool is_payload_limit() const { return protocol && protocol->kind == ProtocolError::Kind::MessageTooLong; }
  std::string display() const;
};

using WsResult = Result<Ok, WsError>;

class IoStream;
// The error of a failed read or write of io, with its TLS cause if any.
WsError io_error_of(const IoStream &io, std::error_code e);

class WebSocket {
 public:
  // Payloads from this size on, given as shares (start_send_binary), are
  // held rather than copied into the send buffer: a 1 MiB message copied
  // (and zeroed first) into a buffer of its own cost a pass over fresh
  // memory, often page faults, before the TLS layer read it again; held,
  // each record's worth is masked while it is still in the cache, straight
  // before the TLS layer encrypts it. Smaller ones are copied at once.
  static constexpr std::size_t kHoldPayloadFrom = 64 * 1024;

  // Bytes already read past the handshake go first into the decoder.
  WebSocket(std::unique_ptr<IoStream> io, Role role, std::size_t max_message_size,
            std::span<const std::uint8_t> already_read = {});
  WebSocket(WebSocket &&) noexcept = default;
  WebSocket &operator=(WebSocket &&) noexcept = default;

  Role role() const { return role_; }
  const IoStream &io() const { return *io_; }
  IoStream &io() { return *io_; }
  void set_max_message_size(std::size_t n) { decoder_.set_max_message_size(n); }
  // Large received messages take their buffers from the recycler.
  void set_recycler(std::shared_ptr<BufferRecycler> r) { decoder_.set_recycler(std::move(r)); }
  // Smaller received data messages come out as slices of the decoder's
  // buffers (Message::shared) instead of copies.
  void set_shared_buffers(bool on) { decoder_.set_shared_buffers(on); }
  std::size_t max_message_size() const { return decoder_.max_message_size(); }

  // The next message, or nothing once the connection has ended after a
  // close exchange. Pings are answered and a received close is answered
  // before the message is returned.
  rt::Poll<Result<std::optional<Message>, WsError>> poll_next(rt::Context &cx);
  // Room for one more message in the send buffer.
  rt::Poll<WsResult> poll_ready(rt::Context &cx);
  WsResult start_send(const Message &m);
  // One binary message made of the parts in order, without joining them first.
  WsResult start_send_binary(std::span<const std::span<const std::uint8_t>> parts);
  // The same for parts the connection may keep a share of: a large payload
  // is not copied into the send buffer but held, and masked (by a client)
  // one record's worth at a time as the stream below takes it.
  WsResult start_send_binary(std::span<const Bytes> parts);
  rt::Poll<WsResult> poll_flush(rt::Context &cx);
  // Sends the close frame (1000 when none is given) unless one was sent,
  // waits for the peer's close, then closes the stream below.
  rt::Poll<WsResult> poll_close(rt::Context &cx, std::optional<CloseFrame> frame);

  bool close_sent() const { return close_sent_; }
  bool close_received() const { return close_received_; }
  // Bytes of outgoing frames not yet handed to the stream below.
  std::size_t pending_output() const { return out_.size() - out_pos_ + tail_left_; }
  // Whether the last poll_next stopped reading because an answer of ours
  // (a pong, a close) could not go out: it goes on once the stream below
  // takes the answer.
  bool reading_held() const { return reading_held_; }
  // Whether an answer of ours (a pong, a close) has not gone out yet.
  bool answers_waiting() const { return out_pos_ < answers_end_; }

 private:
  void queue(const Message &m);
  // An answer the reader owes the peer: reading waits while it cannot go out.
  void queue_answer(const Message &m);
  // The pong for the latest ping, replacing one that has not started to go out.
  void queue_pong(std::span<const std::uint8_t> payload);
  // Empties the send buffer once everything in it was handed on.
  void reset_output_if_sent();
  // Writes what the send buffer holds, then the held payload; ready once
  // both are empty.
  rt::Poll<WsResult> poll_write_out(rt::Context &cx);
  // The held payload's next bytes for the stream below (masked into the
  // chunk buffer by a client), and how many of them it took.
  std::span<const std::uint8_t> next_tail_bytes();
  void tail_taken(std::size_t n);
  // Appends what is left of the held payload to the send buffer, so that
  // a frame queued now follows it.
  void append_tail_to_output();
  WsError io_error(std::error_code e) const;
  // The next frame's mask key (a client's frames).
  std::uint32_t fresh_mask_key();

  std::unique_ptr<IoStream> io_;
  Role role_;
  FrameDecoder decoder_;
  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
  // Where in out_ the pong not yet sent lies (offset, size).
  std::optional<std::pair<std::size_t, std::size_t>> pong_at_;
  // The end of the last answer in out_: reading waits until out_pos_ is past it.
  std::size_t answers_end_ = 0;
  // A large payload that follows everything in out_ (its frame's header is
  // there): held, not copied. tail_part_ / tail_off_ is the next byte not
  // yet handed on (a client: not yet masked into chunk_); tail_left_ counts
  // the bytes not yet written, chunk_'s unwritten ones included.
  std::vector<Bytes> tail_;
  std::size_t tail_part_ = 0;
  std::size_t tail_off_ = 0;
  std::size_t tail_masked_ = 0;  // payload bytes masked so far (the key's rotation)
  std::size_t tail_left_ = 0;
  std::optional<std::uint32_t> tail_key_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t chunk_pos_ = 0;
  std::size_t chunk_end_ = 0;
  // Mask keys drawn ahead, used from the back.
  std::array<std::uint32_t, 16> mask_keys_{};
  std::size_t mask_keys_left_ = 0;
  bool reading_held_ = false;
  bool close_sent_ = false;
  bool close_received_ = false;
  bool ended_ = false;     // the close exchange is done or the stream ended
  bool shut_down_ = false;
};

// The halves of a split connection.
namespace detail {
struct SplitShared;
}

class WebSocketSplitHandle {
 public:
  explicit WebSocketSplitHandle(std::shared_ptr<detail::SplitShared> s) : s_(std::move(s)) {}
  // Changes the payload limit of the live connection: any thread may call
  // it; the receiving half applies the latest value before its next read.
  void set_max_message_size(std::size_t n) const;

 private:
  std::shared_ptr<detail::SplitShared> s_;
};

class WebSocketSplitStream {
 public:
  explicit WebSocketSplitStream(std::shared_ptr<detail::SplitShared> s) : s_(std::move(s)) {}
  rt::Poll<Result<std::optional<Message>, WsError>> poll_next(rt::Context &cx);
  // The code the sending half's close carries instead of 1000, for a
  // reader that ends the connection over what it received (1003 for a
  // message of a kind it does not take).
  void close_with(std::uint16_t code) const;

 private:
  std::shared_ptr<detail::SplitShared> s_;
};

// The sending half keeps one message that was accepted but not yet handed
// to the connection (its slot): start_send fills it without the lock, and
// poll_ready, poll_flush and poll_close hand it on under the lock. Ready
// means the slot is empty; a message still in the slot when start_send is
// called again is dropped.
class WebSocketSplitSink {
 public:
  explicit WebSocketSplitSink(std::shared_ptr<detail::SplitShared> s) : s_(std::move(s)) {}
  rt::Poll<WsResult> poll_ready(rt::Context &cx);
  WsResult start_send(const Message &m);
  // One binary message made of the parts in order, without joining them
  // first. The parts' bytes must stay valid until the slot is empty again
  // (poll_ready ready, or poll_flush / poll_close done).
  WsResult start_send_binary(std::span<const std::span<const std::uint8_t>> parts);
  // The same with shares of the parts, which the connection may hold until
  // they are sent (no lifetime rule for the caller).
  WsResult start_send_binary(std::span<const Bytes> parts);
  rt::Poll<WsResult> poll_flush(rt::Context &cx);
  rt::Poll<WsResult> poll_close(rt::Context &cx);
  bool slot_empty() const { return !slot_message_ && !slot_parts_ && !slot_shared_; }

 private:
  // Moves the slot's message into the connection (the lock held).
  rt::Poll<WsResult> poll_flush_slot(rt::Context &cx);

  std::shared_ptr<detail::SplitShared> s_;
  std::optional<Message> slot_message_;
  bool slot_parts_ = false;
  std::vector<std::span<const std::uint8_t>> parts_;
  bool slot_shared_ = false;
  std::vector<Bytes> shared_parts_;
};

struct SplitWebSocket {
  WebSocketSplitStream stream;
  WebSocketSplitSink sink;
  WebSocketSplitHandle handle;
};
SplitWebSocket split_websocket(WebSocket ws);

}  // namespace wuk::websocket
