// The splice and its relays over scripted streams and a hand-driven clock:
// which stream ends the splice, draining after a failed write, the order of
// the log lines, cancellation; and a seeded property check that every
// complete message read from one side is written to the other, in order,
// until one side fails.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fakes.h"
#include "local/splice.h"
#include "support/borrowing_task.hpp"
#include "wuk/local/stream.h"

using namespace wuk;
using namespace wuk::local;
using namespace wuk::local::testing;
using namespace std::chrono_literals;
using transport::LogLevel;
using transport::StreamError;

namespace {

// The text given here ends up after a fixed prefix: gone("bye") is displayed as "stream has been
// interrupted by the peer: bye", which is why the expected strings below carry both parts.
StreamError gone(const std::string &why) { return StreamError::interrupted(why); }

// Tests declare a World before the task returned by spawn_splice, so that reverse destruction
// stops the splice while the streams and clock still exist. The names "a" and "b" are part of the
// expected end texts.
struct World {
  FakeStream first{"a"};
  FakeStream second{"b"};
  FakeClock clock;
  Logs logs;
};

// One row of the table that SpliceScenarios.Run plays. Either hook may be null, but between them
// they must bring the splice to an end, since Run joins it without a time limit. A body whose
// write was refused belongs in neither to_first nor to_second.
struct Scenario {
  const char *name;
  std::function<void(World &)> before;  // before the splice starts
  std::function<void(World &)> during;  // while it runs
  SpliceSide side;
  std::string end_text;
  std::vector<std::string> logged;      // each exactly once
  std::vector<std::string> not_logged;
  std::vector<std::string> to_first;    // bodies written into the first stream
  std::vector<std::string> to_second;
};

// The splice borrows both streams and the clock while it runs: a test that
// ended, or failed an ASSERT, with it still running let it read streams that
// were gone. Declared after them, the guard ends it before they go.
zul::testing::BorrowingTask<SpliceEnd> spawn_splice(const transport::NetworkStream &first,
                                                    const transport::NetworkStream &second, const SpliceClock &clock) {
  // The coroutine keeps references to all three arguments, so the caller has to own them for
  // longer than the returned guard.
  return {rt::runtime(), rt::runtime().spawn(splice(first, second, clock))};
}

// The ASSERT returns from this helper alone: on a timeout the failure is recorded and the calling
// hook carries on with its next step.
void wait_for(World &w, const std::string &line) {
  ASSERT_TRUE(eventually([&] { return w.logs.has(line); })) << "never logged: " << line;
}

// A function-local static is built on first use, so test registration, the name generator and the
// test body all index the same table whatever the initialisation order.
const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> all = {
      {"first peer leaves",
       nullptr,
       [](World &w) {
         // The message is queued ahead of the end, so it has to be relayed before the relay meets
         // the error; to_second expects "1".
         w.first.push(message("1"));
         w.first.end_reading(gone("first gone"));
       },
       SpliceSide::First,
       "the first ('a') stream ended the splice: stream has been interrupted by the peer: first gone",
       {"Start", "Closing both streams"},
       {"Draining the first stream", "Draining the second stream"},
       {},
       {"1"}},
      {"second peer leaves",
       nullptr,
       [](World &w) { w.second.end_reading(gone("second gone")); },
       SpliceSide::Second,
       "the second ('b') stream ended the splice: stream has been interrupted by the peer: second gone",
       {"Closing both streams"},
       {"Draining the first stream"},
       {},
       {}},
      {"write into second fails, drain ends with the second's peer",
       nullptr,
       [](World &w) {
         // Writes must be failing before "x" is pushed, otherwise "x" could be delivered and no
         // drain would start.
         w.second.fail_writes(gone("second refuses"));
         w.first.push(message("x"));
         // Holding back the late messages until the drain is logged proves that the drain itself
         // carries them into the first stream.
         wait_for(w, "Draining the second stream");
         w.second.push(message("late 1"));
         w.second.push(message("late 2"));
         // This error stops the drain only. The splice still reports "second refuses", the failure
         // that ended it, and "second gone" appears just in the drain's log line.
         w.second.end_reading(gone("second gone"));
       },
       SpliceSide::Second,
       "the second ('b') stream ended the splice: stream has been interrupted by the peer: second refuses",
       {"Draining the second stream",
        "Drained the second stream, stopped by the second stream: stream has been interrupted by the peer: "
        "second gone"},
       {"Cannot drain the second stream within 1s"},
       {"late 1", "late 2"},
       {}},
      {"drain stopped by a failed write into the first",
       nullptr,
       [](World &w) {
         w.second.fail_writes(gone("second refuses"));
         w.first.push(message("x"));
         wait_for(w, "Draining the second stream");
         // Failing the first stream once the drain runs leaves the second stream as the recorded
         // cause. The drain notices when it tries to write "y", so its own line blames the first
         // stream and to_first stays empty.
         w.first.fail_writes(gone("first refuses"));
         w.second.push(message("y"));
       },
       SpliceSide::Second,
       "the second ('b') stream ended the splice: stream has been interrupted by the peer: second refuses",
       {"Drained the second stream, stopped by the first stream: stream has been interrupted by the peer: "
        "first refuses"},
       {},
       {},
       {}},
      {"drain runs out of time",
       nullptr,
       [](World &w) {
         w.second.fail_writes(gone("second refuses"));
         w.first.push(message("x"));
         wait_for(w, "Draining the second stream");
         // The drain's time limit is asked for just after that line.
         ASSERT_TRUE(eventually([&] { return w.clock.sleeps() == 1; }));
         // Stops 1 ms short of the one-second limit, so a message pushed now must still get
         // through.
         w.clock.advance(999ms);
         w.second.push(message("in time"));
         // The clock may move on only after the write has landed; otherwise the timeout could
         // overtake the message. The last step then makes 999 + 1 = 1000 ms and the limit is
         // reached.
         ASSERT_TRUE(eventually([&] { return w.first.written().size() == 1; }));
         w.clock.advance(1ms);
       },
       SpliceSide::Second,
       "the second ('b') stream ended the splice: stream has been interrupted by the peer: second refuses",
       {"Cannot drain the second stream within 1s"},
       {},
       {"in time"},
       {}},
      {"both able to end at once: the first relay wins",
       [](World &w) {
         // Both ends are in place before the splice is spawned, so neither relay has a head start
         // and the result depends on the order in which the splice favours them.
         w.first.end_reading(gone("first gone"));
         w.second.end_reading(gone("second gone"));
       },
       nullptr,
       SpliceSide::First,
       "the first ('a') stream ended the splice: stream has been interrupted by the peer: first gone",
       {},
       {},
       {},
       {}},
      {"duration with two decimals",
       nullptr,
       [](World &w) {
         // Waiting for the line keeps the advance inside the measured run: 1234 ms is then
         // reported as 1.23 s.
         wait_for(w, "Start");
         w.clock.advance(1234ms);
         w.first.end_reading(gone("bye"));
       },
       SpliceSide::First,
       "the first ('a') stream ended the splice: stream has been interrupted by the peer: bye",
       {"End after 1.23 s: the first ('a') stream ended the splice: stream has been interrupted by the peer: bye"},
       {},
       {},
       {}},
      {"incomplete and lost messages are dropped",
       nullptr,
       [](World &w) {
         // Three messages go in and only the complete one comes out, hence relayed 1 and dropped
         // 2. The dropped ones do not stop the relay: "ok" follows one of them.
         w.first.push(message("i", wire::DeliveryStatus::Incomplete));
         w.first.push(message("ok"));
         w.first.push(message("l", wire::DeliveryStatus::Lost));
         w.first.end_reading(gone("bye"));
       },
       SpliceSide::First,
       "the first ('a') stream ended the splice: stream has been interrupted by the peer: bye",
       {"Ended. Final report: relayed 1 messages, dropped 2 messages"},
       {},
       {},
       {"ok"}},
  };
  return all;
}

