// The receive and transmit tasks of one UDP socket each: recvmmsg into the
// free entries of a receive ring, sendmmsg of the filled entries of a
// transmit ring. They never look inside a datagram.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quic/io.h"

namespace quic::io {

namespace {

// The segmented send's own control message is written last.
constexpr size_t kSocketTaskSegmentCmsg = CMSG_SPACE(sizeof(uint16_t));

std::atomic<const SocketCalls *> socket_task_calls{nullptr};

int socket_task_recvmmsg(int fd, mmsghdr *m, unsigned n, int flags) {
  const SocketCalls *c = socket_task_calls.load(std::memory_order_acquire);
  return c && c->recvmmsg ? c->recvmmsg(fd, m, n, flags, nullptr) : ::recvmmsg(fd, m, n, flags, nullptr);
}
int socket_task_sendmmsg(int fd, mmsghdr *m, unsigned n, int flags) {
  const SocketCalls *c = socket_task_calls.load(std::memory_order_acquire);
  return c && c->sendmmsg ? c->sendmmsg(fd, m, n, flags) : ::sendmmsg(fd, m, n, flags);
}

}  // namespace

void set_socket_calls(const SocketCalls *calls) { socket_task_calls.store(calls, std::memory_order_release); }

RxTask::RxTask(wuk::rt::net::UdpSocket socket, ring::Producer ring, Cooldown cooldown, stats::Sender stats,
               std::optional<wuk::rt::net::UdpSocket> second)
    : socket_(std::move(socket)),
      second_(std::move(second)),
      ring_(std::move(ring)),
      cooldown_(cooldown),
      stats_(std::move(stats)) {}

RxTask::Acquired RxTask::poll_ring(wuk::rt::Context &cx) {
  if (in_loop_) {
    if (ring_.acquire()) return Acquired::Ready;
    return ring_.is_open() ? Acquired::Pending : Acquired::Closed;
  }
  if (cooldown_.credits > 0) {
    if (ring_.acquire()) {
      cooldown_.restore();
      return Acquired::Ready;
    }
    --cooldown_.credits;
    cx.waker().wake();
    return Acquired::Pending;
  }
  if (ring_.poll_acquire(cx)) {
    cooldown_.restore();
    return Acquired::Ready;
  }
  return ring_.is_open() ? Acquired::Pending : Acquired::Closed;
}

wuk::Result<uint32_t, std::error_code> RxTask::recv(wuk::rt::Context &cx, wuk::rt::net::UdpSocket &s, bool *drained) {
  *drained = false;
  bool &known = &s == &socket_ ? drained_[0] : drained_[1];
  if (known) {
    // Found empty before and no readiness since: no call for nothing.
    auto r = s.poll_recv_ready(cx);
    if (r.is_pending()) {
      *drained = true;
      return 0u;
    }
    if (r.value().is_err()) return wuk::err(r.value().error());
    known = false;
  }
  auto run = ring_.data();
  int n = socket_task_recvmmsg(s.native_handle(), run.data(), static_cast<unsigned>(run.size()), MSG_DONTWAIT);
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      auto &h = run[static_cast<size_t>(i)];
      h.msg_hdr.msg_iov[0].iov_len = std::min<size_t>(h.msg_len, std::min<size_t>(ring_.payload_len(), MAX_RECV_LEN));
    }
    return static_cast<uint32_t>(n);
  }
  int e = n < 0 ? errno : EAGAIN;
  if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK) stats_.rx().on_error(e);
  if (e != EAGAIN && e != EWOULDBLOCK) return 0u;
  *drained = true;
  // Readiness reported before this call may be stale: ask twice.
  for (int i = 0; i < 2; ++i) {
    auto r = s.poll_recv_ready(cx);
    if (r.is_pending()) {
      known = true;
      return 0u;
    }
    if (r.value().is_err()) return wuk::err(r.value().error());
  }
  *drained = false;
  return 0u;
}

wuk::rt::Poll<TaskResult> RxTask::poll(wuk::rt::Context &cx) {
  bool released = false;
  bool primary_drained = false;
  for (;;) {
    auto a = poll_ring(cx);
    if (a != Acquired::Ready) {
      if (released && !in_loop_) ring_.wake();
      if (a == Acquired::Closed) return TaskResult(wuk::Ok{});
      return wuk::rt::pending;
    }
    bool drained = false;
    wuk::rt::net::UdpSocket &s = second_ && primary_drained ? *second_ : socket_;
    auto r = recv(cx, s, &drained);
    if (r.is_err()) return TaskResult(wuk::err(r.error()));
    if (r.value() > 0) {
      ring_.release(r.value());
      cooldown_.restore();
      released = true;
    }
    if (second_) {
      // The prioritized socket is emptied first; the regular one gets one
      // run each time the prioritized one has just run dry.
      if (!primary_drained) {
        if (drained) primary_drained = true;
        continue;
      }
      if (!drained) {
        primary_drained = false;
        continue;
      }
    } else if (!drained) {
      continue;
    }
    if (in_loop_) return wuk::rt::pending;  // the loop reads the ring next
    if (cooldown_.spend()) cx.waker().wake();
    if (released) ring_.wake();
    // Waiting on the socket, the task also listens to the ring, so that the
    // event loop's end (or its release of entries) reaches it and an ended
    // endpoint does not keep its socket open until the next datagram.
    ring_.register_waker(cx);
    if (ring_.is_open()) return wuk::rt::pending;
    return TaskResult(wuk::Ok{});
  }
}

