// The merge of received records and the sort keys of every restack.
#include <gtest/gtest.h>

#include <support/log_capture.hpp>
#include <zul/seamless/window_manager.hpp>

namespace {

namespace zs = zul::seamless;

// Exercises the path of a window record from merge, which stores, updates, removes or ignores it,
// to the stack entries drawn from the stored records and their sorted order. The tests start from
// the acceptable baseline built here and change the few fields under test. They then check the
// variant that merge returns, the stored record and, where a rule speaks through the log, the
// captured lines. The sorting checks need no manager: they pass entries or a plain map of records
// directly.
zs::WindowData records_window(std::uint64_t id, std::uint32_t z = 1) {
  zs::WindowData w;
  w.window_id = id;
  w.title = "t";
  w.process_name = "p";
  w.process_id = 7;
  w.x = 10;
  w.y = 20;
  w.width = 300;
  w.height = 200;
  w.state = 1;
  w.attributes = 16;
  w.z_order = z;
  return w;
}

TEST(SeamlessRecords, UpdateMaskDecidesWhetherZOrderAndAttributesAreTaken) {
  struct Case {
    std::uint32_t mask;
    bool taken;
  } cases[] = {{8, false}, {0, true}, {128, true}, {4, true}, {64, true}, {8 | 16, false}};
  // A fresh manager for each mask keeps z-order 5 and attributes 16 as the starting point. Mask 0
  // and masks 4, 64 and 128 let the new 2 and 8 in, while 8 alone or 8 with 16 leaves both stored
  // values as they were.
  for (const Case &c : cases) {
    zs::SeamlessWindowManager m;
    m.merge(records_window(1, 5), 0);
    zs::WindowData u = records_window(1, 2);
    u.attributes = 8;
    auto r = m.merge(u, c.mask);
    ASSERT_TRUE(std::holds_alternative<zs::MergeUpdated>(r)) << c.mask;
    EXPECT_EQ(m.windows[1].z_order, c.taken ? 2u : 5u) << c.mask;
    EXPECT_EQ(m.windows[1].attributes, c.taken ? 8u : 16u) << c.mask;
    // The earlier z-order is reported in every row, also when the new one is not taken.
    EXPECT_EQ(std::get<zs::MergeUpdated>(r).previous_z_order, 5u);
  }
}

TEST(SeamlessRecords, EmptyFieldsKeepTheStoredValues) {
  zs::SeamlessWindowManager m;
  m.merge(records_window(1), 0);
  // Only the id is set, so the other fields carry their defaults. Mask 8 matters too: it keeps the
  // default z-order and attributes out, without which the whole-record comparison would not hold.
  zs::WindowData u;
  u.window_id = 1;
  m.merge(u, 8);  // x, y and width 0: the old origin and width; state 0 keeps Standard
  EXPECT_EQ(m.windows[1], records_window(1));
  u.width = 10;  // x = y = 0 with a width: moved to (0, 0)
  m.merge(u, 8);
  EXPECT_EQ(m.windows[1].x, 0);
  EXPECT_EQ(m.windows[1].y, 0);
  EXPECT_EQ(m.windows[1].width, 10u);
  EXPECT_EQ(m.windows[1].height, 200u);
  EXPECT_EQ(m.windows[1].title, "t");
}

TEST(SeamlessRecords, OriginsAndSizesAreClampedAndWarnedOncePerWindowLife) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  zs::SeamlessWindowManager m;
  zs::WindowData w = records_window(1);
  // -40000 is raised to -32768, the signed 16-bit minimum, and the width 70000 is cut to 65535,
  // the unsigned 16-bit maximum. The origin and the size are limited independently.
  w.x = -40000;
  w.width = 70000;
  m.merge(w, 0);
  EXPECT_EQ(m.windows[1].x, -32768);
  EXPECT_EQ(m.windows[1].width, 65535u);
  m.merge(w, 0);
  // take() empties the capture, so each call counts only the lines logged since the previous one.
  // The first count covers two merges of the same bad origin and still finds one line.
  auto warned = [&] {
    int n = 0;
    for (auto &r : logs.take())
      if (r.message.find("Clamped out-of-range window 1 origin (-40000,20) -> (-32768,20)") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(warned(), 1);
  zs::WindowData gone = w;
  // Removal ends the window's life and with it the memory of the warning. The removing merge and
  // the re-creating merge together log one line, though both carry the bad origin.
  gone.state = 13;
  EXPECT_TRUE(std::holds_alternative<zs::MergeRemoved>(m.merge(gone, 0)));
  m.merge(w, 0);
  EXPECT_EQ(warned(), 1);
}

TEST(SeamlessRecords, StatesThatHideDestroyOrAreIgnored) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  struct Case {
    std::uint32_t state;
    const char *name;
  } hide[] = {{4, "ScreenSaver"}, {7, "Unknown"}};
  for (const Case &c : hide) {
    zs::SeamlessWindowManager m;
    m.merge(records_window(1), 0);
    zs::WindowData w = records_window(1);
    w.state = c.state;
    EXPECT_TRUE(std::holds_alternative<zs::MergeRemoved>(m.merge(w, 0)));
    EXPECT_TRUE(m.windows.empty());
    bool seen = false;
    for (auto &r : logs.take())
      seen |= r.message == fmt::format("Window 1 hidden by server (state={})", c.name);
    EXPECT_TRUE(seen) << c.name;
  }
  zs::SeamlessWindowManager m;
  // State 13 for an unknown id: ignored without a line.
  zs::WindowData d = records_window(2);
  d.state = 13;
  // Drops the lines of earlier merges so that the emptiness check below covers the ignored record
  // alone.
  logs.take();
  EXPECT_TRUE(std::holds_alternative<zs::MergeIgnored>(m.merge(d, 0)));
  EXPECT_TRUE(logs.take().empty());
  // State 0 keeps the stored state: never hides a known window.
  m.merge(records_window(3), 0);
  zs::WindowData zero = records_window(3);
  zero.state = 0;
  EXPECT_TRUE(std::holds_alternative<zs::MergeUpdated>(m.merge(zero, 0)));
  // Minimised with a size is created.
  zs::WindowData mini = records_window(4);
  mini.state = 2;
  EXPECT_TRUE(std::holds_alternative<zs::MergeCreated>(m.merge(mini, 0)));
  // The desktop: all bits set, or neither process name nor id.
  EXPECT_TRUE(std::holds_alternative<zs::MergeIgnored>(m.merge(records_window(~0ull), 0)));
  zs::WindowData anon = records_window(5);
  anon.process_name.clear();
  anon.process_id = 0;
  EXPECT_TRUE(std::holds_alternative<zs::MergeIgnored>(m.merge(anon, 0)));
  // Zero-sized and never seen.
  zs::WindowData empty = records_window(6);
  empty.height = 0;
  EXPECT_TRUE(std::holds_alternative<zs::MergeIgnored>(m.merge(empty, 0)));
}

std::vector<std::uint64_t> records_ids(const std::vector<zs::StackEntry> &v) {
  std::vector<std::uint64_t> out;
  for (auto &e : v) out.push_back(e.window_id);
  return out;
}

TEST(SeamlessRecords, ZOrderSortAndPromotion) {
  // The result runs from bottom to top, so the smallest z-order comes last: 9 with z-order 0 ends
  // up above the others. For 3 and 5, equal at 1, the greater id goes higher, unless one is
  // preferred: preferring 3 lifts it over 5 but not over 9.
  const std::vector<zs::StackEntry> e{{5, 1}, {3, 1}, {9, 0}};
  EXPECT_EQ(records_ids(zs::sort_by_z_order(e, std::nullopt)), (std::vector<std::uint64_t>{3, 5, 9}));
  EXPECT_EQ(records_ids(zs::sort_by_z_order(e, 3)), (std::vector<std::uint64_t>{5, 3, 9}));
  EXPECT_EQ(records_ids(e), (std::vector<std::uint64_t>{5, 3, 9}));  // the input is untouched
  // Promotions 2 and 6: 7 is preferred and goes after 4; all 0: none.
  const std::vector<zs::StackEntry> eq{{4, 2}, {7, 2}};
  std::map<std::uint64_t, std::uint64_t> seq{{4, 2}, {7, 6}};
  // The contains check keeps operator[] from inserting an entry for an unknown id. 0 means never
  // promoted.
  auto of = [&](std::uint64_t id) { return seq.contains(id) ? seq[id] : 0; };
  auto p = zs::most_recently_promoted(eq, of);
  EXPECT_EQ(p, 7u);
  EXPECT_EQ(records_ids(zs::sort_by_z_order(eq, p)), (std::vector<std::uint64_t>{4, 7}));
  seq = {{4, 6}, {7, 6}};
  EXPECT_EQ(zs::most_recently_promoted(eq, of), 7u);  // ties: the greater id
  seq.clear();
  EXPECT_FALSE(zs::most_recently_promoted(eq, of));
  // Minimised, zero-sized and windows without a native window stay out.
  std::unordered_map<std::uint64_t, zs::WindowData> records;
  for (std::uint64_t id : {1, 2, 3, 4}) records[id] = records_window(id);
  records[2].state = 2;
  records[3].width = 0;
  // The predicate answers whether an id has a native window and refuses 4. State 2 drops id 2 and
  // width 0 drops id 3. With one survivor the expected list does not depend on the iteration order
  // of the unordered map.
  auto entries = zs::stack_entries(records, [](std::uint64_t id) { return id != 4; });
  EXPECT_EQ(records_ids(entries), (std::vector<std::uint64_t>{1}));
}

}  // namespace
