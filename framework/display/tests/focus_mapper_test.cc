// The focus tracker (merging, logging, the coalescing change stream) and the
// display mapper (validation before change, keeping, unmapping and mapping
// views, capture protection and scaling).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zul/display/display_mapper.hpp>
#include <wuk/runtime/runtime.h>
#include <zul/display/focus_tracker.hpp>

#include "support.h"

using zul::display::DisplayLayout;
using zul::display::DisplayMapper;
using zul::display::DisplayMapping;
using zul::display::FocusChangeStream;
using zul::display::FocusTracker;
using zul::display::make_head;
using zul::display::test::LogCapture;
using zul::display::test::messages_of;
using zul::display::test::records_of;

namespace {

// ---- focus tracker -------------------------------------------------------------

struct CountingWake : wuk::rt::WakeTarget {
  // Atomic because a waker may be called from another thread than the one that polls.
  std::atomic<int> wakes{0};
  void wake() noexcept override { ++wakes; }
};

// Polls once: the value, "end", or "pending".
std::string poll(FocusChangeStream &stream, const wuk::rt::Waker &waker = {}) {
  wuk::rt::Context cx(waker);
  auto p = stream.poll_next(cx);
  if (p.is_pending()) return "pending";
  // The taken value is itself optional: empty means that the stream has ended, which is different
  // from pending, where a value may still come.
  const auto v = p.take();
  return v ? (*v ? "true" : "false") : "end";
}

// Focus is held as long as at least one reporter has it. After A and B gain it and A loses it, B
// still holds it, so the three reports give one "true" and one log line. B's loss then gives the
// "false".
TEST(FocusTracker, MergesReportersAndLogsChanges) {
  LogCapture log;
  FocusTracker tracker;
  auto stream = tracker.events();
  tracker.set_focus(0xA, true);
  tracker.set_focus(0xB, true);
  tracker.set_focus(0xA, false);
  EXPECT_EQ(poll(stream), "true");
  EXPECT_EQ(poll(stream), "pending");
  EXPECT_EQ(messages_of(log, "ZUL:focus-tracker"), std::vector<std::string>{"Acquired keyboard focus"});
  tracker.set_focus(0xB, false);
  EXPECT_EQ(poll(stream), "false");
  EXPECT_EQ(messages_of(log, "ZUL:focus-tracker"),
            (std::vector<std::string>{"Acquired keyboard focus", "Lost keyboard focus"}));
  EXPECT_EQ(records_of(log, "ZUL:focus-tracker")[0].level, zul::log::Level::Info);
}

// A loss from a reporter that never gained focus leaves the merged state unfocused, so there is
// neither an event nor a log line.
TEST(FocusTracker, LossWithoutGainIsNothing) {
  LogCapture log;
  FocusTracker tracker;
  auto stream = tracker.events();
  tracker.set_focus(0xA, false);
  EXPECT_FALSE(tracker.focused());
  EXPECT_EQ(poll(stream), "pending");
  EXPECT_TRUE(messages_of(log, "ZUL:focus-tracker").empty());
}

// A stream measures changes from "unfocused", whatever the state is when it is made. One made
// without focus has nothing to say, and one made while focused delivers true at once.
TEST(FocusTracker, SubscribersStartFromTheCurrentState) {
  FocusTracker tracker;
  auto unfocused = tracker.events();
  EXPECT_EQ(poll(unfocused), "pending");
  tracker.set_focus(1, true);
  auto focused = tracker.events();  // replaces the first
  EXPECT_EQ(poll(focused), "true");
  // The first stream delivers what it had queued, then ends.
  EXPECT_EQ(poll(unfocused), "true");
  EXPECT_EQ(poll(unfocused), "end");
  EXPECT_EQ(poll(unfocused), "end");
  tracker.set_focus(1, false);
  EXPECT_EQ(poll(focused), "false");
}

// A poll reads everything queued and compares the final state with the last one delivered. After
// "true", the reports false and true end where they began and give nothing, while the last three
// end in false and are delivered as one change.
TEST(FocusTracker, BurstsCollapseIntoTheirFinalState) {
  FocusTracker tracker;
  auto stream = tracker.events();
  tracker.set_focus(1, true);
  tracker.set_focus(1, false);
  tracker.set_focus(1, true);
  EXPECT_EQ(poll(stream), "true");
  tracker.set_focus(1, false);
  tracker.set_focus(1, true);
  EXPECT_EQ(poll(stream), "pending");  // last delivered was already true
  tracker.set_focus(1, false);
  tracker.set_focus(2, true);
  tracker.set_focus(2, false);
  EXPECT_EQ(poll(stream), "false");
}

TEST(FocusTracker, WakesTheWaitingSubscriberAndEndsWithTheTracker) {
  auto target = std::make_shared<CountingWake>();
  const wuk::rt::Waker waker(target);
  // Optional because the stream is made from a tracker in the inner scope but has to outlive it,
  // to show what a stream does once its tracker is gone.
  std::optional<FocusChangeStream> stream;
  {
    FocusTracker tracker;
    stream.emplace(tracker.events());
    EXPECT_EQ(poll(*stream, waker), "pending");
    tracker.set_focus(7, true);
    // The pending poll above left its waker with the stream, and the focus report must call it. At
    // least one wake is asked for, not an exact number.
    EXPECT_GE(target->wakes.load(), 1);
    tracker.set_focus(7, false);
  }  // the last reference: the channel closes after what it holds
  // True then false collapse into false, the value the stream started from:
  // nothing to deliver, and the closed channel ends the stream.
  EXPECT_EQ(poll(*stream, waker), "end");
}

TEST(FocusTracker, StreamConsumedOnAnotherThread) {
  FocusTracker tracker;
  auto stream = tracker.events();
  std::optional<bool> received;
  // The consumer writes the result and the test reads it after join, so it needs no lock. The
  // pause only makes it likely that the consumer is already waiting: a focus report that came
  // first would stay queued and be received all the same.
  std::thread consumer([&] { received = wuk::rt::runtime().block_on(stream.next()); });
  // The consumer waits until the main thread reports focus.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tracker.set_focus(1, true);
  consumer.join();
  EXPECT_EQ(received, true);
}

TEST(FocusTracker, CInterface) {
  LogCapture log;
  FocusTracker tracker;
  auto stream = tracker.events();
  // The C handle is a further reference to the same tracker, so changes made through it show in
  // tracker.focused() and in the C++ stream. The unref below balances it.
  ZulFocusTracker *c = zul_focus_tracker_ref(tracker.c_ptr());
  // Only the addresses matter: each one identifies a reporter, and the integers are never read.
  int view_a = 0, view_b = 0;
  zul_focus_tracker_set_focus(c, &view_a, TRUE);
  zul_focus_tracker_set_focus(c, &view_b, TRUE);
  zul_focus_tracker_set_focus(c, &view_a, FALSE);
  EXPECT_TRUE(tracker.focused());
  zul_focus_tracker_set_focus(c, &view_b, FALSE);
  EXPECT_FALSE(tracker.focused());
  EXPECT_EQ(poll(stream), "pending");  // true then false: nothing new since the start
  // Copying the boxed type yields the same pointer, so a copy shares the tracker's state instead
  // of duplicating it. g_boxed_free gives that copy back.
  auto *boxed = static_cast<ZulFocusTracker *>(g_boxed_copy(zul_focus_tracker_get_type(), c));
  EXPECT_EQ(boxed, c);
  g_boxed_free(zul_focus_tracker_get_type(), boxed);
  zul_focus_tracker_unref(c);
  EXPECT_STREQ(g_type_name(zul_focus_tracker_get_type()), "ZulFocusTracker");
  EXPECT_EQ(messages_of(log, "ZUL:focus-tracker").size(), 2u);
}

TEST(FocusTrackerDeathTest, NullTrackerStops) {
  EXPECT_DEATH(zul_focus_tracker_set_focus(nullptr, nullptr, TRUE), "assertion failed: !tracker.is_null\\(\\)");
}

// ---- display mapper -------------------------------------------------------------

// A display view of the fake view owner: handles with equal `platform` denote
// the same platform view.
struct FakeView {
  int platform;
  // The 1 stands for the test's own reference, so 2 means that the mapper holds one and 1 that it
  // has let go. Nothing is freed at zero, as this is just a counter.
  int refs = 1;
};

// The mapper gets a FakeView under another pointer type. This works as long as the handle is read
// through fake(), as FakeOps does, and never as a real ZulDisplayView.
ZulDisplayView *as_view(FakeView &v) { return reinterpret_cast<ZulDisplayView *>(&v); }
FakeView &fake(ZulDisplayView *v) { return *reinterpret_cast<FakeView *>(v); }

// Writes each mapping operation down as text, so a test can check the calls and their order in one
// comparison. "v" is followed by a view's platform number and "m" by a mappable view's number,
// counted from 1 in order of creation. Reference counting, comparing and hashing are not written
// down.
class FakeOps : public zul::display::ViewOperations {
 public:
  std::vector<std::string> calls;
  // Holds plain pointers without references, so it does not keep a mappable view alive, and
  // entries stay after their object is gone.
  std::map<GObject *, int> mappable_ids;
  GObject *last_input = nullptr, *last_render_system = nullptr;
  ZulFocusTracker *last_tracker = nullptr;

