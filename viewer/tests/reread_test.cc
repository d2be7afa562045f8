#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>

#include "platform/observable.hpp"
#include "platform/reread.hpp"

namespace zul::viewer {
namespace {

// A main loop that is never idle: a source always ready at the redraw
// priority (GTK's frame clock), as while a streaming desktop is drawn
// without a pause on a busy machine.
class BusyLoop {
 public:
  BusyLoop() {
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_HIGH_IDLE + 20);
    g_source_set_callback(
        source_, [](gpointer data) -> gboolean {
          ++*static_cast<int *>(data);
          return G_SOURCE_CONTINUE;
        },
        &frames_, nullptr);
    g_source_attach(source_, g_main_context_default());
  }
  ~BusyLoop() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  // Turns of the loop; each draws a frame.
  void turn(int times = 20) {
    for (int i = 0; i < times; ++i) g_main_context_iteration(g_main_context_default(), FALSE);
  }
  int frames() const { return frames_; }

 private:
  GSource *source_ = nullptr;
  int frames_ = 0;
};

TEST(Reread, RunsWhileTheLoopDrawsWithoutAPause) {
  BusyLoop loop;
  int runs = 0, soon = 0, bound_soon = 0;
  Reread reread([&] { ++runs; });
  reread.schedule();
  run_soon([&] { ++soon; });
  auto owner = std::make_shared<int>(0);
  run_soon(owner, [&] { ++bound_soon; });
  loop.turn();
  EXPECT_GT(loop.frames(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(soon, 1);
  EXPECT_EQ(bound_soon, 1);
}

TEST(Reread, ManyChangesOneRun) {
  BusyLoop loop;
  Observable<int> a, b;
  int runs = 0;
  Reread reread([&] { ++runs; });
  reread.follow_value(a);
  reread.follow_value(b);
  for (int i = 1; i <= 5; ++i) {
    a.set(i);
    b.set(i);
  }
  EXPECT_TRUE(reread.pending());
  loop.turn();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reread.pending());
  a.set(10);
  loop.turn();
  EXPECT_EQ(runs, 2);
}

// However many times the re-read runs, each model holds one follower of
// it: a model that never changes does not collect one per run, and its
// first change runs the re-read once.
TEST(Reread, EachModelHoldsOneFollower) {
  BusyLoop loop;
  Observable<int> busy;
  Observable<std::string> quiet;
  int runs = 0;
  Reread reread([&] { ++runs; });
  reread.follow_value(busy);
  reread.follow_value(quiet);
  for (int i = 1; i <= 50; ++i) {
    busy.set(i);
    loop.turn(2);
  }
  EXPECT_EQ(runs, 50);
  EXPECT_EQ(busy.watchers(), 1u);
  EXPECT_EQ(quiet.watchers(), 1u);
  quiet.set("changed");
  loop.turn();
  EXPECT_EQ(runs, 51);
  EXPECT_EQ(quiet.watchers(), 1u);
}

// A re-read's end cancels its queued run, its triggers and followers do
// nothing after it (and the followers leave their models at the next
// change), and run_soon's work bound to an owner that is gone does not run.
TEST(Reread, NothingRunsAfterItsOwner) {
  BusyLoop loop;
  Observable<int> value;
  int runs = 0, soon = 0;
  std::function<void()> trigger;
  {
    Reread reread([&] { ++runs; });
    reread.follow_value(value);
    trigger = reread.trigger();
    reread.schedule();
    auto owner = std::make_shared<int>(0);
    run_soon(owner, [&] { ++soon; });
  }
  loop.turn();
  trigger();
  value.set(1);
  loop.turn();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(soon, 0);
  EXPECT_EQ(value.watchers(), 0u);
}

// The action may end the re-read it runs from (a widget's refresh that
// closes it), and may queue it again.
TEST(Reread, ActionEndsOrQueuesItsOwnRereadAgain) {
  BusyLoop loop;
  int runs = 0;
  auto owned = std::make_unique<Reread>(nullptr);
  owned = std::make_unique<Reread>([&] {
    ++runs;
    owned.reset();
  });
  owned->schedule();
  loop.turn();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(owned, nullptr);

  int again = 0;
  Reread *self = nullptr;
  Reread twice([&] {
    if (++again == 1) self->schedule();
  });
  self = &twice;
  twice.schedule();
  loop.turn();
  EXPECT_EQ(again, 2);
}

}  // namespace
}  // namespace zul::viewer
