// The connection state's bookkeeping and the handler tasks' order.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "seamless_fixture.hpp"

namespace {

using namespace seamless_test;

// Covers the registry of connections, the per-connection key-window, promotion and focus rules,
// and the way tasks reach the handler. The SeamlessState tests use bare ConnState objects, since
// those rules need no platform or handler. The SeamlessDispatch tests build on the fixture: a
// dispatch from another thread is queued on the default GLib context, whereas one from the main
// thread runs at once unless a task is already running. Warned sites are shared by the whole
// process, so tests that count warnings depend on a reset beforehand.
TEST(SeamlessState, IdsGrowAndAreNeverReused) {
  auto a = std::make_shared<zs::ConnState>(), b = std::make_shared<zs::ConnState>();
  const auto ia = zs::register_state(a), ib = zs::register_state(b);
  EXPECT_GT(ia, 0u);
  EXPECT_EQ(ib, ia + 1);
  zs::unregister(ia);
  // Registered after ia was given back, yet it receives ib + 1: a freed number does not return to
  // use.
  auto c = std::make_shared<zs::ConnState>();
  EXPECT_EQ(zs::register_state(c), ib + 1);
  zs::unregister(ib);
  zs::unregister(ib + 1);
}

TEST(SeamlessState, UnregisteredLookupWarnsOncePerProcess) {
  zs::reset_warned_sites_for_tests();
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  EXPECT_EQ(zs::state_of(999999, "ZULSeamlessBorderlessWindow"), nullptr);
  // A different id and a different class name, but still silent: the warning is remembered for the
  // lookup itself, not for its arguments. The one line left names the first caller.
  EXPECT_EQ(zs::state_of(999998, "ZULSeamlessWindowDelegate"), nullptr);
  auto recs = logs.take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message,
            "SEAMLESS: conn_state::state_of — \"ZULSeamlessBorderlessWindow\" has no live connection (conn_id=999999)");
}

TEST(SeamlessState, ServerKeyBookkeeping) {
  struct Case {
    std::uint64_t key_before;
    std::uint32_t old_z, new_z;
    std::uint64_t key_after;
  } cases[] = {
      {8, 3, 0, 0},  // w = 7 came to the top: another key window is cleared
      {7, 3, 0, 7},  // its own key stays
      {7, 0, 2, 0},  // left the top: its key goes
      {8, 0, 2, 8},  // someone else's stays
      {7, 2, 2, 7},  // equal z-orders change nothing
      {0, 3, 0, 0},
  };
  // Every row moves window 7, and z-order 0 is the top. Going from 3 to 0 clears the key of any
  // other window, while going from 0 to 2 clears the key only if 7 holds it.
  for (const Case &c : cases) {
    zs::ConnState s;
    s.server_key_window.store(c.key_before);
    s.server_z_change(7, c.old_z, c.new_z);
    EXPECT_EQ(s.server_key_window.load(), c.key_after) << c.key_before << " " << c.old_z << "->" << c.new_z;
  }
  zs::ConnState s;
  s.server_key_window.store(5);
  // The first report of 9 is a change of foreground and clears the key of window 5. The key is
  // then set again to show that repeating the report does not touch it.
  s.server_foreground(9);
  EXPECT_EQ(s.server_key_window.load(), 0u);
  s.server_key_window.store(5);
  s.server_foreground(9);  // the same again: nothing
  EXPECT_EQ(s.server_key_window.load(), 5u);
}

TEST(SeamlessState, PromotionsCountPerConnection) {
  zs::ConnState s;
  // One counter serves all windows of the connection, so a greater number means a later promotion:
  // 4 gets 1, 9 gets 2, and 4 then moves on to 3. A window that was never promoted, or was
  // forgotten, reads 0.
  EXPECT_EQ(s.bump_promotion_seq(4), 1u);
  EXPECT_EQ(s.bump_promotion_seq(9), 2u);
  EXPECT_EQ(s.bump_promotion_seq(4), 3u);
  EXPECT_EQ(s.promotion_seq_of(4), 3u);
  EXPECT_EQ(s.promotion_seq_of(5), 0u);
  s.forget_promotion(4);
  EXPECT_EQ(s.promotion_seq_of(4), 0u);
  s.clear_promotions();
  EXPECT_EQ(s.promotion_seq_of(9), 0u);
}

