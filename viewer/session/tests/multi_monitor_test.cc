/*
 * Drives the multi-monitor mode against a fake window layer and checks what it asks for and in
 * what order. The path is the same in most tests: enterMultiMonitor, then a layout handed in as
 * the server's answer, then a look at the mode's request and the calls recorded by the host.
 * RecordingHost both supplies the facts the mode reads and stores what the mode does. It does not
 * react like a server: a request leaves its server layout as it was, so each test decides the
 * answer. Work posted to the queue waits until run_posted.
 */
#include "session/model/multi_monitor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zul::viewer::session {
namespace {

Screen screen(double x, double y, double w, double h, std::string connector) {
  auto s = std::make_shared<ScreenDescription>();
  s->x = x, s->y = y, s->width = w, s->height = h;
  // The connector tells the screens apart in the tests, and it also appears in the recorded
  // move_window calls.
  s->connector = std::move(connector);
  s->name = s->connector;
  return s;
}

std::shared_ptr<ZulCocoaDisplayLayout> layout(std::vector<std::array<std::uint32_t, 4>> heads) {
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> list;
  for (const auto &h : heads) {
    auto head = std::make_shared<ZulCocoaDisplayHead>();
    // Each entry is x, y, width and height, in that order.
    head->x = h[0], head->y = h[1], head->width = h[2], head->height = h[3];
    list.push_back(head);
  }
  return std::make_shared<ZulCocoaDisplayLayout>(list);
}

// Records what the mode asks of the window layer.
class RecordingHost final : public MultiMonitorHost {
 public:
  std::vector<Screen> screen_list;
  // The screen the window is on; a recorded move changes it, so the mode sees the new screen when
  // it asks again.
  Screen window_on;
  // Facts a test may flip before it starts the mode. The defaults describe a session in which
  // everything is possible, with high density off.
  bool window = true, client = true, resize = true, high_density = false, full_screen = false, map_ok = true;
  std::shared_ptr<ZulCocoaDisplayLayout> server;
  std::vector<std::string> calls;
  // Copies of the requested layouts, so a test can compare an earlier request with a later one.
  std::vector<ZulCocoaDisplayLayout> requested;
  std::vector<std::vector<HeadPlacement>> mapped;
  std::vector<std::string> failures;
  // Holds the mode's callback while the picker is open; a test answers by calling it with
  // monitors, or with nullopt to cancel.
  std::function<void(std::optional<std::vector<Monitor>>)> picker;
  std::deque<std::function<void()>> posted;
  bool multi = false, watching = false;

