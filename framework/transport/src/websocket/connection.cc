#include "wuk/websocket/connection.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "wuk/runtime/panic.h"
#include "wuk/runtime/spsc.h"

namespace wuk::websocket {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// The room a read needs at least: one TLS record's plaintext, the most a
// TLS read hands over at once.
constexpr std::size_t kReadAtLeast = 16 * 1024;
// Above this much unsent output, poll_ready waits for the stream below.
constexpr std::size_t kSendBufferHigh = 128 * 1024;
// What a client masks at a time: as much as one write of the TLS layer
// takes (four records, sent together).
constexpr std::size_t kMaskChunk = 64 * 1024;
// Below this much masked and not yet written, the chunk takes more.
constexpr std::size_t kTopUpBelow = 16 * 1024;

}  // namespace

std::uint32_t WebSocket::fresh_mask_key() {
  // A nonce-grade key is what masking needs: unpredictable to the page
  // script the mask protects intermediaries from, not a secret. One call
  // of the generator fills the keys of the next frames (each used once):
  // a call per frame (two per transport message) cost its lock and a
  // cipher block each time.
  if (mask_keys_left_ == 0) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, mask_keys_.data(), sizeof mask_keys_) != 0)
      gnutls_rnd(GNUTLS_RND_RANDOM, mask_keys_.data(), sizeof mask_keys_);
    mask_keys_left_ = mask_keys_.size();
  }
  const std::uint32_t k = mask_keys_[--mask_keys_left_];
  mask_keys_[mask_keys_left_] = 0;
  return k;
}

WsError WsError::from_io(std::error_code e, std::string text) {
  WsError w;
  w.kind = Kind::Io;
  w.io = e;
  w.text = text.empty() ? e.message() : std::move(text);
  return w;
}

std::string WsError::display() const {
  switch (kind) {
    case Kind::Io: return text;
    case Kind::Protocol: return protocol ? protocol->display() : "WebSocket protocol error";
    case Kind::ResetWithoutClosingHandshake: return "WebSocket protocol error: Connection reset without closing handshake";
    case Kind::AlreadyClosed: return "Trying to work with closed connection";
    case Kind::Http: return "HTTP error: " + text;
  }
  return "WebSocket error";
}

WebSocket::WebSocket(std::unique_ptr<IoStream> io, Role role, std::size_t max_message_size,
                     std::span<const std::uint8_t> already_read)
    : io_(std::move(io)), role_(role), decoder_(role, max_message_size) {
  if (!already_read.empty()) decoder_.feed(already_read);
}

WsError WebSocket::io_error(std::error_code e) const { return io_error_of(*io_, e); }

WsError io_error_of(const IoStream &io, std::error_code e) {
  auto t = io.last_tls_error();
  WsError w = WsError::from_io(e, t ? t->display() : std::string());
  // A protocol failure of the TLS layer is a TLS cause; an abort (the peer
  // went away without close_notify) stays an I/O failure with its text.
  if (t && e == std::errc::protocol_error) w.tls = std::move(t);
  if (e == std::errc::connection_aborted && t) w.unexpected_eof = true;
  return w;
}

namespace {
constexpr std::size_t kKeptOutputRoom = 256 * 1024;
}  // namespace

void WebSocket::reset_output_if_sent() {
  if (out_pos_ != out_.size()) return;
  out_.clear();
  // The room a large message took is not kept: a connection that once sent
  // one would hold it for as long as it lives.
  if (out_.capacity() > kKeptOutputRoom) std::vector<std::uint8_t>().swap(out_);
  out_pos_ = 0;
  pong_at_.reset();
  answers_end_ = 0;
}

void WebSocket::queue(const Message &m) {
  append_tail_to_output();
  reset_output_if_sent();
  std::optional<std::uint32_t> key;
  if (role_ == Role::Client) key = fresh_mask_key();
  encode_message(out_, m, key);
}

void WebSocket::queue_answer(const Message &m) {
  queue(m);
  answers_end_ = out_.size();
}

