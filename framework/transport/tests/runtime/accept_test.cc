#include "helpers.h"

using namespace wt;

namespace {
// An acceptor whose connections are handed in by the test.
struct FakeAcceptor {
  std::shared_ptr<SourceState<int, Infallible>> s = std::make_shared<SourceState<int, Infallible>>();
  Poll<int> poll_accept(Context &cx) {
    std::lock_guard l(s->m);
    if (s->items.empty()) {
      s->waker = cx.waker();
      return pending;
    }
    int v = s->items.front().value();
    s->items.pop_front();
    ++s->taken;
    return v;
  }
  void connect(int id) {
    Waker w;
    {
      std::lock_guard l(s->m);
      s->items.push_back(Result<int, Infallible>(id));
      w = s->waker;
    }
    w.wake();
  }
  std::size_t accepted() {
    std::lock_guard l(s->m);
    return s->taken;
  }
};
}  // namespace

TEST(AcceptWorker, AcceptsAheadUpToItsQueueSize) {
  struct Case {
    std::size_t capacity;
    int connections;
  } cases[] = {{2, 5}, {1024, 1100}};
  auto logs = capture_logs();
  // Each worker's records are told apart from any other test's by its span.
  for (auto c : cases) {
    FakeAcceptor acc;
    auto g = runtime().enter();
    auto h = wuk::worker::WorkerReaderBuilder<int, FakeAcceptor>(acc, log::Span(log::Level::Info, "t", "Acceptor"),
                                                                 c.capacity)
                 .with_span(log::Span(log::Level::Info, "t", "ahead", {log::num("capacity", c.capacity)}))
                 .spawn();
    h->start_prefetch();
    for (int i = 0; i < c.connections; ++i) acc.connect(i);
    eventually([&] { return acc.accepted() == c.capacity; });
    run(sleep(10ms));
    EXPECT_EQ(acc.accepted(), c.capacity) << "stops accepting until an accept call takes one";
    EXPECT_EQ(run(h->read()).value(), 0);
    eventually([&] { return acc.accepted() == c.capacity + 1; });
    EXPECT_EQ(logs->count("ahead{capacity=" + std::to_string(c.capacity) +
                          "}:WorkerReader: Starting (queues capacity: " + std::to_string(c.capacity) + ")"),
              1u);
  }
}

TEST(AcceptWorker, TwoWaitingAcceptsServedInOrderAndDropEnds) {
  auto logs = capture_logs();
  FakeAcceptor acc;
  auto g = runtime().enter();
  auto h = wuk::worker::WorkerReaderBuilder<int, FakeAcceptor>(acc, log::Span(), 2)
               .with_span(log::Span(log::Level::Info, "t", "two-waiting"))
               .spawn();
  h->start_prefetch();
  auto got = run([](decltype(h) h, FakeAcceptor acc) -> Task<std::vector<int>> {
    auto connector = spawn([](FakeAcceptor acc) -> Task<void> {
      co_await sleep(2ms);
      acc.connect(1);
      acc.connect(2);
    }(acc));
    // Both accept calls are queued in this order within one poll.
    auto both = join(h->read(), h->read());
    auto [ra, rb] = co_await std::move(both);
    co_await std::move(connector);
    co_return std::vector<int>{ra.value(), rb.value()};
  }(h, acc));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  acc.connect(3);
  acc.connect(4);
  eventually([&] { return acc.accepted() == 4; });
  h.reset();
  eventually([&] { return logs->count("two-waiting:WorkerReader: Ended: HandleDrop") == 1; });
  EXPECT_EQ(logs->count("two-waiting:WorkerReader: Received abort request"), 0u);
}