  std::vector<Screen> screens() override { return screen_list; }
  bool has_window() override { return window; }
  Screen window_screen() override { return window_on; }
  bool has_client() override { return client; }
  std::shared_ptr<ZulCocoaDisplayLayout> display_layout() override { return server; }
  std::shared_ptr<ZulCocoaDisplayCaps> display_caps() override { return nullptr; }
  bool supports_resize() override { return resize; }
  bool high_pixel_density() override { return high_density; }
  void request_layout(const ZulCocoaDisplayLayout &l) override {
    requested.push_back(l);
    // The entry in calls places the request in order among the other actions, which the separate
    // list of layouts cannot show.
    calls.push_back("request_layout");
  }
  void clear_display_views() override { calls.push_back("clear_views"); }
  void rebuild_display_views() override { calls.push_back("rebuild_views"); }
  void schedule_layout_if_auto() override { calls.push_back("schedule_if_auto"); }
  void update_resolutions(ZulCocoaSize, std::size_t heads) override {
    // The head count becomes part of the text, so a search has to name it, as in
    // "update_resolutions 2".
    calls.push_back("update_resolutions " + std::to_string(heads));
  }
  void move_window_to(const Screen &s) override {
    calls.push_back("move_window " + s->connector);
    window_on = s;
  }
  bool window_is_full_screen() override { return full_screen; }
  void enter_full_screen() override {
    calls.push_back("enter_full_screen");
    full_screen = true;
  }
  void exit_full_screen() override {
    calls.push_back("exit_full_screen");
    full_screen = false;
  }
  void with_accessibility_check(std::function<void()> action) override {
    calls.push_back("accessibility_check");
    // The check passes at once, so what depends on it runs within the same call.
    action();
  }
  bool map_heads(const std::vector<HeadPlacement> &p, int &code) override {
    mapped.push_back(p);
    calls.push_back("map_heads");
    code = map_ok ? 0 : 5;
    // A refused mapping is still recorded above, so a test can tell a failed attempt from none.
    return map_ok;
  }
  void close_head_windows() override { calls.push_back("close_windows"); }
  void show_full_screen_failure(const std::string &reason) override { failures.push_back(reason); }
  void set_is_multi_monitor(bool v) override { multi = v; }
  void show_monitor_picker(std::function<void(std::optional<std::vector<Monitor>>)> c) override {
    picker = std::move(c);
    calls.push_back("show_picker");
  }
  void clear_sheet() override { calls.push_back("clear_sheet"); }
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  void watch_screens(bool on) override { watching = on; }
  void run_posted() {
    while (!posted.empty()) {
      // The work is moved out and removed from the queue before it runs, so it may post more; the
      // loop goes on until that has run too.
      auto w = std::move(posted.front());
      posted.pop_front();
      w();
    }
  }
  // Compares the whole entry, arguments included: "move_window B" is found, "move_window" alone is
  // not.
  bool called(const std::string &what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }
};

TEST(MatchLayoutsTest, WishedHeadsMayBeUpToSevenPixelsWiderOrTaller) {
  struct Case {
    const char *what;
    std::uint32_t w, h;
    bool match;
  } cases[] = {
      {"same size", 1920, 1080, true},
      {"6 wider, 7 taller", 1926, 1087, true},
      {"7 wider and taller", 1927, 1087, true},
      {"8 wider", 1928, 1080, false},
      {"8 taller", 1920, 1088, false},
      {"1 narrower", 1919, 1080, false},
      {"1 lower", 1920, 1079, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_layouts(*layout({{0, 0, 1920, 1080}}), *layout({{0, 0, c.w, c.h}})).has_value(), c.match);
  }
}

TEST(MatchLayoutsTest, PairsInOrderAndNeedsSameOriginAndCount) {
  // Equal heads at the same place pair first with first.
  EXPECT_EQ(match_layouts(*layout({{0, 0, 100, 100}, {0, 0, 100, 100}}), *layout({{0, 0, 100, 100}, {0, 0, 100, 100}})),
            (std::vector<std::size_t>{0, 1}));
  // The server's order decides which wished head each one takes.
  EXPECT_EQ(match_layouts(*layout({{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}),
                          *layout({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}})),
            (std::vector<std::size_t>{1, 0}));
  // The origin has no tolerance, so one pixel off refuses the match. The number of heads must
  // agree too.
  EXPECT_FALSE(match_layouts(*layout({{1, 0, 100, 100}}), *layout({{0, 0, 100, 100}})));
  EXPECT_FALSE(match_layouts(*layout({{0, 0, 100, 100}}), *layout({{0, 0, 100, 100}, {100, 0, 100, 100}})));
  // Two empty layouts match with an empty pairing, which is different from no match.
  EXPECT_EQ(match_layouts(*layout({}), *layout({})), std::vector<std::size_t>{});
}

class MultiMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.screen_list = {screen(0, 0, 1920, 1080, "A"), screen(1920, 0, 1920, 1080, "B")};
    host.window_on = host.screen_list[0];
    // One small head that matches neither screen, so entering the mode leaves a request pending
    // unless a test sets another layout.
    host.server = layout({{0, 0, 1024, 768}});
  }
  // The host is declared before the mode: it must exist when create takes it, and as members go in
  // reverse order the mode's pointer is released first. create runs before SetUp has filled in the
  // screens.
  RecordingHost host;
  std::shared_ptr<MultiMonitor> mode = MultiMonitor::create(host);
};

TEST_F(MultiMonitorTest, RequestsThenActivatesWhenTheServerAnswersWithTheLayout) {
  mode->enterMultiMonitor(true);
  ASSERT_TRUE(mode->request());
  // The request is kept while the server's answer is awaited; the mode counts as active only once
  // a matching layout has come.
  EXPECT_FALSE(mode->isActive());
  ASSERT_EQ(host.requested.size(), 1u);
  EXPECT_EQ(host.requested[0].heads().size(), 2u);
  EXPECT_TRUE(host.watching);
  EXPECT_EQ(mode->lastFrames().size(), 2u);

  // A second request while one is pending changes nothing.
  mode->applyMultiMonitor(Monitor::all({host.screen_list[1]}));
  EXPECT_EQ(host.requested.size(), 1u);

  // The answer has the two heads that were asked for, so the mode maps them, reports two heads and
  // goes full screen.
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  mode->handleMultiMonitorLayoutChange(*host.server);
  EXPECT_TRUE(mode->isActive());
  EXPECT_TRUE(host.multi);
  ASSERT_EQ(host.mapped.size(), 1u);
  ASSERT_EQ(host.mapped[0].size(), 2u);
  // The window is on A, so A's head becomes the primary one.
  EXPECT_TRUE(host.mapped[0][0].primary);
  EXPECT_EQ(host.mapped[0][0].screen->connector, "A");
  EXPECT_FALSE(host.mapped[0][1].primary);
  EXPECT_TRUE(host.called("update_resolutions 2"));
  EXPECT_TRUE(host.full_screen);

  // The session ends: windows close, the flag clears.
  mode->resetMultiMonitorState();
  EXPECT_FALSE(mode->request());
  EXPECT_FALSE(host.multi);
  EXPECT_FALSE(host.watching);
  EXPECT_TRUE(host.called("close_windows"));
}