  ZulDisplayView *view_ref(ZulDisplayView *view) override {
    ++fake(view).refs;
    return view;
  }
  void view_unref(ZulDisplayView *view) override { --fake(view).refs; }
  bool view_equal(ZulDisplayView *a, ZulDisplayView *b) override { return fake(a).platform == fake(b).platform; }
  // Must agree with view_equal: both use the platform number, so two handles of one platform view
  // compare equal and hash alike.
  std::uint32_t view_hash(ZulDisplayView *view) override { return static_cast<std::uint32_t>(fake(view).platform); }
  void view_map(ZulDisplayView *view, GObject *mappable) override {
    calls.push_back(fmt::format("view_map v{} m{}", fake(view).platform, mappable_ids[mappable]));
  }
  void view_unmap(ZulDisplayView *view) override { calls.push_back(fmt::format("view_unmap v{}", fake(view).platform)); }
  GObject *mappable_view_new(GObject *input, GObject *render_system, ZulFocusTracker *tracker) override {
    // The new object's one reference goes to the caller. The fake keeps none, which lets a later
    // test see the object finalized when the mapper drops it.
    GObject *m = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    mappable_ids[m] = ++created;
    last_input = input;
    last_render_system = render_system;
    last_tracker = tracker;
    calls.push_back(fmt::format("new m{}", created));
    return m;
  }
  void mappable_view_map(GObject *m, const ZulRect &r, bool scaling) override {
    calls.push_back(fmt::format("map m{} {},{} {}x{}{}", mappable_ids[m], r.x, r.y, r.width, r.height,
                                scaling ? " scaled" : ""));
  }
  void mappable_view_unmap(GObject *m) override { calls.push_back(fmt::format("unmap m{}", mappable_ids[m])); }
  void mappable_view_set_scaling(GObject *m, bool s) override {
    calls.push_back(fmt::format("scaling m{} {}", mappable_ids[m], s));
  }
  void mappable_view_set_capture_protection(GObject *m, bool p) override {
    calls.push_back(fmt::format("protect m{} {}", mappable_ids[m], p));
  }
  // Empties the record as it returns it, so each expectation covers just the calls since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(calls, {}); }