void WebSocket::queue_pong(std::span<const std::uint8_t> payload) {
  // Only the latest ping needs its answer: a pong that has not started to
  // go out is replaced, so a peer that pings without reading costs one
  // pong's room, not one per ping.
  if (pong_at_ && out_pos_ <= pong_at_->first) {
    const auto at = out_.begin() + static_cast<std::ptrdiff_t>(pong_at_->first);
    out_.erase(at, at + static_cast<std::ptrdiff_t>(pong_at_->second));
  }
  pong_at_.reset();
  append_tail_to_output();
  reset_output_if_sent();
  const std::size_t at = out_.size();
  queue_answer(Message::pong({payload.begin(), payload.end()}));
  pong_at_.emplace(at, out_.size() - at);
}

rt::Poll<WsResult> WebSocket::poll_write_out(rt::Context &cx) {
  while (out_pos_ < out_.size()) {
    auto w = io_->poll_write(cx, std::span(out_).subspan(out_pos_));
    if (w.is_pending()) return rt::pending;
    auto r = w.take();
    if (r.is_err()) return WsResult(err(io_error(r.error())));
    if (r.value() == 0) return WsResult(err(WsError::from_io(std::make_error_code(std::errc::broken_pipe), "write zero")));
    out_pos_ += r.value();
  }
  while (tail_left_ != 0) {
    const std::span<const std::uint8_t> next = next_tail_bytes();
    auto w = io_->poll_write(cx, next);
    if (w.is_pending()) return rt::pending;
    auto r = w.take();
    if (r.is_err()) return WsResult(err(io_error(r.error())));
    if (r.value() == 0) return WsResult(err(WsError::from_io(std::make_error_code(std::errc::broken_pipe), "write zero")));
    tail_taken(std::min(r.value(), next.size()));
  }
  reset_output_if_sent();
  return WsResult(ok);
}

std::span<const std::uint8_t> WebSocket::next_tail_bytes() {
  if (!tail_key_) {
    // Unmasked: the payload's own bytes go to the stream below.
    while (tail_off_ == tail_[tail_part_].size()) ++tail_part_, tail_off_ = 0;
    const Bytes &b = tail_[tail_part_];
    return {b.data() + tail_off_, b.size() - tail_off_};
  }
  // Refilled when it runs out, and topped up when less than a record is
  // left while more of the payload waits: a write takes a little under
  // 64 KiB (four records within 64 KiB of ciphertext), and the rest alone
  // would be a tiny record and write of its own.
  if (chunk_pos_ == chunk_end_ || (chunk_end_ - chunk_pos_ < kTopUpBelow && tail_part_ < tail_.size())) {
    if (!chunk_) chunk_.reset(new std::uint8_t[kMaskChunk]);  // overwritten before it is read
    const std::size_t rest = chunk_end_ - chunk_pos_;
    if (rest != 0) std::memmove(chunk_.get(), chunk_.get() + chunk_pos_, rest);
    chunk_pos_ = 0;
    chunk_end_ = rest;
    while (chunk_end_ < kMaskChunk && tail_part_ < tail_.size()) {
      const Bytes &b = tail_[tail_part_];
      const std::size_t n = std::min(kMaskChunk - chunk_end_, b.size() - tail_off_);
      mask_copy(chunk_.get() + chunk_end_, {b.data() + tail_off_, n}, *tail_key_, tail_masked_);
      chunk_end_ += n, tail_off_ += n, tail_masked_ += n;
      if (tail_off_ == b.size()) ++tail_part_, tail_off_ = 0;
    }
  }
  return {chunk_.get() + chunk_pos_, chunk_end_ - chunk_pos_};
}

void WebSocket::tail_taken(std::size_t n) {
  if (tail_key_)
    chunk_pos_ += n;
  else
    tail_off_ += n;
  tail_left_ -= n;
  if (tail_left_ != 0) return;
  // The whole payload went: its shares are let go.
  tail_.clear();
  tail_part_ = tail_off_ = tail_masked_ = 0;
  chunk_pos_ = chunk_end_ = 0;
  chunk_.reset();
}