TEST_F(MultiMonitorTest, AMatchingServerLayoutActivatesAtOnceAndStillRequests) {
  // The server already has the wished layout, so nothing has to be waited for.
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  mode->enterMultiMonitor(true);
  EXPECT_TRUE(mode->isActive());
  EXPECT_EQ(host.requested.size(), 1u);
  const auto map_at = std::find(host.calls.begin(), host.calls.end(), "map_heads");
  const auto request_at = std::find(host.calls.begin(), host.calls.end(), "request_layout");
  // The windows are mapped before the request goes out. Had no request been recorded, its iterator
  // would be the end and pass here; the count of requests above rules that out.
  EXPECT_LT(map_at, request_at);
}

TEST_F(MultiMonitorTest, FailuresTable) {
  struct Case {
    const char *what;
    std::function<void(RecordingHost &)> arrange;
    std::string reason;
    // Whether the mode should still hold its request after the failure.
    bool request_kept;
  } cases[] = {
      {"no resizing", [](RecordingHost &h) { h.resize = false; }, "Client resize is disabled by the server", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own host, as arrange changes it and the failures add up; the host
    // outlives the mode made from it below.
    RecordingHost h;
    h.screen_list = host.screen_list;
    h.server = host.server;
    c.arrange(h);
    auto m = MultiMonitor::create(h);
    m->enterMultiMonitor(true);
    ASSERT_EQ(h.failures.size(), 1u);
    EXPECT_EQ(h.failures[0], c.reason);
    EXPECT_EQ(m->request().has_value(), c.request_kept);
    EXPECT_FALSE(h.watching);
    // The frames noted on entry stay even though the request was refused.
    EXPECT_EQ(m->lastFrames().size(), 2u);  // kept
  }
}

TEST_F(MultiMonitorTest, MismatchingAnswerEndsWithTheServerMessage) {
  mode->enterMultiMonitor(true);
  // Set by hand, since the mode has not gone full screen yet while the answer is pending; this way
  // the test sees that the failure leaves full screen.
  host.full_screen = true;
  // Two heads were requested and one wide head comes back, so the counts differ. As this is the
  // answer to the request, the user is told why the mode ended.
  mode->handleLayoutAnswer(*layout({{0, 0, 3840, 1080}}));
  EXPECT_FALSE(mode->request());
  ASSERT_EQ(host.failures.size(), 1u);
  EXPECT_EQ(host.failures[0], "The server doesn't support this mode");
  EXPECT_FALSE(host.full_screen);
  EXPECT_TRUE(host.called("rebuild_views"));
}

TEST_F(MultiMonitorTest, MappingFailureLeavesTheMode) {
  host.map_ok = false;
  mode->enterMultiMonitor(true);
  // The layout matches, so the mode gets as far as mapping the heads, which the host refuses.
  mode->handleMultiMonitorLayoutChange(*layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  EXPECT_FALSE(mode->request());
  EXPECT_FALSE(host.multi);
  // The mode adds no message of its own here: it just drops the request and the flag.
  EXPECT_TRUE(host.failures.empty());
}

TEST_F(MultiMonitorTest, HotPlugEndsTheModeButUnchangedFramesDoNothing) {
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  mode->enterMultiMonitor(true);
  ASSERT_TRUE(mode->isActive());
  // Same frames (new objects): nothing.
  host.screen_list = {screen(0, 0, 1920, 1080, "A"), screen(1920, 0, 1920, 1080, "B")};
  // The screens are compared by their frames, not by object, so a notification without a real
  // change keeps the mode running.
  mode->screens_changed();
  EXPECT_TRUE(mode->isActive());
  // A third screen is plugged in: the layout of all monitors differs.
  host.screen_list.push_back(screen(3840, 0, 1280, 1024, "C"));
  mode->screens_changed();
  EXPECT_FALSE(mode->request());
  // The new frames are noted even though the mode ended, so the next comparison starts from three
  // screens.
  EXPECT_EQ(mode->lastFrames().size(), 3u);
}

TEST_F(MultiMonitorTest, ActiveLayoutChangeThatNoLongerMatchesExits) {
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  mode->enterMultiMonitor(true);
  ASSERT_TRUE(mode->isActive());
  // One head is left of the two that were mapped.
  mode->handleMultiMonitorLayoutChange(*layout({{0, 0, 1920, 1080}}));
  EXPECT_FALSE(mode->request());
  // Unlike a wrong answer to a request, a later change by the server ends the mode without a
  // message.
  EXPECT_TRUE(host.failures.empty());
}

TEST_F(MultiMonitorTest, PickerOneMonitorIsOrdinaryFullScreenOnIt) {
  // With false the mode opens the picker instead of taking all monitors, and nothing else happens
  // until the picker answers.
  mode->enterMultiMonitor(false);
  ASSERT_TRUE(host.picker);
  host.picker(std::vector<Monitor>{Monitor::all({host.screen_list[1]})});
  EXPECT_TRUE(host.called("clear_sheet"));
  // The window has to be on the chosen screen before it goes full screen; that second step is
  // posted, so the move comes first.
  EXPECT_TRUE(host.called("move_window B"));
  EXPECT_FALSE(host.full_screen);  // one turn of the queue later
  host.run_posted();
  EXPECT_TRUE(host.full_screen);
  EXPECT_FALSE(mode->request());
  // A single monitor needs no special layout, so the server is asked for nothing.
  EXPECT_TRUE(host.requested.empty());
}

TEST_F(MultiMonitorTest, PickerCancelChangesNothingAndSeveralApply) {
  mode->enterMultiMonitor(false);
  // Cancelling closes the sheet and leaves no request, so the picker can be opened again right
  // after.
  host.picker(std::nullopt);
  EXPECT_TRUE(host.called("clear_sheet"));
  EXPECT_FALSE(mode->request());
  mode->enterMultiMonitor(false);
  host.picker(Monitor::all(host.screen_list));
  EXPECT_TRUE(mode->request());
  EXPECT_EQ(host.requested.size(), 1u);
}

TEST_F(MultiMonitorTest, ThreeInARowWithTheMiddlePrimary) {
  host.screen_list = {screen(0, 0, 1920, 1080, "L"), screen(1920, 0, 1920, 1080, "M"), screen(3840, 0, 1920, 1080, "R")};
  // The window starts on the middle screen, which must make the second head primary, although the
  // first comes first in the list.
  host.window_on = host.screen_list[1];
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {3840, 0, 1920, 1080}});
  mode->enterMultiMonitor(true);
  ASSERT_TRUE(mode->isActive());
  const auto &p = host.mapped.at(0);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_FALSE(p[0].primary);
  EXPECT_TRUE(p[1].primary);
  EXPECT_EQ(p[1].screen->connector, "M");
  EXPECT_FALSE(p[2].primary);
  EXPECT_FALSE(host.called("move_window M"));  // already there
}