// The parameter is an index into scenarios(), so body and test name look up the same row.
class SpliceScenarios : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpliceScenarios, Run) {
  const Scenario &s = scenarios()[GetParam()];
  SCOPED_TRACE(s.name);
  World w;
  if (s.before) s.before(w);
  auto h = spawn_splice(w.first, w.second, w.clock);
  if (s.during) s.during(w);
  // Blocks until the splice returns; only after that are the log and the written bodies final and
  // fit to compare.
  SpliceEnd end = h.join();
  EXPECT_EQ(end.side, s.side);
  EXPECT_EQ(end.text(), s.end_text);
  for (const auto &l : s.logged) EXPECT_EQ(w.logs.count(l), 1) << l;
  for (const auto &l : s.not_logged) EXPECT_FALSE(w.logs.has(l)) << l;
  EXPECT_EQ(w.first.written(), s.to_first);
  EXPECT_EQ(w.second.written(), s.to_second);
  // Every splice that returns has closed both streams exactly once, and the
  // log follows its fixed order.
  EXPECT_EQ(w.first.closes(), 1);
  EXPECT_EQ(w.second.closes(), 1);
  const int start = w.logs.index("Start"), closing = w.logs.index("Closing both streams");
  // Index 0 means that nothing may be logged ahead of "Start".
  EXPECT_EQ(start, 0);
  EXPECT_GT(closing, start);
}

