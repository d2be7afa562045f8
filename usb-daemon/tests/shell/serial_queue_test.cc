#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/log.hpp"
#include "ivo/serial_queue.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace {

TEST(SerialQueueTest, JobsRunInOrderWithTheQueueLabel) {
  std::vector<int> order;
  std::string label_seen;
  bool current_seen = false;
  {
    ivo::SerialQueue q("serial");
    EXPECT_EQ(q.label(), "com.belvar.usb-host-daemon.serial");
    for (int i = 0; i < 100; ++i) q.async([&order, i] { order.push_back(i); });
    q.sync([&] {
      label_seen = ivo::log::currentQueueLabel();
      current_seen = q.isCurrent();
      q.sync([&] { order.push_back(-1); });  // from the queue itself: at once
    });
    EXPECT_FALSE(q.isCurrent());
    q.async([] { throw std::runtime_error("a job that throws ends alone"); });
    q.async([&order] { order.push_back(100); });
  }  // the destructor lets the queued jobs run
  ASSERT_EQ(order.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(order[100], -1);
  EXPECT_EQ(order[101], 100);
  EXPECT_EQ(label_seen, "com.belvar.usb-host-daemon.serial");
  EXPECT_TRUE(current_seen);
}

}  // namespace

namespace {

// A job that holds the last reference to its queue's owner: the owner (and
// the queue) go when the job is done, on the queue, without waiting for it.
TEST(SerialQueueTest, LastReferenceHeldByAJob) {
  struct Owner {
    explicit Owner(std::promise<void> &gone) : gone_(gone) {}
    ~Owner() { gone_.set_value(); }
    std::promise<void> &gone_;
    ivo::SerialQueue queue{"owner"};
  };
  std::promise<void> gone;
  auto owner = std::make_shared<Owner>(gone);
  owner->queue.async([keep = owner] {});
  owner.reset();
  EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

namespace {

// A queue dropped by a runtime task does not wait there for its jobs: the
// drain needs a worker itself (at exit none is left), so a waiting worker
// could wait forever. Here the job waits until the task has ended: a waiting
// drop would never return.
TEST(SerialQueueTest, DroppedOnARuntimeWorkerDoesNotWait) {
  std::promise<void> release, ran;
  auto released = release.get_future().share();
  auto queue = std::make_shared<ivo::SerialQueue>("worker-drop");
  queue->async([released, &ran] {
    released.wait();
    ran.set_value();
  });
  auto dropping = [](std::shared_ptr<ivo::SerialQueue> q) -> wuk::rt::Task<bool> {
    const bool on_worker = wuk::rt::is_runtime_worker();
    q.reset();
    co_return on_worker;
  };
  auto task = wuk::rt::runtime().spawn(dropping(std::move(queue)));
  EXPECT_TRUE(wuk::rt::runtime().block_on(std::move(task)));
  release.set_value();  // the queued job still runs
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

namespace {

// On an idle queue the job runs on the calling thread, as the queue; on a
// busy one it waits its turn behind the queued jobs, on the pool.
TEST(SerialQueueTest, RunOrAsyncRunsInlineOnlyWhenIdle) {
  ivo::SerialQueue q("inline");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  bool current = false;
  std::string label;
  EXPECT_TRUE(q.runOrAsync([&] {
    ranOn = std::this_thread::get_id();
    current = q.isCurrent();
    label = ivo::log::currentQueueLabel();
  }));
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(current);
  EXPECT_EQ(label, "com.belvar.usb-host-daemon.inline");
  EXPECT_FALSE(q.isCurrent());

  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::thread::id busyRanOn;
  q.async([released, &m, &order] {
    released.wait();
    std::lock_guard lock(m);
    order.push_back(1);
  });
  EXPECT_TRUE(q.runOrAsync([&] {
    std::lock_guard lock(m);
    order.push_back(2);
    busyRanOn = std::this_thread::get_id();
  }));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());  // queued, not run here
  }
  release.set_value();
  q.sync([] {});
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(busyRanOn, caller);
}

}  // namespace

namespace {

// A job run on its caller's thread that hands work to another idle queue
// with asyncAfterCaller: that work runs on the same thread once the job is
// over, not during it; from any other thread it runs on the pool.
TEST(SerialQueueTest, AsyncAfterCallerRunsAfterTheInlineJobOnItsThread) {
  ivo::SerialQueue source("source"), device("device");
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> order;
  std::thread::id completedOn;
  bool onDevice = false;
  source.runOrAsync([&] {
    device.asyncAfterCaller([&] {
      order.push_back("completion");
      completedOn = std::this_thread::get_id();
      onDevice = device.isCurrent();
    });
    order.push_back("job end");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"job end", "completion"}));
  EXPECT_EQ(completedOn, caller);
  EXPECT_TRUE(onDevice);

  std::promise<std::thread::id> elsewhere;
  device.asyncAfterCaller([&] { elsewhere.set_value(std::this_thread::get_id()); });
  auto ran = elsewhere.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(ran.get(), caller);
}

}  // namespace
