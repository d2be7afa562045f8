// The renderer's scene without a window: culling by 16 px coverage cells,
// compaction of the kept rectangles, completeness, the generation rules
// (which heads changed, the cursor on them), the debug layer's quads and
// the pieces that cannot be placed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/display/scene/scene.hpp>

#include "support/log_capture.hpp"

namespace {

namespace zs = zul::display::render::scene;
namespace dp = zul::display::pipeline;
using zul::display::DisplayLayout;
using zul::display::Rect;

// A piece with one tile per dirty rectangle (the tile is the rectangle).
std::unique_ptr<dp::DecompressedData> piece(std::vector<Rect> rects) {
  auto d = std::make_unique<dp::DecompressedData>();
  // Each tile claims one clip, so the clip counts add up to the number of rectangles, which the
  // scene requires. This loop has to come before the next line, which moves the rectangles away.
  for (const Rect &r : rects) d->tiles.push_back({r.to_c(), 0, 1});
  d->dirty_rects = std::move(rects);
  return d;
}

// Takes the pieces by move, since a unique_ptr cannot be copied. A creation time of 0 is the
// default; tests that follow a frame to the screen pass their own.
dp::DecompressedFrame frame(std::vector<std::unique_ptr<dp::DecompressedData>> pieces, std::int64_t created = 0,
                            std::uint64_t index = 0) {
  // The counter is shared by all tests in the program, so no two frames built here have the same
  // id and a test has to ask the frame for its id instead of assuming a number.
  static std::uint64_t id = 1;
  dp::DecompressedFrame f(id, id, 1, 0, 0);
  ++id;
  f.inner().creation_time = created;
  f.inner().index = index;
  for (auto &p : pieces) f.add_decompressed_data(std::move(p));
  return f;
}
// Puts all the rectangles into one piece, so they become a single draw command on each head they
// reach.
dp::DecompressedFrame frame_of(std::vector<Rect> rects, std::int64_t created = 0) {
  std::vector<std::unique_ptr<dp::DecompressedData>> v;
  v.push_back(piece(std::move(rects)));
  return frame(std::move(v), created);
}

// What a drawing sink sees: per target drawn, each command's kept count and
// compacted offset, and the clip records it would upload.
struct Recording : zs::SceneSink {
  struct Drawn {
    std::size_t target;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> commands;  // (count, compacted offset)
    std::size_t records = 0;
  };
  std::vector<Drawn> drawn;
  int layouts = 0;
  void layout_changed(std::span<zs::Target>) override { ++layouts; }
  // Copies what the checks need during the call, because the scene clears a target's commands when
  // the update ends.
  bool draw(std::size_t index, zs::Target &t) override {
    Drawn d{index, {}, 0};
    std::vector<std::uint8_t> out;
    for (const zs::DrawCommand &c : t.commands) {
      d.commands.emplace_back(c.count, c.compacted_offset);
      // The return value is the number of records written for this target. It can be lower than
      // the kept count, since rectangles outside the target write none.
      d.records += zs::write_clip_records(out, false, t.rect, *c.data, t.kept, c.initial_offset);
    }
    drawn.push_back(std::move(d));
    return true;
  }
};

struct SceneFixture : ::testing::Test {
  zs::Scene scene;
  Recording sink;
  zs::SceneCursor cursor;
  std::int32_t x = 0, y = 0;
  // Runs one update with the fixture's cursor state and returns the new generation, or 0 if the
  // picture did not change. A null layout keeps the current one; passing a layout starts the
  // picture over, even if the text is the same as before.
  std::uint64_t update(const char *layout, std::vector<dp::DecompressedFrame> frames, bool cursor_changed = false,
                       std::int64_t now = 0) {
    // Forgets the previous update's drawing, so that checks on the sink see the latest call alone.
    sink.drawn.clear();
    // The parsed layout has to outlive the call below, which gets a pointer to it.
    std::optional<DisplayLayout> l;
    if (layout) l = DisplayLayout::parse(layout).value();
    return scene.update(0, l ? &*l : nullptr, frames, cursor, x, y, cursor_changed, sink, now);
  }
};

TEST_F(SceneFixture, AnOlderUpdateOfTheSameRectangleInOneFlushIsCulled) {
  // 64x64 makes 4 by 4 cells of 16 px.
  update("64x64", {});
  // The newest piece covers the older one's cells; a third, older still,
  // reaches one cell beyond them and keeps that rectangle only.
  auto oldest = frame_of({{0, 0, 16, 16}, {48, 48, 16, 16}});
  auto older = frame_of({{0, 0, 32, 32}});
  auto newest = frame_of({{0, 0, 32, 32}});
  // Frames are passed oldest first, and the later ones win. The newest covers cells 0 and 1 in
  // both directions, which takes in the 32x32 piece before it and the first rectangle of the
  // oldest; the one at 48,48 lies in cell 3,3 and stays.
  update(nullptr, {oldest, older, newest});
  ASSERT_EQ(sink.drawn.size(), 1u);
  const auto &d = sink.drawn[0];
  ASSERT_EQ(d.commands.size(), 3u);
  // The second number is the running sum of the counts before it: 0, then 0 + 1, then 1 + 0. A
  // command whose rectangles are all culled stays in the list with count 0.
  EXPECT_EQ(d.commands[0], (std::pair<std::uint32_t, std::uint32_t>{1, 0})) << "only the rectangle no one covers";
  EXPECT_EQ(d.commands[1], (std::pair<std::uint32_t, std::uint32_t>{0, 1})) << "covered wholly by the newest";
  EXPECT_EQ(d.commands[2], (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(d.records, 2u) << "the culled rectangles write no record";
  // Commands live for one update only.
  EXPECT_TRUE(scene.targets()[0].commands.empty());
  EXPECT_EQ(scene.targets()[0].total, 0u);
}

TEST_F(SceneFixture, CellsArePartialAtTheEdgesAndARectangleTouchingACellCoversIt) {
  // 40x20 gives 3 by 2 cells; the last column is 8 px wide and the last row 4 px high.
  update("40x20", {});
  // A 1 px rectangle in the last, partial cell: covered by a newer 8 px one
  // in the same cell, though they do not overlap in pixels.
  update(nullptr, {frame_of({{39, 19, 1, 1}}), frame_of({{32, 16, 4, 2}})});
  ASSERT_EQ(sink.drawn.size(), 1u);
  EXPECT_EQ(sink.drawn[0].commands[0].first, 0u);
  // In 32 bits x + width wraps here: 2^32 - 1 plus 3 is 2, which would look like a rectangle at
  // the left edge of the head.
  const zs::CellRange r = zs::cell_range({-1u, 5, 3, 3}, Rect{0, 0, 40, 20}, 3, 2);
  EXPECT_TRUE(r.empty()) << "a rectangle far right of the head (x near 2^32) touches no cell";
  // The rectangle ends at x = 18, two pixels before the head starts at 20, so taking the head's
  // origin from an unsigned x must not wrap into a valid cell.
  const zs::CellRange left = zs::cell_range({10, 0, 8, 8}, Rect{20, 0, 40, 20}, 3, 2);
  EXPECT_TRUE(left.empty()) << "left of the head";
}

TEST_F(SceneFixture, CompletenessAndGenerations) {
  struct Case {
    const char *name;
    const char *layout;
    std::vector<Rect> paint;
    bool complete;
    bool generation;
  };
  // In the second case, 40x16 paints the first row of cells and leaves the 4 px high row below it.
  // In the third, completeness belongs to the whole scene: one finished head is not enough to
  // produce a generation.
  const Case cases[] = {
      {"one head painted whole at once: complete, and that is a change", "40x20", {{0, 0, 40, 20}}, true, true},
      {"a cell short", "40x20", {{0, 0, 40, 16}}, false, false},
      {"two heads, one painted: never complete, nothing to show", "32x32,32x32+32+0", {{0, 0, 32, 32}}, false, false},
      {"two heads by one piece across both", "32x32,32x32+32+0", {{0, 0, 32, 32}, {32, 0, 32, 32}}, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty scene, so no coverage or generation is left from the case
    // before.
    scene = zs::Scene();
    EXPECT_EQ(update(c.layout, {}), 0u) << "a first layout changes no completeness";
    EXPECT_FALSE(scene.is_complete());
    const std::uint64_t g = update(nullptr, {frame_of(c.paint)});
    EXPECT_EQ(scene.is_complete(), c.complete);
    EXPECT_EQ(g != 0, c.generation);
    EXPECT_EQ(update(nullptr, {}), 0u) << "nothing new";
    if (c.complete) {
      // The same layout call returned 0 on the fresh scene above; here it takes a complete picture
      // away, and that counts as a change.
      EXPECT_NE(update(c.layout, {}), 0u) << "a new layout makes it incomplete: a change";
      EXPECT_FALSE(scene.is_complete());
    }
  }
}

TEST_F(SceneFixture, OnlyTheHeadsAnUpdateChangedNeedDrawing) {
  const Rect h0{0, 0, 32, 32}, h1{32, 0, 32, 32};
  update("32x32,32x32+32+0", {});
  const std::uint64_t g1 = update(nullptr, {frame_of({{0, 0, 32, 32}, {32, 0, 32, 32}})});
  ASSERT_NE(g1, 0u);
  EXPECT_TRUE(scene.needs_draw(g1, h0));
  EXPECT_TRUE(scene.needs_draw(g1, h1));
  // The rectangle has to be exactly that of a head; one lying inside a head does not find it.
  EXPECT_FALSE(scene.needs_draw(g1, Rect{0, 0, 10, 10})) << "no such head";
  const std::uint64_t g2 = update(nullptr, {frame_of({{40, 8, 8, 8}})});
  ASSERT_EQ(g2, g1 + 1);
  // A head needs drawing if its last change is at or after the generation asked about. Head 0 last
  // changed at g1, so it is skipped for g2 but not for g1; the rectangle at 40,8 changed head 1 at
  // g2.
  EXPECT_FALSE(scene.needs_draw(g2, h0));
  EXPECT_TRUE(scene.needs_draw(g2, h1));
  EXPECT_TRUE(scene.needs_draw(g1, h0)) << "an older generation than the head's last change";
}

// What each head's picture changed after a generation: a consumer showing
// parts of a head repaints only the parts that changed.
TEST_F(SceneFixture, ChangedSinceGivesEachHeadsRepaintedRectangles) {
  using Rects = std::vector<Rect>;
  const Rect h0{0, 0, 32, 32}, h1{32, 0, 32, 32};
  update("32x32,32x32+32+0", {});
  // An empty optional means the changes are not known and the consumer has to repaint everything.
  // An empty list, as further down, means that nothing changed.
  EXPECT_FALSE(scene.changed_since(0, h0)) << "nothing known before the picture is complete";
  const std::uint64_t g1 = update(nullptr, {frame_of({{0, 0, 32, 32}, {32, 0, 32, 32}})});
  ASSERT_NE(g1, 0u);
  EXPECT_EQ(scene.changed_since(0, h0), Rects{h0}) << "completed: the whole head";
  // The generation passed in is excluded, unlike in needs_draw(): asking with the latest one gives
  // nothing.
  EXPECT_EQ(scene.changed_since(g1, h0), Rects{});
  const std::uint64_t g2 = update(nullptr, {frame_of({{40, 8, 8, 8}})});
  EXPECT_EQ(scene.changed_since(g1, h1), (Rects{{40, 8, 8, 8}}));
  EXPECT_EQ(scene.changed_since(g1, h0), Rects{}) << "the other head changed nothing";
  // Changes are listed oldest first and are not merged, so a small rectangle can repeat an area
  // that an earlier entry already covers.
  EXPECT_EQ(scene.changed_since(0, h1), (Rects{h1, {40, 8, 8, 8}})) << "every change after the generation";
  // A rectangle across both heads: each gets its own part, in desktop
  // coordinates.
  const std::uint64_t g3 = update(nullptr, {frame_of({{28, 0, 8, 4}})});
  // The rectangle runs from x = 28 to 36 and is cut at the border at 32, leaving 4 px for each
  // head.
  EXPECT_EQ(scene.changed_since(g2, h0), (Rects{{28, 0, 4, 4}}));
  EXPECT_EQ(scene.changed_since(g2, h1), (Rects{{32, 0, 4, 4}}));
  // A cursor-only change is a generation that repainted nothing.
  int image = 0;
  cursor = {&image, 0, 0, 4, 4};
  x = y = 2;
  const std::uint64_t g4 = update(nullptr, {}, true);
  ASSERT_NE(g4, 0u);
  // Consumers that draw the cursor cannot rely on this list alone; needs_draw() is what reports
  // cursor changes.
  EXPECT_EQ(scene.changed_since(g3, h0), Rects{});
  // Too many rectangles in one change: their bounding box.
  Rects many;
  // The loop includes the limit, so it makes one rectangle more than a change can hold. They are
  // laid out 16 to a row from 32,20.
  for (std::uint32_t i = 0; i <= zs::kChangeRects; ++i) many.push_back({32 + i % 16, 20 + i / 16, 1, 1});
  const std::uint64_t g5 = update(nullptr, {frame_of(many)});
  // The box is 16 wide and 3 high, and the height follows from the limit: three rows hold for a
  // kChangeRects from 32 to 47.
  EXPECT_EQ(scene.changed_since(g4, h1), (Rects{{32, 20, 16, 3}}));
  // Older generations than the changes kept are not known.
  std::uint64_t last = g5;
  // Each pass is one generation, so after kChangesKept of them the change made at g5 has been
  // pushed out. Asking from g5 - 1 needs that change and gets no answer.
  for (std::size_t i = 0; i < zs::kChangesKept; ++i) last = update(nullptr, {frame_of({{33, 1, 2, 2}})});
  EXPECT_FALSE(scene.changed_since(g5 - 1, h1));
  EXPECT_EQ(scene.changed_since(last - 1, h1), (Rects{{33, 1, 2, 2}}));
  EXPECT_FALSE(scene.changed_since(last, Rect{0, 0, 10, 10})) << "no such head";
  // A new layout: nothing known again until it is complete.
  update("32x32,32x32+32+0", {});
  EXPECT_FALSE(scene.changed_since(scene.generation(), h0));
}

TEST(SceneDebugLayer, ChangedSinceIsNotKnownWithTheDebugLayer) {
  zs::Scene scene(1000);
  Recording sink;
  const DisplayLayout layout = DisplayLayout::parse("32x32").value();
  const auto f = frame_of({{0, 0, 32, 32}});
  scene.update(0, &layout, {}, {}, 0, 0, false, sink);
  const std::uint64_t g = scene.update(0, nullptr, {&f, 1}, {}, 0, 0, false, sink);
  ASSERT_NE(g, 0u);
  EXPECT_FALSE(scene.changed_since(g, Rect{0, 0, 32, 32})) << "it repaints where the pieces were, every update";
}

TEST_F(SceneFixture, TheCursorMarksTheHeadsItCoversOrLeaves) {
  const Rect h0{0, 0, 32, 32}, h1{32, 0, 32, 32};
  update("32x32,32x32+32+0", {});
  update(nullptr, {frame_of({{0, 0, 32, 32}, {32, 0, 32, 32}})});
  int image = 0;
  cursor = {&image, 2, 2, 8, 8};
  x = 10;
  y = 10;
  // Only the changed flag marks both heads: the cursor covers 8,8 to 16,16, the position less the
  // hotspot, which is on head 0 alone.
  const std::uint64_t g1 = update(nullptr, {}, true);
  ASSERT_NE(g1, 0u);
  EXPECT_TRUE(scene.needs_draw(g1, h0));
  EXPECT_TRUE(scene.needs_draw(g1, h1)) << "a new cursor is new to every head";
  x = 14;
  // The flag is not set here; the scene notices the move by comparing the position with the last
  // one. The cursor now spans x = 12 to 20, still inside head 0.
  const std::uint64_t g2 = update(nullptr, {});
  ASSERT_NE(g2, 0u);
  EXPECT_TRUE(scene.needs_draw(g2, h0));
  EXPECT_FALSE(scene.needs_draw(g2, h1)) << "moved within head 0";
  EXPECT_EQ(update(nullptr, {}), 0u) << "not moved";
  x = 40;
  // The cursor goes from x = 12 to x = 38. Head 0 has to be drawn again to remove the old picture
  // of it, even though nothing is shown there any more.
  const std::uint64_t g3 = update(nullptr, {});
  ASSERT_NE(g3, 0u);
  EXPECT_TRUE(scene.needs_draw(g3, h0)) << "left it";
  EXPECT_TRUE(scene.needs_draw(g3, h1)) << "arrived";
  // Straddling both: each head sees its own part.
  x = 30;
  const std::uint64_t g4 = update(nullptr, {});
  EXPECT_TRUE(scene.needs_draw(g4, h0));
  EXPECT_TRUE(scene.needs_draw(g4, h1));
  // 30 - 2 puts the cursor at x = 28 to 36, and each head stores its own 4 px part in desktop
  // coordinates.
  EXPECT_EQ(scene.targets()[0].last_cursor_rect, (Rect{28, 8, 4, 8}));
  EXPECT_EQ(scene.targets()[1].last_cursor_rect, (Rect{32, 8, 4, 8}));
  // The hotspot never puts the cursor left of the desktop.
  x = 1;
  update(nullptr, {});
  // 1 - 2 would be -1; the position is held at 0 and the full width of 8 is kept.
  EXPECT_EQ(scene.targets()[0].last_cursor_rect, (Rect{0, 8, 8, 8}));
}

TEST_F(SceneFixture, APieceGoesToEveryHeadItsRectanglesLieOn) {
  update("32x32,32x32+32+0", {});
  update(nullptr, {frame_of({{8, 8, 8, 8}, {40, 8, 8, 8}})});
  // Both targets are drawn although neither is fully painted: drawing does not wait for the
  // picture to be complete, only a generation does.
  ASSERT_EQ(sink.drawn.size(), 2u);
  for (const auto &d : sink.drawn) {
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].first, 2u) << "its rectangles are counted on both";
    EXPECT_EQ(d.records, 1u) << "but each head writes only its own (clipped to the target)";
  }
}

TEST_F(SceneFixture, PiecesThatCannotBePlacedAreDiscardedWithAWarning) {
  zul::testing::LogCapture log;
  update("32x32", {});
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  // This piece is dropped without a message, which is why three unusable pieces give two warnings
  // below.
  pieces.push_back(piece({}));                  // no dirty rectangles
  auto mismatch = piece({{0, 0, 8, 8}});
  mismatch->tiles[0].num_clips = 2;             // clip count 2, one rectangle
  pieces.push_back(std::move(mismatch));
  pieces.push_back(piece({{100, 100, 8, 8}}));  // on no head
  pieces.push_back(piece({{0, 0, 8, 8}}));      // fine
  update(nullptr, {frame(std::move(pieces))});
  ASSERT_EQ(sink.drawn.size(), 1u);
  // A piece that cannot be placed does not take the others of its frame with it.
  EXPECT_EQ(sink.drawn[0].commands.size(), 1u);
  std::vector<std::string> warnings;
  for (const auto &r : log.records())
    if (r.level == zul::log::Level::Warn && r.target == "ZUL:gl-renderer" && r.message.rfind("Discarding", 0) == 0)
      warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("dirty rect count 1 is not equal to clip count 2"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("dirty rect 100,100 8x8 is not contained in any frame"), std::string::npos) << warnings[1];
}

TEST_F(SceneFixture, TheFirstFrameIsFollowedToTheScreen) {
  zul::testing::LogCapture log;
  const auto l = DisplayLayout::parse("32x32").value();
  std::vector<std::unique_ptr<dp::DecompressedData>> v;
  v.push_back(piece({{0, 0, 32, 32}}));
  auto f = frame(std::move(v), 1234, 7);
  const std::vector<dp::DecompressedFrame> frames{f};
  // Layout and frame arrive in the same update. The layout is applied first, so the frame
  // completes the new picture at once and the result is a generation.
  ASSERT_NE(scene.update(7, &l, frames, cursor, 0, 0, false, sink), 0u);
  // presented() hands out the frame's creation time when the last head showing it has been
  // presented, and only once, so a latency is not counted twice.
  EXPECT_EQ(scene.presented(0).value_or(-1), 1234) << "its one head presented";
  EXPECT_FALSE(scene.presented(0)) << "once";
  // mark_presented() keeps its own state for the head: it still returns true after presented() has
  // nothing left to give, and false the second time.
  EXPECT_TRUE(scene.mark_presented(0));
  EXPECT_FALSE(scene.mark_presented(0));
  int said = 0;
  for (const auto &r : log.records())
    said += r.message == "Rendering first frame (" + std::to_string(f.frame_id()) + ")" ||
            r.message == "Rendered first frame (" + std::to_string(f.frame_id()) + ")";
  // The sum takes both messages together, the one at the start of rendering and the one after it,
  // each with this frame's id.
  EXPECT_EQ(said, 2);
}

TEST_F(SceneFixture, ATrackedFrameOnTwoHeadsIsPresentedWithTheSecond) {
  update("32x32,32x32+32+0", {});
  update(nullptr, {frame_of({{0, 0, 32, 32}, {32, 0, 32, 32}}, 500)});
  // Head 1 still has to show the frame, so nothing is reported yet; the time 500 comes with the
  // second head.
  EXPECT_FALSE(scene.presented(0));
  EXPECT_EQ(scene.presented(1).value_or(-1), 500);
}

TEST(SceneDebugLayer, EveryUpdateIsAGenerationAndOldCellsFade) {
  zs::Scene scene(2'000'000);
  Recording sink;
  const auto l = DisplayLayout::parse("64x32").value();
  const zs::SceneCursor none;
  // With the debug layer even a first layout is a generation, where a scene without it returns 0
  // for the same call.
  EXPECT_NE(scene.update(0, &l, {}, none, 0, 0, false, sink, 10'000'000), 0u);
  // Times are in microseconds: at 10 s the first frame is 1 s old and the second 3 s, against a
  // layer that lasts 2 s.
  std::vector<dp::DecompressedFrame> frames{frame_of({{0, 0, 32, 32}}, 9'000'000),
                                            frame_of({{32, 0, 32, 32}}, 7'000'000)};
  EXPECT_NE(scene.update(0, nullptr, frames, none, 0, 0, false, sink, 10'000'000), 0u);
  const zs::Target &t = scene.targets()[0];
  ASSERT_EQ(t.debug_quad_count, 1u) << "the cell painted 3 s ago is past the 2 s layer";
  // One quad takes twelve numbers in the list.
  ASSERT_EQ(t.debug_quads.size(), 12u);
  EXPECT_EQ(t.debug_quads[0], 0u) << "cell 0, 0, layer 0";
  // Even the highest possible generation does not make the head count as up to date while the
  // layer is on, since the quads change with time.
  EXPECT_TRUE(scene.needs_draw(~0ull, t.rect));
  // No frames are passed; time alone removes the quad, as the cell painted at 9 s is 3 s old by
  // now.
  EXPECT_NE(scene.update(0, nullptr, {}, none, 0, 0, false, sink, 12'000'000), 0u);
  EXPECT_EQ(scene.targets()[0].debug_quad_count, 0u);
}

}  // namespace