TEST(SeamlessState, FocusCommandDecisions) {
  // The quiet period ends exactly at its limit: with now at 1000, a limit of 2000 still holds the
  // command back and a limit of 1000 does not.
  constexpr std::uint64_t kNow = 1000;
  struct Case {
    const char *what;
    bool suppressed, frozen, mouse;
    std::uint64_t server_key, until;
    // Two separate outcomes. Suppression, a server-made key and the quiet period stop only the
    // command, so the window still counts as promoted locally; a server drag stops both.
    bool sent, promoted;
  } cases[] = {
      {"plain", false, false, false, 0, 0, true, true},
      {"suppressed", true, false, false, 0, 0, false, true},
      {"made key for the server", false, false, false, 3, 0, false, true},
      {"server drag", false, true, false, 0, 0, false, false},
      {"suppressed during a drag", true, true, false, 0, 0, false, false},
      {"quiet period", false, false, false, 0, 2000, false, true},
      {"quiet period, mouse down", false, false, true, 0, 2000, true, true},
      {"after the quiet period", false, false, false, 0, 1000, true, true},
  };
  for (const Case &c : cases) {
    zs::ConnState s;
    int sent = 0;
    s.command_sender.set([&](std::int32_t cmd, std::uint64_t w) {
      EXPECT_EQ(cmd, zs::kWindowSetForeground);
      EXPECT_EQ(w, 3u);
      ++sent;
    });
    s.focus_command_suppressed.store(c.suppressed);
    s.drag_frozen.store(c.frozen);
    s.mouse_down.store(c.mouse);
    s.server_key_window.store(c.server_key);
    s.zorder_suppress_until_ms.store(c.until);
    EXPECT_EQ(zs::focus_command_on_key(s, 3, kNow), c.sent) << c.what;
    EXPECT_EQ(sent, c.sent ? 1 : 0) << c.what;
    EXPECT_EQ(s.promotion_seq_of(3) != 0, c.promoted) << c.what;
    // The mark left by the server is used up by one call. In the row that starts with 3, a second
    // focus of the same window would no longer be held back by it.
    EXPECT_EQ(s.server_key_window.load(), 0u) << c.what;
  }
}