TxTask::TxTask(wuk::rt::net::UdpSocket socket, ring::Consumer ring, Cooldown cooldown, stats::Sender stats,
               std::shared_ptr<GsoState> gso)
    : socket_(std::move(socket)), ring_(std::move(ring)), cooldown_(cooldown), stats_(std::move(stats)), gso_(std::move(gso)) {}

TxTask::Acquired TxTask::poll_ring(wuk::rt::Context &cx) {
  if (in_loop_) {
    if (ring_.acquire()) return Acquired::Ready;
    return ring_.is_open() ? Acquired::Pending : Acquired::Closed;
  }
  if (cooldown_.credits > 0) {
    if (ring_.acquire()) {
      cooldown_.restore();
      return Acquired::Ready;
    }
    --cooldown_.credits;
    cx.waker().wake();
    return Acquired::Pending;
  }
  if (ring_.poll_acquire(cx)) {
    cooldown_.restore();
    return Acquired::Ready;
  }
  return ring_.is_open() ? Acquired::Pending : Acquired::Closed;
}

bool TxTask::send_split(mmsghdr &h, uint32_t slot) {
  const auto &aux = ring_.storage().aux()[slot];
  msghdr m = h.msg_hdr;
  const size_t seg = aux.segment_size;
  const size_t total = m.msg_iov[0].iov_len;
  auto *base = static_cast<uint8_t *>(m.msg_iov[0].iov_base);
  m.msg_controllen = m.msg_controllen >= kSocketTaskSegmentCmsg ? m.msg_controllen - kSocketTaskSegmentCmsg : 0;
  if (m.msg_controllen == 0) m.msg_control = nullptr;
  bool any = false;
  for (size_t off = 0; off < total; off += seg) {
    iovec v{base + off, std::min(seg, total - off)};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    mmsghdr one{m, 0};
    if (socket_task_sendmmsg(socket_.native_handle(), &one, 1, 0) == 1) any = true;
    else if (errno != EAGAIN) stats_.tx().on_error(errno);
  }
  return any;
}

wuk::rt::Poll<TaskResult> TxTask::poll(wuk::rt::Context &cx) {
  bool released = false;
  for (;;) {
    auto a = poll_ring(cx);
    if (a != Acquired::Ready) {
      if (released && !in_loop_) ring_.wake();
      if (a == Acquired::Closed) return TaskResult(wuk::Ok{});
      return wuk::rt::pending;
    }
    auto run = ring_.data();
    uint32_t handled = 0;
    while (handled < run.size()) {
      int n = socket_task_sendmmsg(socket_.native_handle(), run.data() + handled,
                                   static_cast<unsigned>(run.size() - handled), 0);
      if (n > 0) {
        handled += static_cast<uint32_t>(n);
        continue;
      }
      int e = n < 0 ? errno : EAGAIN;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        waiting_ = true;
        break;
      }
      if (e == EINTR) break;
      // A kernel or device that cannot segment (EIO from the device, EINVAL
      // where the socket or route refuses UDP_SEGMENT): this entry goes out
      // one datagram at a time, and when that works later entries are not
      // coalesced any more. An entry whose single datagrams are refused too
      // had another fault, recorded by the split sends.
      stats_.tx().on_error(e);
      uint32_t slot = ring_.slot(handled);
      if ((e == EIO || e == EINVAL) && ring_.storage().aux()[slot].segment_size) {
        if (send_split(run[handled], slot) && gso_) gso_->max_segments.store(1, std::memory_order_relaxed);
      }
      ++handled;  // any other error drops the datagram
    }
    if (waiting_) {
      int i = 0;
      for (; i < 2; ++i) {
        auto r = socket_.poll_send_ready(cx);
        if (r.is_pending()) break;
        if (r.value().is_err()) return TaskResult(wuk::err(r.value().error()));
      }
      if (i == 2) waiting_ = false;
    }
    if (handled) {
      ring_.release(handled);
      cooldown_.restore();
      released = true;
    }
    if (!waiting_) continue;
    if (in_loop_) return wuk::rt::pending;  // socket readiness wakes the loop
    if (cooldown_.spend()) cx.waker().wake();
    if (released) ring_.wake();
    if (ring_.is_open()) return wuk::rt::pending;
    return TaskResult(wuk::Ok{});
  }
}

}  // namespace quic::io