 private:
  int created = 0;
};

class Mapper : public testing::Test {
 protected:
  Mapper()
      : ops(std::make_shared<FakeOps>()),
        cell(std::make_shared<zul::display::RenderSystemCell>()),
        input(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))),
        render_system(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))),
        mapper(std::make_unique<DisplayMapper>(ops, cell, input)) {
    // Filled after the mapper is built: the mapper shares the cell and finds the render system
    // there when it maps.
    cell->set(render_system);
  }
  ~Mapper() override {
    // The mapper goes first because it still unrefs its views. The FakeView members are declared
    // after it and would otherwise be destroyed before it.
    mapper.reset();
    g_object_unref(render_system);
    g_object_unref(input);
  }

  // The shift moves head 0 alone and so changes the geometry. The prefix and the dpi change the
  // description while the rectangles stay as they are; a dpi of 0 means none is given.
  static DisplayLayout two_heads(std::uint32_t shift = 0, const char *prefix = "h", std::uint32_t dpi = 0) {
    return DisplayLayout({make_head(std::string(prefix) + "0", {shift, 0, 1920, 1080}, true, dpi ? std::optional(dpi) : std::nullopt),
                          make_head(std::string(prefix) + "1", {1920, 0, 1280, 1024}, false, {})});
  }
  bool map(std::vector<DisplayMapping> list, std::string *error_text = nullptr) {
    const auto mapped = mapper->map(list);
    if (mapped.is_err() && error_text) *error_text = mapped.error();
    return mapped.is_ok();
  }
  std::string view_text(FakeView &v) { return zul::display::display_view_debug_text(as_view(v)); }

  // The order of these members matters: they are initialized as declared, and the mapper's
  // construction uses ops, cell and input.
  std::shared_ptr<FakeOps> ops;
  std::shared_ptr<zul::display::RenderSystemCell> cell;
  GObject *input, *render_system;
  std::unique_ptr<DisplayMapper> mapper;
  // a and a_again are different handles with the same platform number, so the mapper has to treat
  // them as one view.
  FakeView a{1}, b{2}, a_again{1}, c{3};
};