INSTANTIATE_TEST_SUITE_P(Table, SpliceScenarios, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const auto &info) {
                           std::string n = scenarios()[info.param].name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "first peer leaves" becomes "first_peer_leaves". The cast
                           // in the loop is needed because std::isalnum is undefined for negative
                           // char values. Scenario names must stay distinct after the replacement.
                           for (auto &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// An unnamed stream leaves stream_name empty and the quoted name drops out of the text, while
// name_of still yields a placeholder.
TEST(Splice, EndTextWithoutNamesShowsTheSideAlone) {
  FakeStream a, b;
  FakeClock clock;
  Logs logs;
  auto h = spawn_splice(a, b, clock);
  b.end_reading(gone("x"));
  SpliceEnd end = h.join();
  EXPECT_EQ(end.stream_name, std::nullopt);
  EXPECT_EQ(end.text(), "the second stream ended the splice: stream has been interrupted by the peer: x");
  EXPECT_EQ(name_of(a), "<unnamed>");
  // into_error consumes the end, so this check has to come last.
  EXPECT_EQ(std::move(end).into_error().display(), "stream has been interrupted by the peer: x");
}

// The warning needs a source that supports unreliable delivery and a destination that does not.
// With {u, none} only the second stream is warned about; with {none, none} nothing is lost by
// relaying reliably, so there is no warning.
TEST(Splice, CapabilityWarningOnlyTowardsAStreamWithoutUnreliableSupport) {
  const transport::Capabilities u(transport::Capabilities::UNRELIABLE_SUPPORT), none;
  struct Row {
    transport::Capabilities first, second;
    int warnings_about_second, warnings_about_first;
  } rows[] = {{u, none, 1, 0}, {none, u, 0, 1}, {u, u, 0, 0}, {none, none, 0, 0}};
  for (const auto &r : rows) {
    World w;
    w.first.set_capabilities(r.first);
    w.second.set_capabilities(r.second);
    auto h = spawn_splice(w.first, w.second, w.clock);
    // One message in one direction is enough: the row {none, u} expects its warning about the
    // first stream although nothing is ever sent towards it.
    w.first.push(message("m"));
    ASSERT_TRUE(eventually([&] { return w.second.written().size() == 1; }));
    w.first.end_reading(gone("bye"));
    (void)h.join();
    EXPECT_EQ(w.logs.count("The second stream does not support unreliable delivery: relaying it reliably"),
              r.warnings_about_second);
    EXPECT_EQ(w.logs.count("The first stream does not support unreliable delivery: relaying it reliably"),
              r.warnings_about_first);
  }
}

TEST(Splice, FullDestinationHoldsOneMessageAndReadsNothingMore) {
  World w;
  // With room for a single write, this stream takes the second stream's place; the one inside
  // World stays unused.
  FakeStream narrow("b", 1);
  auto h = spawn_splice(w.first, narrow, w.clock);
  for (const char *b : {"1", "2", "3", "4"}) w.first.push(message(b));
  // "1" is written, "2" waits for room, "3" is held, "4" stays unread.
  ASSERT_TRUE(eventually([&] { return narrow.written().size() == 1 && w.first.unread() == 1; }));
  // The awaited state could be a passing one. The pause gives a relay that reads too far the time
  // to take "4", which the next check would notice.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.first.unread(), 1u);
  // Room for 10 more than covers the three messages still waiting, so all four must now arrive in
  // their original order.
  narrow.release(10);
  ASSERT_TRUE(eventually([&] { return narrow.written().size() == 4; }));
  EXPECT_EQ(narrow.written(), (std::vector<std::string>{"1", "2", "3", "4"}));
  w.first.end_reading(gone("bye"));
  (void)h.join();
}

TEST(Splice, FailedWriteCountsTheMessageAsRelayed) {
  World w;
  w.second.fail_writes(gone("refused"));
  auto h = spawn_splice(w.first, w.second, w.clock);
  w.first.push(message("m"));
  // Ending the second stream earlier could let the opposite relay finish the splice on "bye", and
  // the failed write would no longer be the cause.
  wait_for(w, "Draining the second stream");
  w.second.end_reading(gone("bye"));
  SpliceEnd end = h.join();
  EXPECT_EQ(end.side, SpliceSide::Second);
  // "m" was refused and still counts as relayed. The opposite relay carried nothing and reports 0,
  // so the line with 1 appears once.
  EXPECT_EQ(w.logs.count("Ended. Final report: relayed 1 messages, dropped 0 messages"), 1);
}

// Aborting skips the splice's own ending: no closing line, no duration and no close on either
// stream, which leaves closing to whoever owns them.
TEST(Splice, DroppingARunningSpliceClosesNothing) {
  World w;
  {
    auto h = spawn_splice(w.first, w.second, w.clock);
    w.first.push(message("m"));
    ASSERT_TRUE(eventually([&] { return w.second.written().size() == 1; }));
  }  // aborted, and waited for, here
  // Each relay reports even when aborted. The one from the first stream carried "m" and the other
  // nothing, so the two counts add up to 2.
  ASSERT_TRUE(eventually([&] { return w.logs.count("Ended. Final report: relayed 0 messages, dropped 0 messages") +
                                          w.logs.count("Ended. Final report: relayed 1 messages, dropped 0 messages") ==
                                      2; }));
  EXPECT_FALSE(w.logs.has("Closing both streams"));
  EXPECT_FALSE(w.logs.has_prefix("End after"));
  EXPECT_EQ(w.first.closes(), 0);
  EXPECT_EQ(w.second.closes(), 0);
}

// A network stream of the dynamic kind spliced with another stream: the same
// relay, through the borrowed view.
TEST(Splice, DynamicNetworkStreamTakesPartThroughItsView) {
  auto inner = std::make_unique<FakeStream>("net");
  // The raw pointer has to be taken before the move empties inner. It stays valid because dyn
  // keeps the stream alive until after the task is gone.
  FakeStream *net = inner.get();
  transport::DynNetworkStream dyn = transport::DynNetworkStream::websocket(std::move(inner));
  DynStreamRef view(dyn);
  FakeStream local("local");
  FakeClock clock;
  auto h = spawn_splice(local, view, clock);
  local.push(message("to net"));
  net->push(message("to local"));
  ASSERT_TRUE(eventually([&] { return net->written().size() == 1 && local.written().size() == 1; }));
  // The view was passed as the second stream, so this end must be reported for that side, with the
  // inner stream's name and its single close.
  net->end_reading(gone("net gone"));
  SpliceEnd end = h.join();
  EXPECT_EQ(end.side, SpliceSide::Second);
  EXPECT_EQ(end.stream_name, std::optional<std::string>("net"));
  EXPECT_EQ(net->closes(), 1);
}

TEST(Splice, IdsAreConsecutive) {
  const auto a = SpliceId::next_id().value;
  const auto b = SpliceId::next_id().value;
  // Only the difference is checked, since the starting value depends on ids taken earlier in the
  // process.
  EXPECT_EQ(b, a + 1);
}

// Seeded property: each direction's destination receives exactly the complete
// messages of its source, in order, as a prefix that is whole when the source
// ended first and that stops where a destination failed.
TEST(SpliceProperty, CompleteMessagesArriveInOrderUntilOneSideFails) {
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the output of mt19937 for a given seed, and pick uses a plain remainder
    // instead of a library distribution, so a failing seed draws the same steps on every platform.
    // pick(n) yields 0 to n - 1.
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Each stream starts with room for 1 to 4 writes, so the relays often stall until a release
    // step.
    FakeStream a("a", 1 + pick(4)), b("b", 1 + pick(4));
    FakeClock clock;
    auto h = spawn_splice(a, b, clock);
    std::vector<std::string> complete_from_a, complete_from_b;
    const int steps = 5 + pick(60);
    bool write_failed = false;
    for (int i = 0; i < steps; ++i) {
      // Of the ten values, 0 to 5 push a message, 6 to 8 release room, and 9 breaks a stream one
      // time in three, until one has been broken.
      const int what = pick(10);
      FakeStream &src = pick(2) ? a : b;
      auto &complete = &src == &a ? complete_from_a : complete_from_b;
      if (what < 6) {
        // Three draws in five give status 0; the others split evenly between 1 and 2.
        const auto status = static_cast<wire::DeliveryStatus>(pick(5) < 3 ? 0 : 1 + pick(2));
        // Side and step number make every body unique, such as "a7", so a repeated, swapped or
        // misdirected message shows up in the comparison.
        std::string body = (&src == &a ? "a" : "b") + std::to_string(i);
        if (status == wire::DeliveryStatus::Complete) complete.push_back(body);
        src.push(message(body, status));
      } else if (what < 9) {
        (pick(2) ? a : b).release(1 + pick(3));
      } else if (!write_failed && pick(3) == 0) {
        (pick(2) ? a : b).fail_writes(gone("write refused"));
        // At most one stream refuses writes per run, so the other can still receive what a drain
        // relays.
        write_failed = true;
      }
    }
    // At most 64 steps are run, so 1000 is more room than all the messages need and nothing stays
    // blocked for lack of it.
    a.release(1000);
    b.release(1000);
    // Let everything that can flow arrive, then end the first side.
    if (!write_failed) {
      ASSERT_TRUE(eventually([&] {
        // Comparing sizes is enough for waiting; the contents are checked after the join. Without
        // this wait, ending the first stream could cut off messages still on their way from the
        // second.
        return b.written().size() == complete_from_a.size() && a.written().size() == complete_from_b.size();
      }));
    }
    // With a failed write a drain may read either side: end both.
    a.end_reading(gone("end"));
    // The clock is never advanced here, so a drain cannot run out of time: if it reads the second
    // stream, only this end lets the join return.
    if (write_failed) b.end_reading(gone("end"));
    SpliceEnd end = h.join();
    auto prefix_of = [](const std::vector<std::string> &got, const std::vector<std::string> &sent) {
      // The size test must come first, because std::equal would otherwise read past the end of
      // sent. An empty result counts as a prefix.
      return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
    };
    // Messages may be missing after a failure, but only from the tail: from "a0", "a3", "a5" the
    // second stream may hold "a0", "a3" but not "a0", "a5".
    EXPECT_TRUE(prefix_of(b.written(), complete_from_a));
    EXPECT_TRUE(prefix_of(a.written(), complete_from_b));
    if (!write_failed) {
      EXPECT_EQ(b.written(), complete_from_a);
      EXPECT_EQ(a.written(), complete_from_b);
      // Only the first stream was ended in this case, so the side is certain; after a refused
      // write it depends on the seed and is not checked.
      EXPECT_EQ(end.side, SpliceSide::First);
    }
  }
}

}  // namespace
