#include "wuk/stream/unix_halves.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "wuk/runtime/runtime.h"
#include "wuk/stream/stream_utils.h"

namespace wuk::transport {

namespace {

constexpr std::size_t MAX_SLICES = 16;
// Frames up to this size are sent from one contiguous copy.
constexpr std::size_t SMALL_FRAME = 8192;
// What a caller's poll keeps for its end at most: one send's worth.
constexpr std::size_t KEPT_MAX = 65536;

asio::io_context &io() {
  if (rt::Runtime *r = rt::Runtime::current()) return r->io();
  return rt::runtime().io();
}

// Readiness of one direction of a descriptor, woken by the runtime's reactor.
struct Readiness {
  std::mutex m;
  rt::Waker waker;
  bool armed = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : desc_(io(), fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  ~Descriptor() {
    asio::error_code ec;
    desc_.close(ec);
  }
  int fd() { return desc_.native_handle(); }

  // True while a readiness wait is armed and has not fired: the poll that
  // finds it so leaves its waker and asks the kernel nothing (the task was
  // woken by something else, such as a read request); the wait wakes the
  // latest waker when it fires.
  bool still_waiting(rt::Context &cx) {
    std::lock_guard l(ready_->m);
    if (!ready_->armed) return false;
    rt::update_waker(ready_->waker, cx.waker());
    return true;
  }

  // Arranges for the waker to be woken once the descriptor is ready.
  void wait(asio::posix::descriptor_base::wait_type type, rt::Context &cx) {
    std::lock_guard l(ready_->m);
    rt::update_waker(ready_->waker, cx.waker());
    if (ready_->armed) return;
    ready_->armed = true;
    desc_.async_wait(type, [r = ready_](const asio::error_code &) {
      rt::Waker w;
      {
        std::lock_guard l(r->m);
        r->armed = false;
        w = r->waker;
      }
      w.wake();
    });
  }

 private:
  asio::posix::stream_descriptor desc_;
  std::shared_ptr<Readiness> ready_ = std::make_shared<Readiness>();
};

}  // namespace

struct UnixSocketReader::State {
  State(int fd, std::shared_ptr<wire::DecoderLimits> limits, wire::DeliveryMetadata dm, std::shared_ptr<Span> s,
        std::shared_ptr<ReadAhead> a)
      : desc(fd), decoder(std::move(limits), dm), span(std::move(s)), ahead(std::move(a)) {}
  Descriptor desc;
  wire::Decoder<wire::PaddingBothBodyAndPayload> decoder;
  ReadBlocks blocks;
  std::optional<StreamError> ended;
  std::shared_ptr<Span> span;
  std::shared_ptr<ReadAhead> ahead;
};

UnixSocketReader::UnixSocketReader(int fd, std::shared_ptr<wire::DecoderLimits> limits,
                                   wire::DeliveryMetadata delivery_metadata, std::shared_ptr<Span> span,
                                   std::shared_ptr<ReadAhead> ahead)
    : st_(std::make_unique<State>(fd, std::move(limits), delivery_metadata, std::move(span), std::move(ahead))) {}
UnixSocketReader::UnixSocketReader(UnixSocketReader &&) noexcept = default;
UnixSocketReader::~UnixSocketReader() = default;

namespace {
// A socket error as the stream's end: a peer that closed its end for
// reading is said so, any other error in the system's words.
StreamError socket_error(int error) {
  if (error == EPIPE) return StreamError::interrupted("peer closed the socket");
  return StreamError::interrupted(io_error_text(std::error_code(error, std::system_category())));
}
}  // namespace

rt::Poll<InnerRead<NoEvent>> UnixSocketReader::poll_read(rt::Context &cx) {
  State &s = *st_;
  for (;;) {
    auto r = s.decoder.next_message();
    if (auto *m = std::get_if<wire::TransportMessage>(&r)) {
      if (s.ahead && m->application()) s.ahead->added(ReadAhead::size_of(*m->application()));
      return InnerRead<NoEvent>(std::move(*m));
    }
    if (auto *e = std::get_if<wire::DecoderError>(&r)) {
      SpanGuard guard(s.span.get());
      return InnerRead<NoEvent>(map_decoder_error_and_log(*e));
    }
    if (s.ended) return InnerRead<NoEvent>(*s.ended);
    // Its reader worker polls again for every message a consumer takes
    // out of its read-ahead: a read there would only find the socket empty.
    if (s.desc.still_waiting(cx)) return rt::pending;
    if (s.ahead && !s.ahead->may_read(cx.waker())) return rt::pending;
    const std::span<std::uint8_t> room = s.blocks.room(s.decoder.missing());
    const ssize_t n = ::read(s.desc.fd(), room.data(), room.size());
    if (n > 0) {
      s.decoder.accumulate(s.blocks.filled(static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      s.ended = StreamError::interrupted("stream ended");
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s.desc.wait(asio::posix::descriptor_base::wait_read, cx);
      return rt::pending;
    }
    s.ended = socket_error(errno);
  }
}

struct UnixSocketWriter::State {
  State(int fd, wire::DeliveryMetadata dm) : desc(fd), encoder(dm) {}
  Descriptor desc;
  wire::Encoder<wire::PaddingBothBodyAndPayload> encoder;
  bool pending = false;
  bool finished = false;
  // Frames kept for the end of a caller's poll (and those joined to them),
  // the first `kept_sent` bytes of them sent already.
  std::vector<std::uint8_t> kept;
  std::size_t kept_sent = 0;

  // Sends what is kept: ready once all of it is out.
  rt::Poll<WriteResult> send_kept(rt::Context &cx);
  // The rest of the encoder's frame appended to what is kept.
  void keep_frame(std::uint64_t left) {
    const std::size_t at = kept.size();
    kept.resize(at + left);
    encoder.consume(encoder.copy_to(std::span<std::uint8_t>(kept.data() + at, left)));
    pending = false;
  }
};

namespace {
// What a send that took nothing (`n` <= 0) means: nothing, to send again
// (interrupted); pending, the wait for room armed; or the stream's error.
std::optional<rt::Poll<WriteResult>> unsent(ssize_t n, Descriptor &desc, rt::Context &cx) {
  // A stream socket that takes nothing of a non-empty send will take
  // nothing of the next one either: end rather than spin.
  if (n == 0) return WriteResult(err(StreamError::interrupted("peer closed the socket for reading")));
  if (errno == EINTR) return std::nullopt;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    desc.wait(asio::posix::descriptor_base::wait_write, cx);
    return rt::Poll<WriteResult>(rt::pending);
  }
  return WriteResult(err(socket_error(errno)));
}
}  // namespace

rt::Poll<WriteResult> UnixSocketWriter::State::send_kept(rt::Context &cx) {
  while (kept_sent < kept.size()) {
    const ssize_t n = ::send(desc.fd(), kept.data() + kept_sent, kept.size() - kept_sent, MSG_NOSIGNAL);
    if (n > 0) {
      kept_sent += static_cast<std::size_t>(n);
    } else if (auto r = unsent(n, desc, cx)) {
      return std::move(*r);
    }
  }
  kept.clear();
  kept_sent = 0;
  return WriteResult(ok);
}

UnixSocketWriter::UnixSocketWriter(int fd, wire::DeliveryMetadata delivery_metadata)
    : st_(std::make_unique<State>(fd, delivery_metadata)) {}
UnixSocketWriter::UnixSocketWriter(UnixSocketWriter &&) noexcept = default;
UnixSocketWriter::~UnixSocketWriter() = default;

rt::Poll<WriteResult> UnixSocketWriter::poll_ready(rt::Context &cx) {
  // What is kept is sent before the next frame: a frame may be started.
  if (!st_->pending) return WriteResult(ok);
  return poll_write(cx);
}

WriteResult UnixSocketWriter::start_write(MessageOrEvent<NoEvent> item) {
  wire::TransportMessage *m = item.message();
  if (!m) panic("internal error: entered unreachable code");
  st_->encoder.encode(*m);
  st_->pending = true;
  return ok;
}

rt::Poll<WriteResult> UnixSocketWriter::poll_write(rt::Context &cx) {
  State &s = *st_;
  // Sends what is kept: nothing once it is out, else what to return (a
  // failure drops the frame in hand too, as the stream ends).
  auto kept_out = [&]() -> std::optional<rt::Poll<WriteResult>> {
    auto sent = s.send_kept(cx);
    if (sent.is_pending()) return rt::Poll<WriteResult>(rt::pending);
    WriteResult r = sent.take();
    if (r.is_ok()) return std::nullopt;
    s.pending = false;
    return r;
  };
  // A small frame joins what is kept: left there while the caller's poll
  // sends it at its end, else sent with it in one send.
  if (s.pending && s.encoder.remaining() <= SMALL_FRAME && (rt::PollEnd::may_coalesce() || !s.kept.empty())) {
    const std::uint64_t left = s.encoder.remaining();
    if (s.kept.size() + left > KEPT_MAX) {
      if (auto r = kept_out()) return std::move(*r);
    }
    s.keep_frame(left);
    if (rt::PollEnd::may_coalesce()) return WriteResult(ok);
  }
  if (!s.kept.empty()) {
    if (auto r = kept_out()) return std::move(*r);
  }
  while (s.pending) {
    const std::uint64_t left = s.encoder.remaining();
    if (left == 0) {
      s.pending = false;
      break;
    }
    ssize_t n;
    if (left <= SMALL_FRAME) {
      // A small frame (header, body, padding, payload: three or four
      // slices) goes out copied into one buffer with one plain send, which
      // the kernel takes faster than the vector (bench/wire).
      std::uint8_t flat[SMALL_FRAME];
      n = ::send(s.desc.fd(), flat, s.encoder.copy_to(flat), MSG_NOSIGNAL);
    } else {
      struct iovec slots[MAX_SLICES];
      struct msghdr msg {};
      msg.msg_iov = slots;
      msg.msg_iovlen = s.encoder.io_slices(slots);
      n = ::sendmsg(s.desc.fd(), &msg, MSG_NOSIGNAL);
    }
    if (n > 0) {
      s.encoder.consume(static_cast<std::size_t>(n));
    } else if (auto r = unsent(n, s.desc, cx)) {
      if (!r->is_pending()) s.pending = false;
      return std::move(*r);
    }
  }
  return WriteResult(ok);
}

rt::Poll<WriteResult> UnixSocketWriter::poll_finish(rt::Context &cx) {
  auto flushed = poll_write(cx);
  if (flushed.is_pending()) return rt::pending;
  WriteResult r = flushed.take();
  if (!r.is_ok()) return r;
  if (!st_->finished) {
    st_->finished = true;
    ::shutdown(st_->desc.fd(), SHUT_WR);
  }
  return WriteResult(ok);
}

}  // namespace wuk::transport