TEST(SeamlessState, WithoutFocusCommandRestoresAlsoOnThrowAndNests) {
  zs::ConnState s;
  // The explicit int return type is needed because the body only throws and would otherwise be
  // deduced as void.
  EXPECT_THROW(s.without_focus_command([&]() -> int {
    EXPECT_TRUE(s.focus_command_suppressed.load());
    s.without_focus_command([] { return 0; });
    // The inner call puts back the value it found, which was true. Resetting to false would lift
    // the outer suppression too early.
    EXPECT_TRUE(s.focus_command_suppressed.load());
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  EXPECT_FALSE(s.focus_command_suppressed.load());
  // Before a sender is set nothing is sent.
  EXPECT_FALSE(s.send_command(0, 1));
  EXPECT_FALSE(s.send_rect_command(5, 1, 0, 0, 1, 1));
}

// ---- handler tasks ----

class SeamlessDispatch : public SeamlessFixture {};

TEST_F(SeamlessDispatch, BackgroundTasksRunInOrderInOneDrain) {
  std::vector<int> order;
  std::thread t([&] {
    // The index is captured by value because the tasks run after the loop and its thread have
    // ended.
    for (int i = 0; i < 3; ++i) zs::with_handler(state, [&order, i](zs::MacosPlatformHandler &) { order.push_back(i); });
  });
  // Joining first guarantees that all three tasks are queued, so the empty list shows that they
  // wait for the main loop rather than that the thread was slow.
  t.join();
  EXPECT_TRUE(order.empty());
  // One idle source drains all three.
  EXPECT_TRUE(g_main_context_iteration(g_main_context_default(), FALSE));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(SeamlessDispatch, NestedDispatchRunsAfterTheTaskWithTheSameHandler) {
  std::vector<std::string> order;
  zs::MacosPlatformHandler *inner = nullptr;
  // A task holds the only handler, so a dispatch from inside it cannot run in place. It is queued
  // and runs in the pump below, once the handler has been put back.
  zs::with_handler(state, [&](zs::MacosPlatformHandler &h) {
    order.push_back("outer begins");
    zs::with_handler(state, [&](zs::MacosPlatformHandler &h2) {
      order.push_back("inner");
      inner = &h2;
    });
    order.push_back("outer ends");
    EXPECT_EQ(zs::handler_of(state->id()), nullptr);  // lent out while the task runs
    (void)h;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends"}));
  pump_default_context();
  EXPECT_EQ(order.back(), "inner");
  // Equal addresses show that the handler was returned after the outer task and not created anew.
  EXPECT_EQ(inner, &handler());
}

TEST_F(SeamlessDispatch, DirectDispatchWaitsForQueuedTasks) {
  std::vector<int> order;
  std::thread t([&] { zs::with_handler(state, [&](zs::MacosPlatformHandler &) { order.push_back(1); }); });
  t.join();
  // Task 1 is already queued when this dispatch comes from the main thread. Running 2 at once
  // would overtake it, so the queue is drained first.
  zs::with_handler(state, [&](zs::MacosPlatformHandler &) { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The idle source for task 1 may still fire here; it must find nothing left and not run a task
  // twice.
  pump_default_context();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SeamlessDispatch, AThrowingTaskIsLoggedAndTheHandlerKept) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  // Kept only for its address, to tell a surviving handler from a replacement.
  zs::MacosPlatformHandler *before = &handler();
  zs::with_handler(state, [](zs::MacosPlatformHandler &) { throw std::runtime_error("boom"); });
  EXPECT_EQ(&handler(), before);
  bool error = false, kept = false;
  for (auto &r : logs.take()) {
    // Compared by prefix, so the rest of this line, after the fixed words, is left open. The
    // second line has to match in full.
    error |= r.message.starts_with(fmt::format("SEAMLESS: handler task for conn {} panicked; dropped the task", state->id()));
    kept |= r.message == fmt::format("SEAMLESS: handler task panicked; keeping the handler for conn {}", state->id());
  }
  EXPECT_TRUE(error);
  EXPECT_TRUE(kept);
  bool ran = false;
  zs::with_handler(state, [&](zs::MacosPlatformHandler &h) { ran = &h == before; });
  EXPECT_TRUE(ran);
}

TEST_F(SeamlessDispatch, InactiveConnectionsGetNoHandlerAndShutdownUnregisters) {
  // A new state is inactive until set_active(true), so the dispatch below drops its task without
  // creating a handler.
  auto other = std::make_shared<zs::ConnState>();
  const auto id = zs::register_state(other);
  bool ran = false;
  zs::with_handler(other, [&](zs::MacosPlatformHandler &) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(zs::handler_of(id), nullptr);
  zs::shutdown_handler(other);  // never had a handler: only unregisters
  EXPECT_EQ(zs::lookup(id), nullptr);
  // A connection with a handler: cleaned up and unregistered when it goes.
  const auto mine = state->id();
  // TearDown shuts down the same state again afterwards, so shutdown_handler has to accept a
  // connection that is already gone.
  zs::shutdown_handler(state);
  EXPECT_EQ(zs::handler_of(mine), nullptr);
  EXPECT_EQ(zs::lookup(mine), nullptr);
}

TEST_F(SeamlessDispatch, DelaysSaturateAndWarningsComeOncePerSite) {
  bool ran = false;
  // The requested delay is far beyond the range and is cut to 9223372036854775807 ns.
  // ManualScheduler divides by 1000000, which gives the 9223372036854 ms checked below, so its own
  // limit on the sum is not reached.
  zs::after_on_main(~0ull, 999999999, [&] { ran = true; });
  // An assertion rather than an expectation, because the next check dereferences begin().
  ASSERT_EQ(clock->pending.size(), 1u);
  // The largest signed 64-bit nanosecond count, in the clock's milliseconds.
  EXPECT_EQ(clock->pending.begin()->first.first, clock->now + 9223372036854ull);
  EXPECT_FALSE(ran);
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  zs::warn_once("site a", [] { return std::string("one"); });
  // Dropped although its text differs: the site name alone decides whether a warning is a repeat.
  zs::warn_once("site a", [] { return std::string("two"); });
  zs::warn_once("site b", [] { return std::string("three"); });
  auto recs = logs.take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "SEAMLESS: site a — one");
  EXPECT_EQ(recs[1].message, "SEAMLESS: site b — three");
  // SetUp recorded the test's own thread as the main one, so any new thread is refused. The join
  // makes sure the line is logged before it is read.
  std::thread t([] { EXPECT_FALSE(zs::main_thread_marker("off main")); });
  t.join();
  EXPECT_EQ(logs.take().at(0).message,
            "SEAMLESS: off main skipped — not on the main thread (glib loop thread in sdk builds)");
}

}  // namespace
