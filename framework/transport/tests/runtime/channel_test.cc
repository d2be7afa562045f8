#include <thread>

#include "helpers.h"

using namespace wt;

TEST(Channel, TrySendFullAndClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  ASSERT_TRUE(tx.try_send(1).is_ok());
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit.is_ok());
  EXPECT_EQ(tx.capacity(), 0u) << "a reserved slot counts as taken";
  auto full = tx.try_send(3);
  ASSERT_TRUE(full.is_err());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, 3);
  { auto drop = std::move(permit).value(); }  // an unused permit frees its slot
  EXPECT_EQ(tx.capacity(), 1u);
  rx.close();
  auto closed = tx.try_send(4);
  ASSERT_TRUE(closed.is_err());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(rx.try_recv().value(), 1) << "queued values survive close";
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, WaitingSendersGetSlotsInOrderAndAWithdrawnGrantPassesOn) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).is_ok());
  auto got = run([](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
    // A sender that gives up while waiting: nothing of it is queued.
    auto giving_up = timeout(2ms, tx.send(3));
    auto gave_up = co_await std::move(giving_up);
    EXPECT_FALSE(gave_up.has_value());
    auto collector = spawn([](Receiver<int> rx) -> Task<std::vector<int>> {
      co_await sleep(2ms);
      std::vector<int> out;
      for (int i = 0; i < 3; ++i) out.push_back(*co_await rx.recv());
      co_return out;
    }(std::move(rx)));
    // Two senders wait for room, queued in this order within one poll.
    auto both = join(tx.send(1), tx.send(2));
    auto [ra, rb] = co_await std::move(both);
    EXPECT_TRUE(ra.is_ok() && rb.is_ok());
    co_return co_await std::move(collector);
  }(tx, std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// A send that waited for room is queued when the slot is freed for it, not
// when it is polled again: a later send that finds room first still comes
// after it (the writers of a stream wait here, and a stream's messages went
// out of the order of their calls). A waiting send whose queue closes gets
// its value back.
TEST(Channel, AWaitingSendIsQueuedAheadOfALaterSendPolledFirst) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).is_ok());
  ASSERT_TRUE(tx.try_send(2).is_ok());
  const Waker noop;
  Context cx(noop);
  auto waiting = tx.send(3);
  EXPECT_FALSE(waiting.poll(cx).ready()) << "the queue is full";
  EXPECT_TRUE(tx.try_send(9).is_err()) << "no value goes past one that waits";
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  // Room again, and the send that waited not polled since.
  auto later = tx.send(4);
  EXPECT_TRUE(later.poll(cx).ready());
  EXPECT_TRUE(waiting.poll(cx).ready());
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().value(), 4);

  ASSERT_TRUE(tx.try_send(5).is_ok());
  ASSERT_TRUE(tx.try_send(6).is_ok());
  auto refused = tx.send(7);
  EXPECT_FALSE(refused.poll(cx).ready());
  rx.close();
  auto back = refused.poll(cx);
  ASSERT_TRUE(back.ready());
  auto r = back.take();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), 7);
}

TEST(Channel, ReceiverSeesEndWhenSendersGo) {
  auto [tx, rx] = channel<std::string>(4);
  auto out = run([](Sender<std::string> tx, Receiver<std::string> rx) -> Task<std::vector<std::string>> {
    auto producer = spawn([](Sender<std::string> tx) -> Task<void> {
      (void)co_await tx.send("a");
      (void)co_await tx.send("b");
    }(std::move(tx)));
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_await std::move(producer);
    co_return got;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  auto [utx, urx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(utx.send(i).is_ok());
  EXPECT_EQ(urx.len(), 10000u);
  { auto drop = std::move(urx); }
  EXPECT_TRUE(utx.send(1).is_err()) << "the value comes back when the receiver is gone";
}

// A dedicated thread (as the decoders and the smart-card worker are) takes
// requests by a blocking receive and answers by a blocking send, while
// runtime tasks feed its queue and read the answers; the end of the
// senders ends its loop.
TEST(Channel, ADedicatedThreadReceivesAndSendsBlocking) {
  auto [requests_tx, requests_rx] = channel<int>(1);
  auto [answers_tx, answers_rx] = channel<int>(1);
  std::thread worker([rx = std::move(requests_rx), tx = std::move(answers_tx)]() mutable {
    while (std::optional<int> n = wait_here(rx.recv())) {
      if (wait_here(tx.send(*n * 2)).is_err()) return;
    }
  });
  auto got = run([](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
    auto producer = spawn([](Sender<int> tx) -> Task<void> {
      for (int i = 1; i <= 50; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    std::vector<int> answers;
    while (auto v = co_await rx.recv()) answers.push_back(*v);
    co_await std::move(producer);
    co_return answers;
  }(std::move(requests_tx), std::move(answers_rx)));
  worker.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], (i + 1) * 2);
}

TEST(Oneshot, SendAfterReceiverGaveUpReturnsTheValue) {
  auto [tx, rx] = oneshot<std::string>();
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send("kept");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "kept");
  auto [tx2, rx2] = oneshot<int>();
  { auto drop = std::move(tx2); }
  EXPECT_EQ(run(std::move(rx2)), std::nullopt) << "a sender gone unsent completes the receiver with nothing";
}

TEST(Combinators, JoinAndSelectOrder) {
  auto [a, b] = run([]() -> Task<std::tuple<int, std::monostate>> {
    auto both = join([]() -> Task<int> {
      co_await sleep(2ms);
      co_return 4;
    }(), sleep(1ms));
    co_return co_await std::move(both);
  }());
  EXPECT_EQ(a, 4);
  // Both ready in the same poll: the first branch wins.
  auto s = run([]() -> Task<std::size_t> {
    auto racing = select(ReadyFuture<int>(1), ReadyFuture<int>(2));
    auto r = co_await std::move(racing);
    co_return r.index();
  }());
  EXPECT_EQ(s, 0u);
  Event e;
  auto waited = run([](Event *e) -> Task<bool> {
    auto t = spawn([](Event *e) -> Task<void> {
      co_await sleep(2ms);
      e->set();
    }(e));
    co_await e->wait();
    co_await std::move(t);
    co_return e->is_set();
  }(&e));
  EXPECT_TRUE(waited);
}