void WebSocket::append_tail_to_output() {
  if (tail_left_ == 0) return;
  if (tail_key_) {
    out_.insert(out_.end(), chunk_.get() + chunk_pos_, chunk_.get() + chunk_end_);
    tail_left_ -= chunk_end_ - chunk_pos_;
  }
  for (; tail_part_ < tail_.size(); ++tail_part_, tail_off_ = 0) {
    const Bytes &b = tail_[tail_part_];
    const std::size_t n = b.size() - tail_off_, at = out_.size();
    if (tail_key_) {
      out_.resize(at + n);
      mask_copy(out_.data() + at, {b.data() + tail_off_, n}, *tail_key_, tail_masked_);
      tail_masked_ += n;
    } else {
      out_.insert(out_.end(), b.data() + tail_off_, b.data() + b.size());
    }
    tail_left_ -= n;
  }
  tail_taken(0);
}

rt::Poll<Result<std::optional<Message>, WsError>> WebSocket::poll_next(rt::Context &cx) {
  using R = Result<std::optional<Message>, WsError>;
  reading_held_ = false;
  for (;;) {
    if (ended_) return R(std::optional<Message>{});
    auto d = decoder_.next();
    if (auto *m = std::get_if<Message>(&d)) {
      if (m->kind == Message::Kind::Ping) {
        if (!close_sent_) queue_pong(m->payload());
      } else if (m->kind == Message::Kind::Close) {
        close_received_ = true;
        if (!close_sent_) {
          // Echo the peer's code; a close without a code gets one without.
          queue_answer(Message::close_with(m->close ? std::optional(CloseFrame{m->close->code, {}}) : std::nullopt));
          close_sent_ = true;
        }
      } else if (close_received_) {
        continue;  // nothing after the peer's close counts
      }
      if (!out_.empty()) {
        auto w = poll_write_out(cx);
        if (w.ready() && w.value().is_err() && m->kind != Message::Kind::Close) return R(err(std::move(w.value().error())));
        if (w.ready()) {
          auto f = io_->poll_flush(cx);
          (void)f;  // what does not go now goes with the next poll
        }
      }
      return R(std::optional<Message>(std::move(*m)));
    }
    if (auto *e = std::get_if<ProtocolError>(&d)) {
      if (!close_sent_) {
        queue(Message::close_with(CloseFrame{e->close_code(), {}}));
        close_sent_ = true;
        auto w = poll_write_out(cx);
        if (w.ready() && w.value().is_ok()) (void)io_->poll_flush(cx);
      }
      return R(err(WsError::from_protocol(*e)));
    }
    if (close_received_ && close_sent_) {
      // The exchange is over: send the rest, then the stream below may close.
      auto w = poll_write_out(cx);
      if (w.is_pending()) return rt::pending;
      ended_ = true;
      continue;
    }
    // Answers still waiting go out while we wait for input.
    if (out_pos_ < out_.size()) {
      auto w = poll_write_out(cx);
      if (w.ready() && w.value().is_err()) return R(err(std::move(w.value().error())));
      if (w.ready()) (void)io_->poll_flush(cx);
    }
    // Back-pressure: while an answer of ours cannot go out, the peer is not
    // reading, and reading on would only pile up what we owe it. The poll
    // above left our waker with the stream below for room to write.
    reading_held_ = answers_waiting();
    if (reading_held_) return rt::pending;
    // Read straight into the decoder's buffer: the frames are unmasked and
    // decoded where they land.
    auto room = decoder_.prepare(kReadAtLeast);
    auto r = io_->poll_read(cx, room.first(std::min(room.size(), kReadChunk)));
    if (r.is_pending()) return rt::pending;
    auto n = r.take();
    if (n.is_err()) return R(err(io_error(n.error())));
    if (n.value() == 0) {
      ended_ = true;
      if (close_received_) return R(std::optional<Message>{});
      return R(err(WsError::simple(WsError::Kind::ResetWithoutClosingHandshake)));
    }
    decoder_.commit(n.value());
  }
}

