// The dc confirmation contexts and the watch channel under them: the latest
// value wins, watchers are woken once per change, a dropped sender closes.
#include <gtest/gtest.h>

#include <atomic>

#include "quic/dc_confirm.h"

namespace quic {
namespace {

// Polls the confirmation contexts and a plain int watch channel by hand, with a waker whose target
// only counts its wakes. A receiver must be polled to Pending first, since that poll registers the
// waker the later counts rest on.
struct CountingTarget final : wuk::rt::WakeTarget {
  std::atomic<int> n{0};
  void wake() noexcept override { ++n; }
};

TEST(DcConfirm, ContextsHoldTheLatestStateAndWakeWatchers) {
  provider::dc::ConfirmContext c(provider::dc::State::InitServer);
  EXPECT_EQ(c.current(), provider::dc::State::InitServer);
  auto rx = c.subscribe();
  auto target = std::make_shared<CountingTarget>();
  wuk::rt::Waker w(target);
  using P = sync::watch::Receiver<provider::dc::State>::Poll;
  EXPECT_EQ(rx.poll_changed(w), P::Pending);
  EXPECT_EQ(rx.poll_changed(w), P::Pending);  // registered once
  c.update(provider::dc::State::ServerPathSecretsReady);
  // Two updates, one wake: the first uses up the registration and no poll renews it before the
  // second. The receiver then finds only ServerTokensSent; the state in between is lost to it.
  c.update(provider::dc::State::ServerTokensSent);
  EXPECT_EQ(target->n.load(), 1);
  EXPECT_EQ(rx.poll_changed(w), P::Changed);
  EXPECT_EQ(rx.borrow(), provider::dc::State::ServerTokensSent);
  EXPECT_EQ(rx.poll_changed(w), P::Pending);

  provider::dc::MtuConfirmContext m;
  EXPECT_EQ(m.current(), mtu::Controller::State::Disabled);
  m.update(mtu::Controller::State::SearchComplete);  // nobody watches: kept
  EXPECT_EQ(m.current(), mtu::Controller::State::SearchComplete);
}

TEST(DcConfirm, DroppedSenderClosesTheChannel) {
  auto [tx, rx] = sync::watch::channel<int>(1);
  auto target = std::make_shared<CountingTarget>();
  wuk::rt::Waker w(target);
  using P = sync::watch::Receiver<int>::Poll;
  EXPECT_EQ(rx.poll_changed(w), P::Pending);
  { auto gone = std::move(tx); }
  // The block above destroyed the sender, which must wake the waiting receiver by itself. The last
  // value, 1, stays readable after Closed.
  EXPECT_EQ(target->n.load(), 1);
  EXPECT_EQ(rx.poll_changed(w), P::Closed);
  EXPECT_EQ(rx.borrow(), 1);
}

}  // namespace
}  // namespace quic