// An empty list needs neither a layout nor a render system, since there is nothing to map. The
// next test shows that a list with entries fails without them.
TEST_F(Mapper, EmptyListClearsEvenWithoutLayout) {
  LogCapture log;
  DisplayMapper bare(ops, std::make_shared<zul::display::RenderSystemCell>(), nullptr);
  EXPECT_TRUE(bare.map({}).is_ok());
  EXPECT_EQ(messages_of(log, "ZUL:mapper"),
            (std::vector<std::string>{"Mapping, mode=1:1", "Removing capture protection to 0 toplevel windows",
                                      "Cleared mappings"}));
}

TEST_F(Mapper, MissingLayoutOrRenderSystem) {
  std::string error;
  EXPECT_FALSE(map({{as_view(a), 0}}, &error));
  EXPECT_EQ(error, "No display layout available");
  // The other half of the check: this mapper has a layout, but its cell was never filled.
  DisplayMapper no_render(ops, std::make_shared<zul::display::RenderSystemCell>(), input);
  no_render.set_display_layout(two_heads());
  const DisplayMapping one{as_view(a), 0};
  const auto mapped = no_render.map({&one, 1});
  ASSERT_TRUE(mapped.is_err());
  EXPECT_EQ(mapped.error(), "No render system available");
}

TEST_F(Mapper, MapsEachViewToItsHead) {
  LogCapture log;
  mapper->set_display_layout(two_heads());
  ops->take();
  ASSERT_TRUE(map({{as_view(a), 1}, {as_view(b), 0}}));
  // The calls follow the head index and not the list: head 0 with view 2 comes first, although the
  // list names view 1 first. Protection is applied after both heads are mapped.
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"new m1", "map m1 0,0 1920x1080", "view_map v2 m1", "new m2",
                                                   "map m2 1920,0 1280x1024", "view_map v1 m2", "protect m1 false",
                                                   "protect m2 false"}));
  EXPECT_EQ(ops->last_input, input);
  EXPECT_EQ(ops->last_render_system, render_system);
  EXPECT_EQ(ops->last_tracker, mapper->focus_tracker().c_ptr());
  EXPECT_EQ(a.refs, 2);  // the slot's reference
  const auto views = mapper->display_views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], as_view(b));  // slot order
  // display_views hands out a reference with each view, which the caller has to give back.
  for (auto *v : views) ops->view_unref(v);
  const auto lines = messages_of(log, "ZUL:mapper");
  EXPECT_EQ(lines.back(), "Mapped");
  EXPECT_EQ(lines[lines.size() - 2], "Removing capture protection to 2 toplevel windows");
  const auto start = std::find(lines.begin(), lines.end(), "Mapping, mode=1:1");
  ASSERT_NE(start, lines.end());
  EXPECT_EQ(start[1], "Mapping " + view_text(b) + " as its head index differs from the current one");
}