rt::Poll<WsResult> WebSocket::poll_ready(rt::Context &cx) {
  if (close_sent_) return WsResult(err(WsError::simple(WsError::Kind::AlreadyClosed)));
  // A held payload goes out whole before the next message is framed
  // behind it (which would have to copy what is left of it).
  if (tail_left_ == 0 && pending_output() < kSendBufferHigh) return WsResult(ok);
  return poll_write_out(cx);
}

WsResult WebSocket::start_send(const Message &m) {
  if (close_sent_) return err(WsError::simple(WsError::Kind::AlreadyClosed));
  queue(m);
  if (m.kind == Message::Kind::Close) close_sent_ = true;
  return ok;
}

WsResult WebSocket::start_send_binary(std::span<const Bytes> parts) {
  std::size_t len = 0;
  for (const Bytes &b : parts) len += b.size();
  if (close_sent_) return err(WsError::simple(WsError::Kind::AlreadyClosed));
  append_tail_to_output();
  reset_output_if_sent();
  std::optional<std::uint32_t> key;
  if (role_ == Role::Client) key = fresh_mask_key();
  encode_frame_header(out_, Opcode::Binary, true, len, key);
  if (len < WebSocket::kHoldPayloadFrom) {
    // Small: copied (masked on the way) as encode_frame_parts does.
    std::size_t offset = 0;
    for (const Bytes &b : parts) {
      const std::size_t at = out_.size();
      if (key) {
        out_.resize(at + b.size());
        mask_copy(out_.data() + at, {b.data(), b.size()}, *key, offset);
        offset += b.size();
      } else {
        out_.insert(out_.end(), b.data(), b.data() + b.size());
      }
    }
    return ok;
  }
  tail_.assign(parts.begin(), parts.end());
  tail_part_ = tail_off_ = tail_masked_ = 0;
  tail_left_ = len;
  tail_key_ = key;
  return ok;
}

WsResult WebSocket::start_send_binary(std::span<const std::span<const std::uint8_t>> parts) {
  if (close_sent_) return err(WsError::simple(WsError::Kind::AlreadyClosed));
  append_tail_to_output();
  reset_output_if_sent();
  std::optional<std::uint32_t> key;
  if (role_ == Role::Client) key = fresh_mask_key();
  encode_frame_parts(out_, Opcode::Binary, true, parts, key);
  return ok;
}

rt::Poll<WsResult> WebSocket::poll_flush(rt::Context &cx) {
  auto w = poll_write_out(cx);
  if (w.is_pending()) return rt::pending;
  if (w.value().is_err()) return w;
  auto f = io_->poll_flush(cx);
  if (f.is_pending()) return rt::pending;
  if (f.value().is_err()) return WsResult(err(io_error(f.value().error())));
  return WsResult(ok);
}

rt::Poll<WsResult> WebSocket::poll_close(rt::Context &cx, std::optional<CloseFrame> frame) {
  if (!close_sent_) {
    queue(Message::close_with(frame ? std::move(frame) : std::optional(CloseFrame{close_code::kNormal, {}})));
    close_sent_ = true;
  }
  auto f = poll_flush(cx);
  if (f.is_pending()) return rt::pending;
  if (f.value().is_err()) return f;
  // Wait for the peer's close; what else arrives meanwhile is dropped.
  while (!ended_) {
    auto n = poll_next(cx);
    if (n.is_pending()) return rt::pending;
    if (n.value().is_err()) {
      ended_ = true;
      break;  // the peer went away: nothing left to wait for
    }
  }
  if (!shut_down_) {
    auto s = io_->poll_shutdown(cx);
    if (s.is_pending()) return rt::pending;
    shut_down_ = true;
    if (s.value().is_err()) return WsResult(err(io_error(s.value().error())));
  }
  return WsResult(ok);
}

