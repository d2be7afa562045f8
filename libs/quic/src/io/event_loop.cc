// The one task that runs a started endpoint.
#include <chrono>

#include "quic/io.h"

namespace quic::io {

namespace {

// Turns run back to back while sources stay ready; after this many the loop
// yields its worker once so that the socket tasks it feeds get to run.
constexpr int kEventLoopTurnBudget = 64;

}  // namespace

EventLoop::EventLoop(std::unique_ptr<Endpoint> endpoint, Clock clock, Rx rx, Tx tx, Cooldown cooldown,
                     stats::Receiver stats, std::vector<RxTask> rx_tasks, std::vector<TxTask> tx_tasks)
    : endpoint_(std::move(endpoint)),
      clock_(clock),
      rx_(std::move(rx)),
      tx_(std::move(tx)),
      cooldown_(cooldown),
      stats_(std::move(stats)),
      sleep_(clock.epoch() + std::chrono::seconds(1)),
      target_(clock.epoch() + std::chrono::seconds(1)),
      rx_tasks_(std::move(rx_tasks)),
      tx_tasks_(std::move(tx_tasks)) {
  for (auto &t : rx_tasks_) t.run_in_loop();
  for (auto &t : tx_tasks_) t.run_in_loop();
}

bool EventLoop::drive_rx(wuk::rt::Context &cx) {
  for (auto &t : rx_tasks_)
    if (t.poll(cx).ready()) return false;
  return true;
}

bool EventLoop::drive_tx(wuk::rt::Context &cx) {
  for (auto &t : tx_tasks_)
    if (t.poll(cx).ready()) return false;
  return true;
}

EventLoop::Source EventLoop::poll_rx(wuk::rt::Context &cx) {
  bool any = false, open = false;
  for (auto &c : rx_.rings) {
    if (c.poll_acquire(cx)) {
      any = true;
    } else if (c.is_open()) {
      open = true;
    }
  }
  if (any) return Source::Ready;
  return open ? Source::Pending : Source::Error;
}

EventLoop::Source EventLoop::poll_tx(wuk::rt::Context &cx) {
  bool any = false, open = false;
  for (auto &p : tx_.rings) {
    if (p.poll_acquire(cx)) {
      any = true;
    } else if (p.is_open()) {
      open = true;
    }
  }
  if (any) return Source::Ready;
  return open ? Source::Pending : Source::Error;
}

void EventLoop::end() {
  // What the endpoint wrote last (its closing packets) still goes out, as
  // far as the sockets take it now.
  if (!tx_tasks_.empty()) {
    const wuk::rt::Waker nobody;
    wuk::rt::Context cx(nobody);
    (void)drive_tx(cx);
  }
  rx_tasks_.clear();
  tx_tasks_.clear();
  ended_ = true;
  target_.reset();
  stats_ = stats::Receiver(nullptr);
  tx_.rings.clear();
  rx_.rings.clear();
  endpoint_.reset();
}

wuk::rt::Poll<void> EventLoop::poll(wuk::rt::Context &cx) {
  if (ended_) return wuk::rt::ready();
  for (int turn = 0;; ++turn) {
    // 1. Wait: every source is polled every time, so each has the waker.
    auto wakeups = endpoint_->poll_wakeups(cx, clock_);
    if (wakeups == Endpoint::Wakeups::Closed) {
      end();
      return wuk::rt::ready();
    }
    // The sockets this loop runs: datagrams into the receive rings, and
    // out of the transmit rings what a socket that was full did not take
    // (its readiness is what woke this poll, and no other source may be).
    if (!drive_rx(cx) || !drive_tx(cx)) {
      end();
      return wuk::rt::ready();
    }
    Source rx = poll_rx(cx);
    // A turn that spent its transmit budget wants the next at once (the
    // rings have room: the sockets took what it wrote).
    Source tx = tx_.full || tx_.budget_spent ? poll_tx(cx) : Source::Pending;
    bool timer = false;
    if (target_ && sleep_.poll(cx).ready()) {
      target_.reset();
      timer = true;
    }
    if (wakeups != Endpoint::Wakeups::Ready && rx == Source::Pending && tx == Source::Pending && !timer) {
      if (cooldown_.spend()) cx.waker().wake();
      return wuk::rt::pending;
    }
    // 2-3. A turn runs.
    cooldown_.restore();
    stats_.publish([&](int e) { endpoint_->on_platform_tx_error({e}); },
                   [&](int e) { endpoint_->on_platform_rx_error({e}); });
    // 4. Receive.
    if (rx == Source::Error) {
      end();
      return wuk::rt::ready();
    }
    if (rx == Source::Ready) {
      RxQueue q(rx_);
      endpoint_->receive(q, clock_);
    }
    // 5-6. Transmit.
    if (tx == Source::Error) {
      end();
      return wuk::rt::ready();
    }
    {
      TxQueue q(tx_);
      endpoint_->transmit(q, clock_);
      q.flush();
    }
    if (!drive_tx(cx)) {
      end();
      return wuk::rt::ready();
    }
    // 7. The timer, floored to whole milliseconds after the epoch.
    if (auto t = endpoint_->next_expiration()) {
      auto target = clock_.epoch() + std::chrono::milliseconds(t->as_micros() / 1000);
      if (!target_ || *target_ != target) {
        sleep_.reset(target);
        target_ = target;
      }
    }
    // A turn that wrote its whole transmit budget ends the poll: its worker
    // may then hand the reactor to an idle one (the runtime does so after
    // a long poll), which serves the other sockets meanwhile (the peer's
    // end of a transfer in the same process, say). Turns run back to back
    // in one poll kept every other socket of the runtime waiting until the
    // loop had written all it had.
    if (tx_.budget_spent) {
      cx.waker().wake();
      return wuk::rt::pending;
    }
    if (turn + 1 >= kEventLoopTurnBudget) {
      cx.waker().wake();
      return wuk::rt::pending;
    }
  }
}

}  // namespace quic::io
