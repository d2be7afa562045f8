// Rectangles, display layouts and heads: the text grammar and its errors,
// description texts, comparisons, clamps, and the C interface.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <zul/display/display_layout.hpp>

using zul::display::DisplayHead;
using zul::display::DisplayLayout;
using zul::display::DisplayLayoutComparator;
using zul::display::make_head;
using zul::display::Rect;

namespace {

// 2^32 - 1, the largest coordinate or size, where saturating results stop.
constexpr std::uint32_t kMax = 4294967295u;

// ---- rectangles -----------------------------------------------------------------

TEST(Rect, EmptinessContainmentAndPoints) {
  // Fields run x, y, width, height. One zero dimension is enough to make a rectangle empty,
  // whatever the other is.
  const ZulRect a{0, 100, 0, 100}, b{0, 0, 100, 0}, full{0, 0, 10, 10};
  EXPECT_TRUE(zul_rect_is_empty(&a));
  EXPECT_TRUE(zul_rect_is_empty(&b));
  EXPECT_FALSE(zul_rect_is_empty(&full));
  EXPECT_TRUE(zul_rect_contains(&full, &full));
  // An empty rectangle on the far corner still counts as contained, because the edges are compared
  // inclusively. The other one reaches x = 5 + 6 = 11, one past the right edge.
  const ZulRect edge{10, 10, 0, 0}, beyond{5, 5, 6, 1};
  EXPECT_TRUE(zul_rect_contains(&full, &edge));
  EXPECT_FALSE(zul_rect_contains(&full, &beyond));
  // The right and bottom edges belong to the rectangle here, so a 10 wide rectangle at 0 accepts x
  // from 0 to 10.
  EXPECT_TRUE(zul_rect_contains_point(&full, 10, 10));
  EXPECT_FALSE(zul_rect_contains_point(&full, 11, 10));
  const ZulRect offset{5, 5, 10, 10};
  EXPECT_FALSE(zul_rect_contains_point(&offset, 4, 5));  // left of it: wraps, outside
  EXPECT_TRUE(zul_rect_contains_point(&offset, 5, 15));
}

TEST(Rect, IntersectionUnionTranslateClamp) {
  // The second rectangle begins at x = 10, where the first ends. They share an edge but no area,
  // which is no intersection.
  const ZulRect a{0, 0, 10, 10}, touching{10, 0, 10, 10}, overlapping{5, 5, 10, 10};
  // Filled with distinct values so that a write on the failing path would show.
  ZulRect dest{1, 2, 3, 4};
  EXPECT_FALSE(zul_rect_intersection(&a, &touching, &dest));
  EXPECT_EQ(Rect::from_c(dest), (Rect{1, 2, 3, 4}));  // untouched
  EXPECT_TRUE(zul_rect_intersection(&a, &overlapping, &dest));
  EXPECT_EQ(Rect::from_c(dest), (Rect{5, 5, 5, 5}));

  // An empty rectangle still takes part in a union through its position: the result starts at 0,0
  // instead of 100,50 and reaches 110,60.
  const ZulRect origin{0, 0, 0, 0}, far{100, 50, 10, 10};
  zul_rect_union(&far, &origin, &dest);
  EXPECT_EQ(Rect::from_c(dest), (Rect{0, 0, 110, 60}));
  // Input and output share storage here, so both inputs have to be read before the first field of
  // the result is written.
  ZulRect same = far;
  zul_rect_union(&same, &a, &same);  // dest may be an input
  EXPECT_EQ(Rect::from_c(same), (Rect{0, 0, 110, 60}));

  // Translation saturates at both ends: 5 - 10 gives 0, and 4294967290 + 10 gives kMax. The third
  // row moves by INT_MIN, whose magnitude does not fit an int: 3000000000 - 2147483648 =
  // 852516352. It is spelled as a subtraction because 2147483648 itself is not an int literal.
  struct Move {
    std::uint32_t x;
    int dx;
    std::uint32_t expected;
  };
  for (const Move &m : {Move{5, -10, 0}, Move{4294967290u, 10, kMax}, Move{3000000000u, -2147483647 - 1, 852516352u},
                        Move{7, 3, 10}}) {
    const ZulRect r{m.x, m.x, 1, 2};
    zul_rect_translate(&r, m.dx, m.dx, &dest);
    EXPECT_EQ(Rect::from_c(dest), (Rect{m.expected, m.expected, 1, 2})) << m.x << " by " << m.dx;
  }

  // The limits follow the orientation. A portrait rectangle has its width held to a and its height
  // to b; a landscape or square one has its width held to b and its height to a. So 1000x1000 with
  // 800, 900 becomes 900x800. The position is kept.
  struct Clamp {
    Rect in;
    std::uint32_t a, b;
    Rect out;
  };
  for (const Clamp &c : {Clamp{{1, 2, 3840, 2160}, 1080, 1920, {1, 2, 1920, 1080}},
                         Clamp{{0, 0, 2160, 3840}, 1080, 1920, {0, 0, 1080, 1920}},
                         Clamp{{0, 0, 1000, 1000}, 800, 900, {0, 0, 900, 800}},
                         Clamp{{0, 0, 3840, 2160}, 1920, 1080, {0, 0, 1080, 1920}},  // order matters
                         Clamp{{0, 0, 640, 480}, 0, 1920, {0, 0, 640, 0}}}) {         // 0 applies
    const ZulRect in = c.in.to_c();
    zul_rect_clamp(&in, c.a, c.b, &dest);
    EXPECT_EQ(Rect::from_c(dest), c.out);
  }
}

TEST(Rect, EdgesNearTheTopSaturate) {
  // Right edges past 2^32 - 1 stay at the top instead of wrapping to small numbers.
  const ZulRect high{4294967000u, 0, 1000, 10}, low{0, 0, 500, 10}, near{4294967200u, 0, 50, 10};
  ZulRect dest;
  EXPECT_FALSE(zul_rect_intersection(&high, &low, &dest));
  EXPECT_TRUE(zul_rect_intersection(&high, &near, &dest));
  EXPECT_EQ(Rect::from_c(dest), (Rect{4294967200u, 0, 50, 10}));
  EXPECT_TRUE(zul_rect_contains(&high, &near));
  // The width of the union is the saturated right edge minus 0, which is kMax.
  zul_rect_union(&low, &high, &dest);
  EXPECT_EQ(Rect::from_c(dest), (Rect{0, 0, kMax, 10}));
}

// The registered boxed type makes separate copies: changing the height of one leaves the other as
// it was. Each is released by its own matching call.
TEST(Rect, BoxedCopies) {
  ZulRect *r = zul_rect_new(1, 2, 3, 4);
  auto *copy = static_cast<ZulRect *>(g_boxed_copy(zul_rect_get_type(), r));
  EXPECT_TRUE(zul_rect_equal(r, copy));
  copy->height = 5;
  EXPECT_FALSE(zul_rect_equal(r, copy));
  EXPECT_STREQ(g_type_name(zul_rect_get_type()), "ZulRect");
  // Four 32-bit fields with no padding; C callers allocate and fill this struct themselves, so its
  // size is part of the interface.
  EXPECT_EQ(sizeof(ZulRect), 16u);
  g_boxed_free(zul_rect_get_type(), copy);
  zul_rect_free(r);
}

// EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
// expression, hence the escaped parentheses. The message names the parameter that was null, so
// parameter names are part of what is checked.
TEST(RectDeathTest, NullArgumentsStop) {
  const ZulRect r{};
  EXPECT_DEATH(zul_rect_equal(&r, nullptr), "assertion failed: !rect2.is_null\\(\\)");
  EXPECT_DEATH(zul_rect_contains(nullptr, &r), "assertion failed: !outer.is_null\\(\\)");
  EXPECT_DEATH(zul_rect_union(&r, &r, nullptr), "assertion failed: !dest.is_null\\(\\)");
}

// ---- the text grammar ------------------------------------------------------------

struct Parsed {
  std::string name;
  Rect rect;
  bool primary;
};

// Copies out the fields that the grammar tables state, in the layout's own order. Dpi and output
// ids are left out and need checks of their own.
std::vector<Parsed> heads_of(const DisplayLayout &l) {
  std::vector<Parsed> out;
  for (const DisplayHead &h : l.heads()) out.push_back({h.name, h.rect, h.primary});
  return out;
}

// Equality and PrintTo let gtest compare whole vectors and print readable heads on failure. Both
// are found by argument-dependent lookup, so they have to stay in the namespace of Parsed.
bool operator==(const Parsed &a, const Parsed &b) { return a.name == b.name && a.rect == b.rect && a.primary == b.primary; }
void PrintTo(const Parsed &p, std::ostream *os) {
  *os << p.name << " " << p.rect.x << "," << p.rect.y << " " << p.rect.width << "x" << p.rect.height
      << (p.primary ? " primary" : "");
}

// One accepted text with the heads expected from it, in sorted order rather than text order.
struct GoodText {
  const char *text;
  std::vector<Parsed> heads;
};

class ParseGood : public testing::TestWithParam<GoodText> {};

TEST_P(ParseGood, Heads) {
  auto r = DisplayLayout::parse(GetParam().text);
  // Has to be an ASSERT: the lines below read the value, which exists only on success.
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_EQ(heads_of(r.value()), GetParam().heads);
  for (const DisplayHead &h : r.value().heads()) {
    // The id is the GLib quark of the name, so it follows from the name and needs no storage of
    // its own to be checked here. The grammar has no place for a dpi, so parsed heads leave it
    // unset.
    EXPECT_EQ(zul::display::head_id(h), g_quark_from_string(h.name.c_str()));
    EXPECT_FALSE(h.dpi.has_value());
  }
}

// A table is built in a function of its own: INSTANTIATE_TEST_SUITE_P
// repeats its arguments in code that never runs (its argument checks), so
// cases written inside it would be compiled twice.
std::vector<ParseGood::ParamType> parse_good_cases() {
  // Names and the primary flag come from text order and are fixed before sorting, so head-0 is
  // primary even when it ends up last. The smallest x and y are then subtracted from every
  // position: offsets -100,-50 and 700,0 become 0,0 and 800,50. The split literal before 640x480
  // keeps the digits from being read as part of the hex escape. In the last row the spread is 2^64
  // - 1, far above kMax.
  return {
      GoodText{"1920x1080", {{"head-0", {0, 0, 1920, 1080}, true}}},
      GoodText{"+1920x1080", {{"head-0", {0, 0, 1920, 1080}, true}}},
      GoodText{"0x0", {{"head-0", {0, 0, 0, 0}, true}}},
      GoodText{"1920x1080,1280x1024+1920+0",
               {{"head-0", {0, 0, 1920, 1080}, true}, {"head-1", {1920, 0, 1280, 1024}, false}}},
      GoodText{"800x600-100-50, 800x600+700+0",
               {{"head-0", {0, 0, 800, 600}, true}, {"head-1", {800, 50, 800, 600}, false}}},
      GoodText{"1920x1080+10", {{"head-0", {0, 0, 1920, 1080}, true}}},
      GoodText{" 1920x1080 , 1280x1024+1920+0 ",
               {{"head-0", {0, 0, 1920, 1080}, true}, {"head-1", {1920, 0, 1280, 1024}, false}}},
      GoodText{"\xE2\x80\x83" "640x480\t", {{"head-0", {0, 0, 640, 480}, true}}},  // Unicode blanks trimmed
      GoodText{"1024x768-1024+0,1024x768+0+0",
               {{"head-0", {0, 0, 1024, 768}, true}, {"head-1", {1024, 0, 1024, 768}, false}}},
      // Sorted by y, then x; equal positions keep their text order.
      GoodText{"100x100+0+50,100x100+500+0,100x100+0+0",
               {{"head-2", {0, 0, 100, 100}, false},
                {"head-1", {500, 0, 100, 100}, false},
                {"head-0", {0, 50, 100, 100}, true}}},
      GoodText{"10x10+5+5,20x20+5+5", {{"head-0", {0, 0, 10, 10}, true}, {"head-1", {0, 0, 20, 20}, false}}},
      GoodText{"4294967295x4294967295", {{"head-0", {0, 0, kMax, kMax}, true}}},
      // Offsets spread wider than 32 bits: positions saturate.
      GoodText{"1x1-9223372036854775808+0,1x1+9223372036854775807+0",
               {{"head-0", {0, 0, 1, 1}, true}, {"head-1", {kMax, 0, 1, 1}, false}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Layout, ParseGood,
    testing::ValuesIn(parse_good_cases()));

// One rejected text with its exact message.
struct BadText {
  const char *text;
  const char *error;
};

class ParseBad : public testing::TestWithParam<BadText> {};

// The whole message is compared, including the quoted fragment, so wording and fragment are both
// fixed.
TEST_P(ParseBad, FirstFaultyHead) {
  auto r = DisplayLayout::parse(GetParam().text);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), GetParam().error);
}

std::vector<ParseBad::ParamType> parse_bad_cases() {
  // The quoted fragment shows how far parsing got. A missing x or a faulty width quotes the whole
  // trimmed head, a faulty height quotes what follows the x, and a faulty offset quotes from its
  // sign onward. In 1920x1080+0+5+5 the x-offset takes +0 and the whole rest, +5+5, is read as the
  // y-offset. 4294967296 and 9223372036854775808 are each one past the largest accepted number.
  // Blanks are trimmed around a head but not inside it.
  return {
      BadText{"1920x+1080", "Invalid or non positive height in display descriptor '+1080'"},
      BadText{"1920X1080", "Invalid format in display descriptor '1920X1080'. Missing 'x'"},
      BadText{"1920x1080,", "Invalid format in display descriptor ''. Missing 'x'"},
      BadText{"", "Invalid format in display descriptor ''. Missing 'x'"},
      BadText{",1920x1080", "Invalid format in display descriptor ''. Missing 'x'"},
      BadText{"1920x1080 +0+0", "Invalid or non positive height in display descriptor '1080 +0+0'"},
      BadText{"-5x10", "Invalid or non positive width in display descriptor '-5x10'"},
      BadText{"+x10", "Invalid or non positive width in display descriptor '+x10'"},
      BadText{"4294967296x10", "Invalid or non positive width in display descriptor '4294967296x10'"},
      BadText{"10x", "Invalid or non positive height in display descriptor ''"},
      BadText{"10x1a", "Invalid or non positive height in display descriptor '1a'"},
      BadText{"1920x1080+-5", "Invalid or non positive x-offset in display descriptor '+-5'"},
      BadText{"1920x1080+0+5+5", "Invalid or non positive y-offset in display descriptor '+5+5'"},
      BadText{"1920x1080+0-", "Invalid or non positive y-offset in display descriptor '-'"},
      BadText{"1920x1080+9223372036854775808", "Invalid or non positive x-offset in display descriptor "
                                               "'+9223372036854775808'"},
      BadText{"1920x1080+1+2x", "Invalid or non positive y-offset in display descriptor '+2x'"},
      // The first faulty head is reported.
      BadText{"10x10,bad,-1x1", "Invalid format in display descriptor 'bad'. Missing 'x'"}};
}

INSTANTIATE_TEST_SUITE_P(
    Layout, ParseBad,
    testing::ValuesIn(parse_bad_cases()));

// ---- descriptions, area, points, overlap ---------------------------------------

DisplayLayout parse(const char *text) {
  // For texts that are known to parse. ASSERT_TRUE needs a function returning void, so this one
  // reports with EXPECT and goes on to take the value.
  auto r = DisplayLayout::parse(text);
  EXPECT_TRUE(r.is_ok()) << text;
  return std::move(r).value();
}

// Heads are numbered from 1 by sorted position, while the name keeps its text index, so head 1 can
// be head-1 and head 2 the primary head-0. The size is that of the bounding rectangle, 1920 + 1280
// = 3200 wide. An unset dpi prints as 0.
TEST(Layout, Descriptions) {
  EXPECT_EQ(parse("1920x1080,1280x1024+1920+0").description(),
            "size 3200x1080 (head 1 (primary) - head-0: 0,0 1920x1080 0 dpi, head 2 - head-1: 1920,0 1280x1024 0 dpi)");
  EXPECT_EQ(parse("100x100+100+0,100x100+0+0").description(),
            "size 200x100 (head 1 - head-1: 0,0 100x100 0 dpi, head 2 (primary) - head-0: 100,0 100x100 0 dpi)");
  EXPECT_EQ(DisplayLayout().description(), "size 0x0 ()");
  const DisplayLayout dpi({make_head("left", {0, 0, 10, 20}, false, 144)});
  EXPECT_EQ(dpi.description(), "size 10x20 (head 1 - left: 0,0 10x20 144 dpi)");
}

TEST(Layout, BoundingRectAreaAndMaxHead) {
  const DisplayLayout l = parse("1920x1080,1280x1024+1920+0");
  EXPECT_EQ(l.bounding_rect(), (Rect{0, 0, 3200, 1080}));
  // The area is the sum over the heads, not the area of the bounding rectangle: 2073600 + 1310720
  // = 3384320, against 3200 x 1080 = 3456000.
  EXPECT_EQ(l.area(), 1920u * 1080 + 1280u * 1024);
  EXPECT_EQ(l.max_head_rect(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(DisplayLayout().area(), 0u);
  EXPECT_EQ(DisplayLayout().bounding_rect(), (Rect{}));
  // Server-supplied values near 2^32 saturate.
  const DisplayLayout huge({make_head("a", {4294967000u, 4294967000u, 1000, 1000}, false, {}),
                            make_head("b", {0, 0, 70000, 70000}, false, {})});
  EXPECT_EQ(huge.bounding_rect(), (Rect{0, 0, kMax, kMax}));
  // 70000 x 70000 = 4900000000 alone exceeds 32 bits and would wrap to 605032704.
  EXPECT_EQ(huge.area(), kMax);
  // Each head fits in 32 bits here and only the sum, 5242880000, does not, so the addition has to
  // saturate as well as the product. Overlapping heads are counted twice.
  const DisplayLayout sum({make_head("a", {0, 0, 65536, 40000}, false, {}),
                           make_head("b", {0, 0, 65536, 40000}, false, {})});
  EXPECT_EQ(sum.area(), kMax);  // 2 x 2621440000
  EXPECT_EQ(huge.max_head_rect(), (Rect{0, 0, 70000, 70000}));
}

TEST(Layout, PointsAndOverlap) {
  // A point is inside when some head contains it, edges included: 1920,1080 is the far corner of
  // the first head, and 3200 = 1920 + 1280 is the right edge of the second, which ends at y =
  // 1024.
  const DisplayLayout l = parse("1920x1080,1280x1024+1920+0");
  EXPECT_TRUE(l.contains_point(1920, 1080));
  EXPECT_TRUE(l.contains_point(3200, 0));
  EXPECT_FALSE(l.contains_point(3201, 0));
  EXPECT_FALSE(l.contains_point(3000, 1080));  // below the second head, inside the bounding rect
  // The C functions take signed coordinates. A negative one is outside, instead of turning into a
  // large unsigned number. The C layout made here is owned by the test and released below.
  ZulDisplayLayout *c = l.to_c();
  EXPECT_FALSE(zul_display_layout_contains_point(c, -1, 0));
  EXPECT_FALSE(zul_display_layout_contains_point(c, 0, -1));
  EXPECT_TRUE(zul_display_layout_contains_point(c, 3200, 1024));
  zul_display_layout_unref(c);

  // Overlap needs shared area, unlike the point test, which counts edges. Two heads offset by 99
  // share a 1x1 square; offset by 100 they meet in a corner.
  EXPECT_FALSE(l.has_overlapped_heads());  // touching edges
  EXPECT_TRUE(parse("100x100,100x100+99+99").has_overlapped_heads());
  EXPECT_FALSE(parse("100x100,100x100+100+100").has_overlapped_heads());  // corner
  EXPECT_FALSE(parse("0x100,100x100").has_overlapped_heads());            // empty head
  EXPECT_TRUE(parse("100x100,10x10+5+5").has_overlapped_heads());

  // True when no head lacks a dpi, which an empty layout meets trivially.
  EXPECT_FALSE(l.has_dpi_set());
  EXPECT_TRUE(DisplayLayout().has_dpi_set());
}

// The definition used for checking looks at each pair of heads directly, so it shares no logic
// with a sweep. The seed is fixed and the standard specifies the output of mt19937, so a failing
// round can be repeated.
TEST(Layout, OverlapSweepAgreesWithEveryPair) {
  // Random layouts with many touching and overlapping heads, some at the top
  // of the 32-bit range, against the pairwise definition.
  std::mt19937 rng(12345);
  // Six positions 5 apart, from base to base + 25. So coarse a grid makes equal and touching edges
  // frequent.
  const auto coord = [&](std::uint32_t base) { return base + static_cast<std::uint32_t>(rng() % 6) * 5; };
  for (int round = 0; round < 3000; ++round) {
    // In every third round x starts at 4294967270, so the largest x is exactly kMax and right
    // edges past it saturate. The y positions stay near 0.
    const std::uint32_t base = round % 3 == 0 ? 4294967270u : 0;
    std::vector<DisplayHead> heads;
    // One to seven heads. Their sizes are 0, 5, 10 or 15, so empty heads are common. The random
    // draws sit in a braced list, which is evaluated left to right, so the sequence does not
    // depend on the compiler.
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i)
      heads.push_back(make_head("h", {coord(base), coord(0), static_cast<std::uint32_t>(rng() % 4) * 5,
                                      static_cast<std::uint32_t>(rng() % 4) * 5},
                                false, {}));
    // Built from a copy, so the vector stays as it was for the pairwise check.
    const DisplayLayout layout(heads);
    bool pairwise = false;
    for (std::size_t i = 0; i < heads.size(); ++i)
      for (std::size_t j = i + 1; j < heads.size(); ++j) {
        const Rect &a = heads[i].rect, &b = heads[j].rect;
        // The strict comparison rules out touching edges and empty heads alike: a head of width 0
        // has its left edge equal to its right, so the larger left edge is never below the smaller
        // right one.
        pairwise |= std::max(a.x, b.x) < std::min(a.right(), b.right()) &&
                    std::max(a.y, b.y) < std::min(a.bottom(), b.bottom());
      }
    ASSERT_EQ(layout.has_overlapped_heads(), pairwise) << layout.description();
  }
}

// ---- comparisons -------------------------------------------------------------------

TEST(Layout, Comparisons) {
  const DisplayLayout two = parse("1920x1080,1280x1024+1920+0"), three = parse("10x10,10x10+10+0,10x10+20+0");
  // Layouts with different head counts do not match under any of these flag values, not even 0,
  // which asks for no criterion at all.
  for (std::uint32_t flags = 0; flags < 16; ++flags)
    EXPECT_FALSE(DisplayLayoutComparator::matches(flags).compare_inner(two, three));
  EXPECT_TRUE(DisplayLayoutComparator::equal().compare_inner(DisplayLayout(), DisplayLayout()));
  EXPECT_TRUE(DisplayLayoutComparator::equal().compare_inner(two, parse("1920x1080,1280x1024+1920+0")));

  // Single-head layouts that differ in name, width and dpi alone, so each expectation below
  // isolates one criterion.
  const auto one = [](const char *name, std::uint32_t width, std::optional<std::uint32_t> dpi) {
    return DisplayLayout({make_head(name, {0, 0, width, 1080}, true, dpi)});
  };
  // The tolerance works in one direction: the second layout may be smaller than the first by up to
  // 8, but not larger. 1912 passes, 1911 is 9 short, and 1928 fails although it is also 8 away.
  // Swapping the arguments can therefore change the answer.
  const auto eps8 = DisplayLayoutComparator::equal_with_epsilon(8);
  EXPECT_TRUE(eps8.compare_inner(one("a", 1920, {}), one("b", 1912, 96)));   // narrower by 8, names/dpi ignored
  EXPECT_FALSE(eps8.compare_inner(one("a", 1920, {}), one("a", 1928, {})));  // wider
  EXPECT_FALSE(eps8.compare_inner(one("a", 1920, {}), one("a", 1911, {})));
  EXPECT_FALSE(DisplayLayoutComparator::equal().compare_inner(one("a", 1920, {}), one("b", 1920, {})));
  // An unset dpi differs from a set one under full equality.
  EXPECT_FALSE(DisplayLayoutComparator::equal().compare_inner(one("a", 1920, {}), one("a", 1920, 96)));
  EXPECT_TRUE(DisplayLayoutComparator::equal().compare_inner(one("a", 1920, 96), one("a", 1920, 96)));
  // matches: only the criteria whose bit is set.
  EXPECT_TRUE(DisplayLayoutComparator::matches(ZUL_DISPLAY_LAYOUT_MATCH_SIZE).compare_inner(one("a", 1920, {}), one("b", 1920, 7)));
  EXPECT_FALSE(DisplayLayoutComparator::matches(ZUL_DISPLAY_LAYOUT_MATCH_NAME).compare_inner(one("a", 1920, {}), one("b", 1920, {})));
  EXPECT_TRUE(DisplayLayoutComparator::matches(ZUL_DISPLAY_LAYOUT_MATCH_NAME).compare_inner(one("a", 1, {}), one("a", 2, {})));
  // Unset and an explicit 0 are different values here, though a description prints both as 0.
  EXPECT_FALSE(DisplayLayoutComparator::matches(ZUL_DISPLAY_LAYOUT_MATCH_DPI).compare_inner(one("a", 1, {}), one("a", 1, 0)));

  // Pairing is one to one and order-independent for distinct heads.
  const DisplayLayout ab({make_head("a", {0, 0, 10, 10}, false, {}), make_head("b", {10, 0, 10, 10}, false, {})});
  const DisplayLayout ba({make_head("b", {10, 0, 10, 10}, false, {}), make_head("a", {0, 0, 10, 10}, false, {})});
  EXPECT_TRUE(DisplayLayoutComparator::equal().compare_inner(ab, ba));
  // Both heads of the first layout would accept the same partner. Once the first has taken it, the
  // second is left with x, which has the same rectangle but another name.
  const DisplayLayout aa({make_head("a", {0, 0, 10, 10}, false, {}), make_head("a", {0, 0, 10, 10}, false, {})});
  const DisplayLayout a_only({make_head("a", {0, 0, 10, 10}, false, {}), make_head("x", {0, 0, 10, 10}, false, {})});
  EXPECT_FALSE(DisplayLayoutComparator::equal().compare_inner(aa, a_only));  // a partner is never taken twice
}

// ---- clamps ---------------------------------------------------------------------------

TEST(Layout, Clamps) {
  // One landscape and one portrait head, so a single pair of limits has to be turned for one of
  // them.
  const DisplayLayout l = parse("2560x1440,1440x2560+2560+0");
  // Both orders give the same result: the layout clamp sorts its two limits, unlike the rectangle
  // clamp, where the order matters.
  for (auto [a, b] : {std::pair{1080u, 1920u}, std::pair{1920u, 1080u}}) {
    const DisplayLayout c = l.clamp(a, b, 0);
    EXPECT_EQ(c.heads()[0].rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(c.heads()[1].rect, (Rect{2560, 0, 1080, 1920}));  // positions kept, gaps allowed
    // The second head keeps x = 2560, so the right edge is 2560 + 1080 = 3640, with a gap from
    // 1920 to 2560 between the heads.
    EXPECT_EQ(c.bounding_rect(), (Rect{0, 0, 3640, 1920}));
  }
  // With one limit 0, sizes are left alone. In the rectangle clamp a 0 is applied as a limit.
  EXPECT_EQ(heads_of(l.clamp(0, 1920, 0)), heads_of(l));
  // The third argument caps the number of heads, counted in sorted order: head-2 at 0,0, head-1 at
  // 50,0, head-0 at 0,5. The primary head-0 is dropped, so a capped layout may have no primary
  // head.
  const DisplayLayout first = parse("10x10+0+5,10x10+50+0,10x10+0+0").clamp(0, 0, 1);
  ASSERT_EQ(first.heads().size(), 1u);
  EXPECT_EQ(first.heads()[0].name, "head-2");  // smallest y, then smallest x
  // A cap above the head count changes nothing.
  EXPECT_EQ(l.clamp(0, 0, 5).heads().size(), 2u);

  // All zero: the same heads, output ids kept; otherwise heads are rebuilt.
  ZulDisplayLayout *c = l.to_c();
  // The id is set through the head inside the layout, so later lookups by index see it.
  zul_display_head_set_output_id(zul_display_layout_get_head(c, 0), 42);
  ZulDisplayLayout *same = zul_display_layout_clamp(c, 0, 0, 0);
  EXPECT_EQ(zul_display_head_get_output_id(zul_display_layout_get_head(same, 0)), 42u);
  EXPECT_NE(same, c);  // a copy: its output ids are its own
  // Changing the copy must not reach the source; the next line reads the source's id again.
  zul_display_head_set_output_id(zul_display_layout_get_head(same, 0), 43);
  EXPECT_EQ(zul_display_head_get_output_id(zul_display_layout_get_head(c, 0)), 42u);
  ZulDisplayLayout *rebuilt = zul_display_layout_clamp(c, 100, 100, 0);
  // A rebuilt head starts with output id 0, so callers have to assign ids after a clamp that
  // changes something. The primary flag does carry over.
  EXPECT_EQ(zul_display_head_get_output_id(zul_display_layout_get_head(rebuilt, 0)), 0u);
  EXPECT_TRUE(zul_display_head_is_primary(zul_display_layout_get_head(rebuilt, 0)));
  zul_display_layout_unref(rebuilt);
  zul_display_layout_unref(same);
  zul_display_layout_unref(c);
}

// ---- the C interface -------------------------------------------------------------------

TEST(LayoutC, BuildReadAndShare) {
  // The right-hand head is passed first on purpose: index 0 of the finished layout is the left
  // one, so the constructor sorts.
  const ZulRect r0{1920, 0, 1280, 1024}, r1{0, 0, 1920, 1080};
  ZulDisplayHead *h0 = zul_display_head_new("right", &r0, FALSE, 96);
  ZulDisplayHead *h1 = zul_display_head_new("left\xFF", &r1, TRUE, 0);
  ZulDisplayHead *heads[] = {h0, h1};
  ZulDisplayLayout *l = zul_display_layout_new(2, heads);
  // The layout does not depend on the caller's heads after construction, so they can be freed at
  // once, and the caller still has to free them.
  zul_display_head_free(h0);
  zul_display_head_free(h1);

  ASSERT_EQ(zul_display_layout_get_n_heads(l), 2u);
  // An index equal to the count gives null instead of stopping the process.
  EXPECT_EQ(zul_display_layout_get_head(l, 2), nullptr);
  // Borrowed from the layout: it is not freed here and is used only while the layout is held.
  const ZulDisplayHead *first = zul_display_layout_get_head(l, 0);
  gchar *name = zul_display_head_get_name(first);
  EXPECT_STREQ(name, "left\xEF\xBF\xBD");  // invalid UTF-8 replaced
  // The id comes from the repaired name, not from the bytes passed in. The name itself is a new
  // string that the caller frees.
  EXPECT_EQ(zul_display_head_get_id(first), g_quark_from_string(name));
  g_free(name);
  EXPECT_TRUE(zul_display_head_is_primary(first));
  EXPECT_EQ(zul_display_head_get_dpi(first), 0u);
  EXPECT_EQ(zul_display_head_get_dpi(zul_display_layout_get_head(l, 1)), 96u);
  // One head of the two was given dpi 0, which counts as unset here, so the layout as a whole is
  // not set.
  EXPECT_FALSE(zul_display_layout_has_dpi_set(l));
  ZulRect rect;
  zul_display_head_get_rect(zul_display_layout_get_head(l, 1), &rect);
  EXPECT_EQ(Rect::from_c(rect), Rect::from_c(r0));
  zul_display_layout_get_bounding_rect(l, &rect);
  EXPECT_EQ(Rect::from_c(rect), (Rect{0, 0, 3200, 1080}));
  zul_display_layout_get_max_head_rect(l, &rect);
  EXPECT_EQ(Rect::from_c(rect), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(zul_display_layout_get_area(l), 1920u * 1080 + 1280u * 1024);
  gchar *description = zul_display_layout_get_description(l);
  EXPECT_STREQ(description, "size 3200x1080 (head 1 (primary) - left\xEF\xBF\xBD: 0,0 1920x1080 0 dpi, head 2 - right: "
                            "1920,0 1280x1024 96 dpi)");
  g_free(description);

  // The output id is the one mutation, seen by every holder.
  ZulDisplayLayout *other = zul_display_layout_ref(l);
  zul_display_head_set_output_id(zul_display_layout_get_head(l, 1), 7);
  EXPECT_EQ(zul_display_head_get_output_id(zul_display_layout_get_head(other, 1)), 7u);
  // Copying through the boxed type yields the same pointer, not a duplicate, so boxed holders also
  // see output ids set later. Freeing the copy leaves the layout usable.
  auto *boxed = static_cast<ZulDisplayLayout *>(g_boxed_copy(zul_display_layout_get_type(), l));
  EXPECT_EQ(boxed, l);
  g_boxed_free(zul_display_layout_get_type(), boxed);
  zul_display_layout_unref(other);

  EXPECT_TRUE(zul_display_layout_equal(l, l));
  // Same geometry as the layout built by hand, but with the parser's names head-0 and head-1 and
  // no dpi.
  ZulDisplayLayout *parsed = zul_display_layout_new_from_string("1920x1080,1280x1024+1920+0", nullptr);
  EXPECT_FALSE(zul_display_layout_equal(l, parsed));  // names and dpi differ
  // Even with a tolerance of 0 this comparison skips names and dpi, so it is looser than plain
  // equality.
  EXPECT_TRUE(zul_display_layout_equal_with_epsilon(l, parsed, 0));
  EXPECT_TRUE(zul_display_layout_matches(l, parsed, ZUL_DISPLAY_LAYOUT_MATCH_SIZE | ZUL_DISPLAY_LAYOUT_MATCH_POSITION));
  EXPECT_FALSE(zul_display_layout_matches(l, parsed, ZUL_DISPLAY_LAYOUT_MATCH_NAME));
  zul_display_layout_unref(parsed);

  // g_value_set_boxed stores what the boxed copy returns, hence the same pointer again. Unsetting
  // the value gives up that share before the test's own unref.
  GValue value = G_VALUE_INIT;
  g_value_init(&value, zul_display_layout_get_type());
  g_value_set_boxed(&value, l);
  EXPECT_EQ(g_value_get_boxed(&value), l);
  g_value_unset(&value);
  EXPECT_STREQ(g_type_name(zul_display_layout_get_type()), "ZulDisplayLayout");
  EXPECT_STREQ(g_type_name(zul_display_head_get_type()), "ZulDisplayHead");
  zul_display_layout_unref(l);

  // With a count of 0 the array may be null.
  ZulDisplayLayout *empty = zul_display_layout_new(0, nullptr);
  EXPECT_EQ(zul_display_layout_get_n_heads(empty), 0u);
  zul_display_layout_unref(empty);
}

// The C parser reports failure by a null return and fills the error with the same text as the C++
// parser, under the GIO error domain.
TEST(LayoutC, ParseErrorsAreGErrors) {
  GError *error = nullptr;
  EXPECT_EQ(zul_display_layout_new_from_string("1920x+1080", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "Invalid or non positive height in display descriptor '+1080'");
  g_error_free(error);
  EXPECT_EQ(zul_display_layout_new_from_string("bad", nullptr), nullptr);  // no error return wanted
  // GLib expects an error location to hold null on entry, and after g_error_free the old pointer
  // is dangling.
  error = nullptr;
  // The bad byte appears in the message as the replacement character, so the error text remains
  // valid UTF-8, as GLib requires of messages.
  EXPECT_EQ(zul_display_layout_new_from_string("\xFFx1", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Invalid or non positive width in display descriptor '\xEF\xBF\xBDx1'");
  g_error_free(error);
}

TEST(LayoutCDeathTest, NullArgumentsStop) {
  EXPECT_DEATH(zul_display_layout_get_n_heads(nullptr), "assertion failed: !this.is_null\\(\\)");
  // A valid first argument, so that the check on the second one is the one that fires.
  ZulDisplayLayout *l = zul_display_layout_new(0, nullptr);
  EXPECT_DEATH(zul_display_layout_equal(l, nullptr), "assertion failed: !other.is_null\\(\\)");
  EXPECT_DEATH(zul_display_head_is_primary(nullptr), "assertion failed: !display_head.is_null\\(\\)");
  const ZulRect r{};
  // The other pointer is valid in each of these two calls, so each message can come only from the
  // argument under test.
  EXPECT_DEATH(zul_display_head_new(nullptr, &r, FALSE, 0), "assertion failed: !name.is_null\\(\\)");
  EXPECT_DEATH(zul_display_head_new("a", nullptr, FALSE, 0), "assertion failed: !rect.is_null\\(\\)");
  EXPECT_DEATH(zul_display_layout_new_from_string(nullptr, nullptr),
               "assertion failed: !layout_descriptor.is_null\\(\\)");
  zul_display_layout_unref(l);
}

}  // namespace