// Split halves: one lock over the connection, held for one poll. Below the
// lock the stream keeps one waker per direction, so a reader poll that sends
// (a pong, a close answer, TLS records left over) may take the writer's
// place as the task woken when the socket can be written again: while the
// writer waits, every reader poll wakes it, and every writer poll that
// reads (the close sequence), or that sent the answer a held reader waits
// for, wakes the reader. A writer poll that leaves the answer waiting does
// not: the reader's poll would wake the writer again, and the two would
// take turns for nothing while the peer does not read.
namespace detail {

// The lock of the two halves. Taking it never waits: a half that finds it
// held leaves its waker, marks itself waiting and tries once more (the
// holder may have released it in between); the release wakes a waiting
// other half once and clears its mark. Each half keeps its own waker slot,
// which it replaces at every contended poll.
class TwoPartyLock {
 public:
  enum Side : unsigned { kReader = 0, kWriter = 1 };

  bool try_acquire(Side side, const rt::Waker &w) {
    if (try_take(side)) return true;
    wakers_[side].register_waker(w);
    state_.fetch_or(waiting_bit(side), std::memory_order_acq_rel);
    return try_take(side);
  }
  void release(Side side) {
    const unsigned s = state_.fetch_and(~(kHeld | waiting_bit(other(side))), std::memory_order_acq_rel);
    if (!(s & kHeld)) panic("invalid unlocked state");
    if (s & waiting_bit(other(side))) wakers_[other(side)].wake();
  }