TEST_F(Mapper, ValidationFailsBeforeAnyChange) {
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}}));
  ops->take();
  std::string error;
  // The first entry is valid by itself, so a mapper that applied entries while checking them would
  // leave calls behind. Head 2 is out of range because two heads allow 0 and 1.
  EXPECT_FALSE(map({{as_view(b), 1}, {as_view(c), 2}}, &error));
  EXPECT_EQ(error, "Mapping DisplayMapping { view: " + view_text(c) +
                       ", head_index: 2 } specifies an head that is out of range of the current layout");
  EXPECT_FALSE(map({{as_view(b), 0}, {as_view(c), 0}}, &error));
  EXPECT_EQ(error, view_text(c) + " is referencing more than one head");
  EXPECT_FALSE(map({{as_view(b), 0}, {as_view(b), 1}}, &error));
  EXPECT_EQ(error, view_text(b) + " is referenced by more than one mapping");
  // Another handle of the same platform view counts as the same view.
  EXPECT_FALSE(map({{as_view(a), 1}, {as_view(a_again), 0}}, &error));
  EXPECT_EQ(error, view_text(a_again) + " is referenced by more than one mapping");
  EXPECT_TRUE(ops->take().empty());  // nothing touched
  EXPECT_EQ(a.refs, 2);
}

TEST_F(Mapper, RepeatedIdenticalMappingIsOneSlot) {
  mapper->set_display_layout(two_heads());
  // Naming a view twice is accepted here because both entries ask for the same head. The same pair
  // with different heads is an error in the test above.
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(a_again), 0}}));
  EXPECT_EQ(mapper->display_views().size(), 1u);
  EXPECT_EQ(a.refs, 3);  // the slot's, plus the one display_views handed out
}

TEST_F(Mapper, SameListTwiceKeepsEveryMappableView) {
  LogCapture log;
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  ops->take();
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  // Neither view is made or mapped again, but the protection state is applied on every successful
  // map, to kept views too.
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"protect m1 false", "protect m2 false"}));
  const auto lines = messages_of(log, "ZUL:mapper");
  const std::vector<std::string> second(lines.end() - 5, lines.end());
  EXPECT_EQ(second, (std::vector<std::string>{"Mapping, mode=1:1",
                                              "Keeping " + view_text(a) + " as its head index is the same as the provided one",
                                              "Keeping " + view_text(b) + " as its head index is the same as the provided one",
                                              "Removing capture protection to 2 toplevel windows", "Mapped"}));
}

TEST_F(Mapper, SwappedViewsGetNewMappableViews) {
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  ops->take();
  ASSERT_TRUE(map({{as_view(b), 0}, {as_view(a), 1}}));
  // Both old pairs are taken apart before the first new one is made, so no view is in two mappable
  // views at once. Mappable views are not reused for another head: m3 and m4 replace m1 and m2.
  EXPECT_EQ(ops->take(),
            (std::vector<std::string>{"view_unmap v1", "unmap m1", "view_unmap v2", "unmap m2", "new m3",
                                      "map m3 0,0 1920x1080", "view_map v2 m3", "new m4", "map m4 1920,0 1280x1024",
                                      "view_map v1 m4", "protect m3 false", "protect m4 false"}));
  EXPECT_EQ(a.refs, 2);
  EXPECT_EQ(b.refs, 2);
}

TEST_F(Mapper, PartialListUnmapsTheRest) {
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  ops->take();
  ASSERT_TRUE(map({{as_view(b), 1}}));
  // Head 1 keeps m2 because its view is listed again, while head 0 is missing from the list and
  // loses its view and the reference to it.
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"view_unmap v1", "unmap m1", "protect m2 false"}));
  EXPECT_EQ(a.refs, 1);
  ASSERT_TRUE(map({}));
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"view_unmap v2", "unmap m2"}));
  EXPECT_EQ(b.refs, 1);
}