TEST_F(MultiMonitorTest, RestoreRebuildsTheRequestedLayoutOrGivesNone) {
  host.server = layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  mode->enterMultiMonitor(true);
  // A copy, because leaving the mode drops the request that the pointer leads to.
  const LayoutRequest kept = *mode->request();
  mode->exitMultiMonitor();  // as hiding does
  // The monitors are built anew from the screens there are now, and the resulting layout has to
  // match the server's, which still has both heads.
  auto back = mode->restoreMultiMonitor(kept);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  // Restoring twice gives the same layout (the request kept the monitors as picked).
  mode->applyMultiMonitor(*back);
  // One request came from entering the mode, the other from applying the restored monitors; the
  // loop below compares them head by head.
  ASSERT_EQ(host.requested.size(), 2u);
  EXPECT_EQ(host.requested[0].heads().size(), host.requested[1].heads().size());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(host.requested[0].heads()[i]->x, host.requested[1].heads()[i]->x);
    EXPECT_EQ(host.requested[0].heads()[i]->width, host.requested[1].heads()[i]->width);
  }
  mode->resetMultiMonitorState();
  // One screen went away: the rebuilt layout no longer matches the server's.
  host.screen_list.pop_back();
  EXPECT_FALSE(mode->restoreMultiMonitor(kept));
  host.client = false;
  EXPECT_FALSE(mode->restoreMultiMonitor(kept));
}

TEST_F(MultiMonitorTest, HighPixelDensityRequestsAreRefusedWhenNotConvertible) {
  // Two dense screens of different scales cannot be converted together.
  host.high_density = true;
  // The descriptions are copied before the scale is changed, so the screens made in SetUp stay as
  // they were.
  auto a = std::make_shared<ScreenDescription>(*host.screen_list[0]);
  auto b = std::make_shared<ScreenDescription>(*host.screen_list[1]);
  a->scale = 2, b->scale = 3;
  host.screen_list = {a, b};
  // The window must stand on one of the new objects, since the old ones are no longer in the list.
  host.window_on = a;
  mode->enterMultiMonitor(true);
  ASSERT_EQ(host.failures.size(), 1u);
  EXPECT_EQ(host.failures[0], "High pixel density doesn't support this mode");
  EXPECT_FALSE(mode->request());
  // The refusal comes before anything is sent, so the server never sees a layout in mixed scales.
  EXPECT_TRUE(host.requested.empty());
}

}  // namespace
}  // namespace zul::viewer::session