 private:
  static constexpr unsigned kHeld = 1;
  static unsigned waiting_bit(Side s) { return 2u << s; }
  static Side other(Side s) { return s == kReader ? kWriter : kReader; }
  // Takes the lock when it is free, clearing this side's waiting mark.
  bool try_take(Side side) {
    unsigned s = state_.load(std::memory_order_relaxed);
    while (!(s & kHeld)) {
      if (state_.compare_exchange_weak(s, (s | kHeld) & ~waiting_bit(side), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  std::atomic<unsigned> state_{0};
  spsc::detail::AtomicWaker wakers_[2];
};

struct SplitShared {
  TwoPartyLock lock;
  WebSocket ws;
  rt::Waker reader;
  rt::Waker writer;
  bool writer_waiting = false;
  // A payload limit set through the handle and not yet applied (0: none).
  std::atomic<std::size_t> new_limit{0};
  // The close code the reading half asked for (0: the normal closure).
  std::atomic<std::uint16_t> close_code{0};
  explicit SplitShared(WebSocket w) : ws(std::move(w)) {}
};

// Holds the lock for the rest of a poll.
class LockHeld {
 public:
  LockHeld(TwoPartyLock &l, TwoPartyLock::Side side) : l_(l), side_(side) {}
  LockHeld(const LockHeld &) = delete;
  LockHeld &operator=(const LockHeld &) = delete;
  ~LockHeld() { l_.release(side_); }

 private:
  TwoPartyLock &l_;
  TwoPartyLock::Side side_;
};
}  // namespace detail

void WebSocketSplitHandle::set_max_message_size(std::size_t n) const {
  s_->new_limit.store(n == 0 ? 1 : n, std::memory_order_release);
}

void WebSocketSplitStream::close_with(std::uint16_t code) const { s_->close_code.store(code, std::memory_order_release); }

rt::Poll<Result<std::optional<Message>, WsError>> WebSocketSplitStream::poll_next(rt::Context &cx) {
  using detail::TwoPartyLock;
  if (!s_->lock.try_acquire(TwoPartyLock::kReader, cx.waker())) return rt::pending;
  rt::Waker other;
  rt::Poll<Result<std::optional<Message>, WsError>> r = rt::pending;
  {
    detail::LockHeld held(s_->lock, TwoPartyLock::kReader);
    if (const std::size_t n = s_->new_limit.exchange(0, std::memory_order_acq_rel); n != 0)
      s_->ws.set_max_message_size(n);
    rt::update_waker(s_->reader, cx.waker());
    r = s_->ws.poll_next(cx);
    if (s_->writer_waiting) other = s_->writer;
  }
  other.wake();
  return r;
}

namespace {
// One poll of the writing half under the lock; pending without touching the
// connection while the reader holds it (woken on its release).
template <class F>
rt::Poll<WsResult> writer_poll(detail::SplitShared &s, rt::Context &cx, bool wake_reader, F f) {
  using detail::TwoPartyLock;
  if (!s.lock.try_acquire(TwoPartyLock::kWriter, cx.waker())) return rt::pending;
  rt::Waker other;
  rt::Poll<WsResult> r = rt::pending;
  {
    detail::LockHeld held(s.lock, TwoPartyLock::kWriter);
    rt::update_waker(s.writer, cx.waker());
    r = f(s.ws);
    s.writer_waiting = r.is_pending();
    if (wake_reader || (s.ws.reading_held() && !s.ws.answers_waiting())) other = s.reader;
  }
  other.wake();
  return r;
}
}  // namespace

rt::Poll<WsResult> WebSocketSplitSink::poll_flush_slot(rt::Context &cx) {
  if (slot_empty()) return WsResult(ok);
  auto ready = s_->ws.poll_ready(cx);
  if (ready.is_pending()) return rt::pending;
  if (ready.value().is_err()) return ready;
  if (slot_message_) {
    Message m = std::move(*slot_message_);
    slot_message_.reset();
    return s_->ws.start_send(m);
  }
  if (slot_shared_) {
    slot_shared_ = false;
    auto r = s_->ws.start_send_binary(std::span<const Bytes>(shared_parts_));
    shared_parts_.clear();
    return r;
  }
  slot_parts_ = false;
  return s_->ws.start_send_binary(parts_);
}

rt::Poll<WsResult> WebSocketSplitSink::poll_ready(rt::Context &cx) {
  if (slot_empty()) return WsResult(ok);
  return writer_poll(*s_, cx, false, [&](WebSocket &) { return poll_flush_slot(cx); });
}

WsResult WebSocketSplitSink::start_send(const Message &m) {
  slot_parts_ = false;
  slot_shared_ = false;
  shared_parts_.clear();
  slot_message_ = m;
  return ok;
}

WsResult WebSocketSplitSink::start_send_binary(std::span<const std::span<const std::uint8_t>> parts) {
  slot_message_.reset();
  slot_shared_ = false;
  shared_parts_.clear();
  parts_.assign(parts.begin(), parts.end());
  slot_parts_ = true;
  return ok;
}

WsResult WebSocketSplitSink::start_send_binary(std::span<const Bytes> parts) {
  slot_message_.reset();
  slot_parts_ = false;
  shared_parts_.assign(parts.begin(), parts.end());
  slot_shared_ = true;
  return ok;
}

rt::Poll<WsResult> WebSocketSplitSink::poll_flush(rt::Context &cx) {
  return writer_poll(*s_, cx, false, [&](WebSocket &ws) -> rt::Poll<WsResult> {
    auto r = poll_flush_slot(cx);
    if (r.is_pending() || r.value().is_err()) return r;
    return ws.poll_flush(cx);
  });
}

rt::Poll<WsResult> WebSocketSplitSink::poll_close(rt::Context &cx) {
  return writer_poll(*s_, cx, true, [&](WebSocket &ws) -> rt::Poll<WsResult> {
    auto r = poll_flush_slot(cx);
    if (r.is_pending() || r.value().is_err()) return r;
    const std::uint16_t code = s_->close_code.load(std::memory_order_acquire);
    return ws.poll_close(cx, code == 0 ? std::nullopt : std::optional(CloseFrame{code, {}}));
  });
}

SplitWebSocket split_websocket(WebSocket ws) {
  auto s = std::make_shared<detail::SplitShared>(std::move(ws));
  return {WebSocketSplitStream(s), WebSocketSplitSink(s), WebSocketSplitHandle(s)};
}

}  // namespace wuk::websocket