TEST_F(Mapper, LayoutChangesOfGeometryOnlyDropMappings) {
  LogCapture log;
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  ops->take();
  // New names and a dpi with the same rectangles: the mapper compares geometry alone, keeps the
  // mappings and drops the new layout whole, names included.
  const DisplayLayout renamed = two_heads(0, "other", 96);
  mapper->set_display_layout(renamed);
  EXPECT_TRUE(ops->take().empty());
  EXPECT_EQ(messages_of(log, "ZUL:mapper").back(), "Geometry unchanged, preserving existing mappings");
  EXPECT_EQ(mapper->layout()->heads()[0].name, "h0");  // the old layout stays current

  // Moving head 0 by one pixel and removing head 1 changes the geometry. Both mappings are undone
  // and not made again, so the views have to be mapped anew.
  mapper->set_display_layout(DisplayLayout({make_head("only", {1, 0, 1920, 1080}, true, {})}));
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"view_unmap v1", "unmap m1", "view_unmap v2", "unmap m2"}));
  EXPECT_TRUE(mapper->display_views().empty());
  const auto lines = messages_of(log, "ZUL:mapper");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Updating mappings, count: 1", "Removing capture protection to 0 toplevel windows",
                                      "Updated mappings"}));
  std::string error;
  EXPECT_FALSE(map({{as_view(a), 1}}, &error));  // one slot now
}

TEST_F(Mapper, CaptureProtectionAndScaling) {
  LogCapture log;
  mapper->request_scaling(true);  // stored for later mappings
  EXPECT_TRUE(ops->take().empty());
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}}));
  // Entry 0 of the calls is "new m1", so entry 1 is the map call, which carries the scaling asked
  // for before there was a layout.
  EXPECT_EQ(ops->take()[1], "map m1 0,0 1920x1080 scaled");
  mapper->set_capture_protection(true);
  // Setting the same state again makes no call and logs nothing. update_protection, further down,
  // applies the current state again even though it has not changed.
  mapper->set_capture_protection(true);
  EXPECT_EQ(ops->take(), std::vector<std::string>{"protect m1 true"});
  size_t adding = 0;
  for (const auto &line : messages_of(log, "ZUL:mapper")) adding += line == "Adding capture protection to 1 toplevel windows";
  EXPECT_EQ(adding, 1u);
  mapper->request_scaling(false);
  EXPECT_EQ(ops->take(), std::vector<std::string>{"scaling m1 false"});
  mapper->update_protection();
  EXPECT_EQ(ops->take(), std::vector<std::string>{"protect m1 true"});
}

TEST_F(Mapper, DroppingTheMapperReleasesWithoutUnmapping) {
  mapper->set_display_layout(two_heads());
  ASSERT_TRUE(map({{as_view(a), 0}, {as_view(b), 1}}));
  GObject *m1 = nullptr;
  for (auto &[object, id] : ops->mappable_ids)
    if (id == 1) m1 = object;
  ASSERT_NE(m1, nullptr);
  // GObject sets the weak pointer to null when the object is finalized, so the check after the
  // reset proves that the mapper held the last reference.
  g_object_add_weak_pointer(m1, reinterpret_cast<gpointer *>(&m1));
  ops->take();
  mapper.reset();
  EXPECT_TRUE(ops->take().empty());
  EXPECT_EQ(m1, nullptr);  // finalized
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
}

TEST_F(Mapper, SeamlessFocusGoesToTheTracker) {
  auto stream = mapper->focus_change_events();
  mapper->report_seamless_focus(1, true);
  EXPECT_EQ(poll(stream), "true");
  // The view's address serves as a second reporter next to the seamless one, and both feed the
  // same tracker. This is why the loss reported next changes nothing.
  zul_focus_tracker_set_focus(mapper->focus_tracker().c_ptr(), &a, TRUE);
  mapper->report_seamless_focus(1, false);
  EXPECT_EQ(poll(stream), "pending");  // the view still has focus
}

TEST(MapperDebugText, Mappings) {
  FakeView v{5};
  const DisplayMapping m{as_view(v), 3};
  const std::string view = zul::display::display_view_debug_text(as_view(v));
  // The text shows the handle's address and not its platform number, so two handles of one
  // platform view can be told apart in error messages.
  EXPECT_EQ(view, fmt::format("DisplayView {{ inner: {} }}", static_cast<const void *>(&v)));
  EXPECT_EQ(zul::display::display_mapping_debug_text(m), "DisplayMapping { view: " + view + ", head_index: 3 }");
}

}  // namespace
