#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "quic/interval_set.h"
#include "support/heap_in_use.hpp"
#include "quic/pn_map.h"
#include "quic/reassembler.h"
#include "quic/ring.h"

namespace quic {
namespace {

using Set = IntervalSet<VarInt>;
using I = Interval<VarInt>;

VarInt v(uint64_t x) { return VarInt::unchecked(x); }

std::vector<std::pair<uint64_t, uint64_t>> items(const Set &s) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto &iv : s) out.emplace_back(iv.start.value(), iv.end.value());
  return out;
}

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

Set make(Pairs p, size_t limit = SIZE_MAX) {
  Set s = Set::with_limit(limit);
  for (auto [a, b] : p) EXPECT_TRUE(s.insert(v(a), v(b)).is_ok());
  return s;
}

TEST(IntervalSet, InsertCases) {
  Set s = make({{1, 3}});
  ASSERT_TRUE(s.insert(v(5), v(9)).is_ok());
  EXPECT_EQ(items(s), (Pairs{{1, 3}, {5, 9}}));
  ASSERT_TRUE(s.insert(v(4), v(4)).is_ok());
  EXPECT_EQ(items(s), (Pairs{{1, 9}}));
  ASSERT_TRUE(s.insert(v(2), v(3)).is_ok());
  EXPECT_EQ(items(s), (Pairs{{1, 9}}));
  Set t = make({{1, 3}, {5, 9}, {20, 30}});
  ASSERT_TRUE(t.insert(v(0), v(100)).is_ok());
  EXPECT_EQ(items(t), (Pairs{{0, 100}}));
  Set u = make({{1, 5}});
  ASSERT_TRUE(u.insert(v(6), v(9)).is_ok());
  EXPECT_EQ(items(u), (Pairs{{1, 9}}));
  Set w = make({{1, 5}});
  ASSERT_TRUE(w.insert(v(7), v(9)).is_ok());
  EXPECT_EQ(w.interval_len(), 2u);
  EXPECT_EQ(w.insert(v(5), v(4)).error(), IntervalSetError::InvalidInterval);
  Set x = make({{1, 2}, {4, 5}, {7, 8}});
  ASSERT_TRUE(x.insert(v(0), v(100)).is_ok());
  EXPECT_EQ(items(x), (Pairs{{0, 100}}));
  Set top;
  ASSERT_TRUE(top.insert(v(VarInt::MAX - 1), v(VarInt::MAX)).is_ok());
  ASSERT_TRUE(top.insert(v(VarInt::MAX), v(VarInt::MAX)).is_ok());
  EXPECT_EQ(top.interval_len(), 1u);
}

TEST(IntervalSet, Limits) {
  Set s = make({{1, 3}, {5, 7}}, 2);
  EXPECT_EQ(s.insert(v(10), v(10)).error(), IntervalSetError::LimitExceeded);
  EXPECT_EQ(items(s), (Pairs{{1, 3}, {5, 7}}));
  ASSERT_TRUE(s.insert(v(8), v(8)).is_ok());
  EXPECT_EQ(items(s), (Pairs{{1, 3}, {5, 8}}));
  Set r3 = make({{1, 9}}, 3);
  ASSERT_TRUE(r3.remove(v(4), v(6)).is_ok());
  EXPECT_EQ(items(r3), (Pairs{{1, 3}, {7, 9}}));
  Set r2 = make({{1, 9}}, 2);
  EXPECT_EQ(r2.remove(v(4), v(6)).error(), IntervalSetError::LimitExceeded);
  EXPECT_EQ(items(r2), (Pairs{{1, 9}}));
}

TEST(IntervalSet, RemoveAndIntersect) {
  Set a = make({{1, 9}});
  ASSERT_TRUE(a.remove(v(1), v(9)).is_ok());
  EXPECT_TRUE(a.is_empty());
  Set b = make({{1, 3}, {5, 9}});
  ASSERT_TRUE(b.remove(v(0), v(100)).is_ok());
  EXPECT_TRUE(b.is_empty());
  Set c = make({{1, 9}, {15, 30}});
  ASSERT_TRUE(c.remove(v(5), v(20)).is_ok());
  EXPECT_EQ(items(c), (Pairs{{1, 4}, {21, 30}}));
  EXPECT_EQ(c.remove(v(3), v(2)).error(), IntervalSetError::InvalidInterval);

  Set d = make({{0, 100}});
  intersection::apply(d, make({{10, 20}, {30, 40}}));
  EXPECT_EQ(items(d), (Pairs{{10, 20}, {30, 40}}));
  Set e = make({{0, 100}});
  intersection::apply(e, Set{});
  EXPECT_TRUE(e.is_empty());

  EXPECT_EQ(I::from_range_bounds(I::Bound::included(v(1)), I::Bound::excluded(v(5))).value(), (I{v(1), v(4)}));
  EXPECT_EQ(I::from_range_bounds(I::Bound::excluded(v(1)), I::Bound::included(v(5))).value(), (I{v(2), v(5)}));
  EXPECT_TRUE(I::from_range_bounds(I::Bound::included(v(1)), I::Bound::excluded(v(0))).is_err());
  EXPECT_TRUE(I::from_range_bounds(I::Bound::excluded(v(VarInt::MAX)), I::Bound::included(v(VarInt::MAX))).is_err());
  EXPECT_TRUE(I::from_range_bounds(I::Bound::unbounded(), I::Bound::included(v(3))).is_err());
}

TEST(IntervalSet, PacketNumberBounds) {
  IntervalSet<PacketNumber> s;
  auto pn = [](uint64_t n) { return PacketNumber::create(PacketNumberSpace::Handshake, n); };
  ASSERT_TRUE(s.insert(pn(1), pn(3)).is_ok());
  ASSERT_TRUE(s.insert(pn(4), pn(4)).is_ok());
  EXPECT_EQ(s.interval_len(), 1u);
  EXPECT_EQ(s.max_value()->space(), PacketNumberSpace::Handshake);
  ASSERT_TRUE(s.remove(pn(2), pn(2)).is_ok());
  EXPECT_FALSE(s.contains(pn(2)));
  EXPECT_TRUE(s.contains(pn(3)));
}

// The model of a set of small values: one flag per value. (A std::set of
// every value held cost one allocation per value, which made this the
// slowest test under ASan.)
class PointModel {
 public:
  // Values of the random test stay below 600 + 120 + 2.
  static constexpr uint64_t kSpan = 1024;

  bool count(uint64_t x) const { return x < kSpan && held_[x]; }
  void insert(uint64_t a, uint64_t b) {
    for (uint64_t x = a; x <= b; ++x) held_.at(x) = true;
  }
  void erase(uint64_t a, uint64_t b) {
    for (uint64_t x = a; x <= b && x < kSpan; ++x) held_[x] = false;
  }
  // How many values of [a, b] are held.
  uint64_t held_in(uint64_t a, uint64_t b) const {
    uint64_t n = 0;
    for (uint64_t x = a; x <= b && x < kSpan; ++x) n += held_[x];
    return n;
  }
  // Keeps only the values `other` holds too.
  void intersect(const PointModel &other) {
    for (uint64_t x = 0; x < kSpan; ++x) held_[x] = held_[x] && other.held_[x];
  }
  // How many runs of consecutive values are held.
  size_t runs() const {
    size_t n = 0;
    for (uint64_t x = 0; x < kSpan; ++x) n += held_[x] && (x == 0 || !held_[x - 1]);
    return n;
  }
  // The held values, ascending.
  std::vector<uint64_t> values() const {
    std::vector<uint64_t> out;
    for (uint64_t x = 0; x < kSpan; ++x)
      if (held_[x]) out.push_back(x);
    return out;
  }

 private:
  std::array<bool, kSpan> held_{};
};

// Checks the invariants and that the set holds exactly the model's values.
void check_same(const Set &s, const PointModel &model) {
  uint64_t prev_end = 0;
  bool first = true;
  for (const auto &iv : s) {
    ASSERT_LE(iv.start, iv.end);
    if (!first) {
      ASSERT_GE(iv.start.value(), prev_end + 2);
    }
    prev_end = iv.end.value();
    first = false;
  }
  const std::vector<uint64_t> values = model.values();
  auto it = values.begin();
  for (const auto &iv : s)
    for (uint64_t x = iv.start.value(); x <= iv.end.value(); ++x, ++it) ASSERT_TRUE(it != values.end() && *it == x);
  ASSERT_TRUE(it == values.end());
}

size_t model_intervals(const PointModel &m) { return m.runs(); }

// Scattered: writes anywhere in [0, 600). InOrder: the shapes of packet
// numbers received and of data sent, which the set answers without a
// search: inserts at, touching, overlapping or just past the highest value
// held, removes from at or below the lowest into (or past) the first
// interval, and now and then anywhere.
enum class Ops { Scattered, InOrder };

void random_against_model(size_t limit, uint32_t seed, Ops ops = Ops::Scattered) {
  std::mt19937_64 rng(seed);
  const uint64_t U = 600;
  Set s = Set::with_limit(limit);
  PointModel model;
  for (int op = 0; op < 100000; ++op) {
    int kind = static_cast<int>(rng() % 10);
    uint64_t a = rng() % U, len = rng() % (rng() % 4 == 0 ? 120 : 8);
    if (ops == Ops::InOrder && rng() % 8 != 0) {
      len = rng() % 8;
      if (kind < 5) {
        const uint64_t top = s.is_empty() ? rng() % 50 : s.max_value()->value();
        a = top + rng() % 4;
        a = a > 0 ? a - 1 : 0;  // overlapping the last value, touching, or a gap of one or two
      } else {
        const uint64_t low = s.is_empty() ? 0 : s.min_value()->value();
        a = low > 2 ? low - rng() % 3 : low;
      }
      // The values march up: start again low once they near the model's end.
      if (a + len >= U + 120) {
        ASSERT_TRUE(s.remove(v(0), v(PointModel::kSpan)).is_ok());
        model.erase(0, PointModel::kSpan);
        continue;
      }
    }
    uint64_t b = a + len;
    if (kind < 5) {
      // A new separate interval when nothing in [a - 1, b + 1] is held.
      bool separate = model.held_in(a == 0 ? 0 : a - 1, b + 1) == 0;
      auto r = s.insert(v(a), v(b));
      if (r.is_err()) {
        ASSERT_EQ(r.error(), IntervalSetError::LimitExceeded);
        ASSERT_TRUE(separate);
        ASSERT_GE(model_intervals(model), limit);
      } else {
        model.insert(a, b);
      }
    } else if (kind < 9) {
      // A split when a - 1 .. b + 1 all lie in one held run.
      bool split = a > 0 && model.held_in(a - 1, b + 1) == b - a + 3;
      auto r = s.remove(v(a), v(b));
      if (r.is_err()) {
        ASSERT_EQ(r.error(), IntervalSetError::LimitExceeded);
        ASSERT_TRUE(split);
        ASSERT_GE(model_intervals(model) + 1, limit);
      } else {
        model.erase(a, b);
      }
    } else if (limit == SIZE_MAX) {
      Set other;
      PointModel omodel;
      for (int k = 0; k < 6; ++k) {
        uint64_t c = rng() % U, d = c + rng() % 60;
        ASSERT_TRUE(other.insert(v(c), v(d)).is_ok());
        omodel.insert(c, d);
      }
      intersection::apply(s, other);
      model.intersect(omodel);
    }
    uint64_t probe = rng() % (U + 130);
    ASSERT_EQ(s.contains(v(probe)), model.count(probe)) << "op " << op;
    if (op % 50 == 0) check_same(s, model);
    if (::testing::Test::HasFatalFailure()) return;
  }
  check_same(s, model);
}

TEST(IntervalSet, RandomAgainstStdSet) { random_against_model(SIZE_MAX, 11); }
TEST(IntervalSet, RandomAgainstStdSetWithLimit) { random_against_model(8, 12); }
TEST(IntervalSet, InOrderAgainstModel) { random_against_model(SIZE_MAX, 13, Ops::InOrder); }
TEST(IntervalSet, InOrderAgainstModelWithLimit) { random_against_model(4, 14, Ops::InOrder); }

// ---------------------------------------------------------------------------

using PnMap = packet_number::Map<int>;
PacketNumber pn(uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }

TEST(PacketNumberMap, Growth) {
  PnMap m;
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.capacity(), 8u);
  for (int i = 0; i < 8; ++i) m.insert(pn(i), i);
  EXPECT_EQ(m.capacity(), 8u);
  m.insert(pn(8), 8);
  EXPECT_EQ(m.capacity(), 16u);
  PnMap g;
  g.insert(pn(0), 0);
  g.insert(pn(100), 100);
  EXPECT_EQ(g.capacity(), 128u);
  EXPECT_EQ(*g.get(pn(100)), 100);
  EXPECT_EQ(g.get(pn(50)), nullptr);
}

TEST(PacketNumberMap, Removal) {
  PnMap m;
  for (int n : {0, 1, 2, 5, 9}) m.insert(pn(n), n);
  {
    auto it = m.remove_range(pn(0), pn(2));
    int count = 0;
    while (auto e = it.next()) ++count;
    EXPECT_EQ(count, 3);
  }
  EXPECT_EQ(m.start(), pn(5));
  EXPECT_EQ(m.head(), 5u);
  { auto it = m.remove_range(pn(6), pn(9)); }
  EXPECT_EQ(m.end(), pn(5));
  EXPECT_EQ(*m.get(pn(5)), 5);

  PnMap full;
  for (int i = 0; i < 10; ++i) full.insert(pn(i), i);
  { auto it = full.remove_range(pn(3), pn(4)); }
  EXPECT_EQ(full.start(), pn(0));
  EXPECT_EQ(full.end(), pn(9));
  EXPECT_EQ(full.get(pn(3)), nullptr);
  EXPECT_EQ(full.get(pn(4)), nullptr);
  {
    auto it = full.remove_range(pn(5), pn(8));
    auto first = it.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, pn(5));
  }  // dropped after one item: the rest of the range is emptied too
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(full.get(pn(i)), nullptr);
  { auto it = full.remove_range(pn(0), pn(100)); }
  EXPECT_TRUE(full.is_empty());
  full.insert(pn(77), 77);
  EXPECT_EQ(full.start(), pn(77));
  EXPECT_EQ(full.head(), 0u);

  PnMap c;
  for (int i = 10; i <= 20; ++i) c.insert(pn(i), i);
  size_t cap = c.capacity();
  c.clear();
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(c.capacity(), cap);

  PnMap u;
  u.insert(pn(3), 1);
  u.insert_or_update(pn(3), 2, [](int &existing, int fresh) { existing += 10 * fresh; });
  EXPECT_EQ(*u.get(pn(3)), 21);
}

TEST(PacketNumberMap, RandomAgainstStdMap) {
  std::mt19937_64 rng(21);
  PnMap m;
  std::map<uint64_t, int> model;
  uint64_t next = 0;
  for (int op = 0; op < 100000; ++op) {
    int kind = static_cast<int>(rng() % 10);
    if (kind < 5) {
      next += 1 + (rng() % 16 == 0 ? rng() % 300 : rng() % 3);
      int val = static_cast<int>(rng());
      m.insert(pn(next), val);
      model[next] = val;
    } else if (kind < 6 && !model.empty()) {
      // update an existing number (or re-add one at or above the oldest)
      uint64_t lo = model.begin()->first;
      uint64_t n = lo + rng() % (next - lo + 1);
      int val = static_cast<int>(rng() % 1000);
      m.insert_or_update(pn(n), val, [](int &e, int f) { e ^= f; });
      if (model.count(n))
        model[n] ^= val;
      else
        model[n] = val;
    } else if (kind < 9) {
      uint64_t a = next > 400 ? next - rng() % 400 : rng() % (next + 1);
      if (rng() % 2 && !model.empty()) a = model.begin()->first - std::min<uint64_t>(model.begin()->first, rng() % 3);
      uint64_t b = a + rng() % (rng() % 3 == 0 ? 400 : 20);
      std::vector<std::pair<uint64_t, int>> got;
      {
        auto it = m.remove_range(pn(a), pn(b));
        size_t take = rng() % 4 == 0 ? 1 : SIZE_MAX;
        while (got.size() < take) {
          auto e = it.next();
          if (!e) break;
          got.emplace_back(e->first.as_u64(), e->second);
        }
      }
      std::vector<std::pair<uint64_t, int>> want;
      for (auto it = model.lower_bound(a); it != model.end() && it->first <= b;) {
        want.emplace_back(*it);
        it = model.erase(it);
      }
      want.resize(std::min(want.size(), got.size()));
      ASSERT_EQ(got, want) << "op " << op;
    } else if (rng() % 50 == 0) {
      m.clear();
      model.clear();
    }
    if (op % 25 == 0) {
      std::vector<std::pair<uint64_t, int>> all;
      m.for_each([&](PacketNumber p, int val) { all.emplace_back(p.as_u64(), val); });
      std::vector<std::pair<uint64_t, int>> want(model.begin(), model.end());
      ASSERT_EQ(all, want) << "op " << op;
      if (!model.empty()) {
        ASSERT_EQ(m.start().as_u64(), model.begin()->first);
        ASSERT_EQ(m.end().as_u64(), model.rbegin()->first);
      } else {
        ASSERT_TRUE(m.is_empty());
      }
    }
    uint64_t probe = next > 50 ? next - rng() % 50 : rng() % (next + 1);
    const int *got = m.get(pn(probe));
    auto it = model.find(probe);
    ASSERT_EQ(got != nullptr, it != model.end()) << "op " << op;
    if (got) {
      ASSERT_EQ(*got, it->second);
    }
  }
}

// ---------------------------------------------------------------------------

using buffer::Reassembler;
using buffer::ReassemblerError;

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

TEST(Reassembler, GapsFillAndJoin) {
  Reassembler r;
  auto a = bytes(100, 0), b = bytes(100, 50), mid = bytes(4900, 7);
  ASSERT_TRUE(r.write_at(0, a).is_ok());
  ASSERT_TRUE(r.write_at(5000, b).is_ok());
  EXPECT_EQ(r.report(), 100u);
  EXPECT_EQ(r.total_received_len(), 100u);
  EXPECT_EQ(r.slots().size(), 2u);
  ASSERT_TRUE(r.write_at(100, mid).is_ok());
  EXPECT_EQ(r.total_received_len(), 5100u);
  EXPECT_EQ(r.report(), 5100u);
  std::vector<uint8_t> all;
  while (auto chunk = r.pop()) all.insert(all.end(), chunk->data(), chunk->data() + chunk->size());
  ASSERT_EQ(all.size(), 5100u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), all.begin()));
  EXPECT_TRUE(std::equal(mid.begin(), mid.end(), all.begin() + 100));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), all.begin() + 5000));
}

TEST(Reassembler, ConsumedDuplicatesAndFin) {
  Reassembler r;
  ASSERT_TRUE(r.write_at(0, bytes(10, 0)).is_ok());
  ASSERT_EQ(r.pop()->size(), 10u);
  // Starts below the read offset: only the rest is stored.
  ASSERT_TRUE(r.write_at(5, bytes(10, 5)).is_ok());
  EXPECT_EQ(r.report(), 5u);
  auto rest = r.pop();
  EXPECT_EQ((*rest)[0], 10);
  // Different bytes over stored ones are not stored.
  Reassembler d;
  ASSERT_TRUE(d.write_at(0, bytes(10, 0)).is_ok());
  ASSERT_TRUE(d.write_at(0, bytes(10, 100)).is_ok());
  EXPECT_EQ((*d.pop())[0], 0);

  Reassembler f;
  ASSERT_TRUE(f.write_at(0, bytes(200, 0)).is_ok());
  EXPECT_EQ(f.write_at(50, bytes(50, 0), true).error(), ReassemblerError::InvalidFin);
  Reassembler g;
  ASSERT_TRUE(g.write_at(90, bytes(10, 0), true).is_ok());
  EXPECT_EQ(g.write_at(100, bytes(1, 0)).error(), ReassemblerError::InvalidFin);
  EXPECT_EQ(g.write_at(0, bytes(10, 0), true).error(), ReassemblerError::InvalidFin);
  EXPECT_EQ(g.final_size(), 100u);
  Reassembler h;
  EXPECT_EQ(h.write_at(VarInt::MAX - 4, bytes(5, 0)).error(), ReassemblerError::OutOfRange);
  EXPECT_TRUE(h.write_at(VarInt::MAX - 5, bytes(5, 0)).is_ok());
  EXPECT_TRUE(h.slots().size() == 1);
}

TEST(Reassembler, SlotSizes) {
  Reassembler r;
  ASSERT_TRUE(r.write_at(0, bytes(10, 0), true).is_ok());
  ASSERT_EQ(r.slots().size(), 1u);
  EXPECT_EQ(r.slots()[0].end_allocated, 10u);
  EXPECT_EQ(r.slots()[0].capacity, 10u);
  Reassembler big;
  ASSERT_TRUE(big.write_at(70000, bytes(1, 0)).is_ok());
  ASSERT_TRUE(big.write_at(300000, bytes(1, 0)).is_ok());
  EXPECT_EQ(big.slots()[0].end_allocated, 81920u);   // a 16 KiB block
  EXPECT_EQ(big.slots()[1].end_allocated, 327680u);  // a 32 KiB block
  EXPECT_EQ(buffer::allocation_size(2'000'000), 65536u);
  EXPECT_EQ(big.slots()[0].debug(), "SlotInfo { start: 70000, end: 70001, end_allocated: 81920, len: 1, capacity: 1 }");
}

// A peer that leaves a hole after every byte: the bytes share a slot per
// block, so the memory held follows the span they cover, not a slot per byte.
TEST(Reassembler, ScatteredBytesShareSlots) {
  Reassembler r;
  uint8_t one = 0x5a;
  for (uint64_t off = 1; off < 65536; off += 2) ASSERT_TRUE(r.write_at(off, Bytes(&one, 1)).is_ok());
  size_t capacity = 0;
  for (const auto &slot : r.slots()) capacity += slot.capacity;
  EXPECT_EQ(r.slots().size(), 16u);  // one per 4 KiB block
  // Holes inside a slot are not gaps; the one byte missing where a block
  // starts is.
  EXPECT_EQ(r.gaps(), 16u);
  EXPECT_LE(capacity, 2u * 32768u);
  EXPECT_EQ(r.report(), 0u);
}

TEST(Reassembler, RandomOrderAgainstModel) {
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    size_t total = 1 + rng() % 200000;
    auto data = bytes(total, static_cast<uint8_t>(round));
    Reassembler r;
    std::vector<uint8_t> out;
    std::vector<bool> have(total, false);
    size_t contiguous = 0;
    for (int w = 0; w < 1500 && out.size() < total; ++w) {
      size_t off = rng() % total;
      size_t len = std::min<size_t>(total - off, 1 + rng() % 3000);
      bool fin = off + len == total && rng() % 2;
      ASSERT_TRUE(r.write_at(off, std::span<const uint8_t>(data).subspan(off, len), fin).is_ok());
      for (size_t i = off; i < off + len; ++i) have[i] = true;
      while (contiguous < total && have[contiguous]) ++contiguous;
      ASSERT_EQ(r.total_received_len(), contiguous);
      if (rng() % 3 == 0)
        while (auto c = r.pop_watermarked(1 + rng() % 5000)) out.insert(out.end(), c->data(), c->data() + c->size());
    }
    ASSERT_TRUE(r.write_at(0, data, true).is_ok());
    while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
    ASSERT_EQ(out, data);
    EXPECT_TRUE(r.is_reading_complete());
  }
}

// Reads of in-order data: at most one slot (one allocation block) per call,
// bounded by the watermark.
TEST(Reassembler, PopWatermarked) {
  Reassembler empty;
  EXPECT_FALSE(empty.pop());
  EXPECT_EQ(empty.consumed_len(), 0u);

  Reassembler gap;
  ASSERT_TRUE(gap.write_at(10, bytes(5, 0)).is_ok());
  EXPECT_FALSE(gap.pop());
  EXPECT_EQ(gap.consumed_len(), 0u);

  Reassembler r;
  auto data = bytes(5000, 3);
  ASSERT_TRUE(r.write_at(0, std::span<const uint8_t>(data).first(4096)).is_ok());
  EXPECT_FALSE(r.pop_watermarked(0));
  EXPECT_EQ(r.report(), 4096u);
  auto first = r.pop_watermarked(1000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::equal(first->data(), first->data() + first->size(), data.begin()) && first->size() == 1000u);
  EXPECT_EQ(r.consumed_len(), 1000u);
  ASSERT_TRUE(r.write_at(4096, std::span<const uint8_t>(data).subspan(4096)).is_ok());
  EXPECT_EQ(r.report(), 4000u);
  auto rest = r.pop();  // the rest of the first block only
  ASSERT_TRUE(rest);
  EXPECT_TRUE(std::equal(rest->data(), rest->data() + rest->size(), data.begin() + 1000) && rest->size() == 3096u);
  EXPECT_EQ(r.slots().size(), 1u);
  auto last = r.pop();
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::equal(last->data(), last->data() + last->size(), data.begin() + 4096) && last->size() == 904u);
  EXPECT_TRUE(r.slots().empty());
  EXPECT_FALSE(r.pop());
}

// Reads hand out the slot's own storage: bytes written into a slot are read
// without a copy, a partly read slot keeps filling the same buffer, and the
// chunks stay valid (and unchanged) after the slot is gone.
TEST(Reassembler, PopHandsOutSlotStorage) {
  Reassembler r;
  auto data = bytes(4096, 7);
  ASSERT_TRUE(r.write_at(0, std::span<const uint8_t>(data).first(100)).is_ok());
  auto a = r.pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 100u);
  EXPECT_EQ(r.consumed_len(), 100u);
  EXPECT_EQ(r.slot_count(), 0u);  // the slot's range (as far as it grew) was used up
  ASSERT_TRUE(r.write_at(100, std::span<const uint8_t>(data).subspan(100, 1900)).is_ok());
  auto b = r.pop_watermarked(900);
  auto c = r.pop_watermarked(900);
  ASSERT_TRUE(b && c);
  // Two reads of one slot share its buffer: the second starts where the
  // first ended.
  EXPECT_TRUE(b->shares_storage_with(*c));
  EXPECT_EQ(b->data() + b->size(), c->data());
  ASSERT_TRUE(r.write_at(2000, std::span<const uint8_t>(data).subspan(2000)).is_ok());
  while (auto d = r.pop()) EXPECT_FALSE(d->shares_storage_with(*a));
  EXPECT_TRUE(std::equal(a->data(), a->data() + 100, data.begin()));
  EXPECT_TRUE(std::equal(b->data(), b->data() + 900, data.begin() + 100));
  EXPECT_TRUE(std::equal(c->data(), c->data() + 900, data.begin() + 1000));
}

// The cap on gaps, with two allowed: writes that open a third are refused
// and change nothing; writes that extend a slot, fill in order, or land
// within the bridged distance of a slot are taken.
TEST(Reassembler, GapCap) {
  EXPECT_EQ(Reassembler().max_gaps(), Reassembler::DEFAULT_MAX_GAPS);
  EXPECT_STREQ(buffer::reassembler_error_text(ReassemblerError::TooManyGaps), "too many gaps");
  struct Step {
    uint64_t offset, len;
    bool refused;
    size_t gaps;  // after the step
  };
  const uint64_t bridged = Reassembler::BRIDGED_GAP;
  const uint64_t bridged_end = 10010 + bridged + 1;  // the first slot's end once the byte that bridges lands
  const Step steps[] = {
      {10000, 10, false, 1},                   // the gap before it
      {20000, 10, false, 2},                   //
      {30000, 10, true, 2},                    // past the last slot
      {15000, 10, true, 2},                    // inside a gap
      {10010 + bridged, 1, false, 2},          // a hole inside the slot, not a gap
      {bridged_end + bridged + 1, 1, true, 2},  // a byte further than a bridge reaches
      {20010, 9000, false, 2},                 // extends the last slot over blocks
      {0, 5, false, 2},                        // in order
      {5, 10000 - 5, false, 1},                // closes the first gap
      {40000, 10, false, 2},                   //
      {50000, 10, true, 2},                    //
      {10010, 9990, false, 1},                 // closes the hole and the second gap
      {50000, 10, false, 2},                   //
  };
  Reassembler r(2);
  auto data = bytes(60000, 1);
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << "write at " << s.offset << ", " << s.len << " bytes");
    std::vector<std::string> before;
    for (const auto &slot : r.slots()) before.push_back(slot.debug());
    uint64_t received = r.total_received_len();
    auto res = r.write_at(s.offset, std::span<const uint8_t>(data).subspan(s.offset, s.len));
    if (s.refused) {
      ASSERT_TRUE(res.is_err());
      EXPECT_EQ(res.error(), ReassemblerError::TooManyGaps);
      std::vector<std::string> after;
      for (const auto &slot : r.slots()) after.push_back(slot.debug());
      EXPECT_EQ(after, before);
      EXPECT_EQ(r.total_received_len(), received);
    } else {
      ASSERT_TRUE(res.is_ok());
    }
    EXPECT_EQ(r.gaps(), s.gaps);
  }
  // A refused write did not count towards the highest offset received: a FIN
  // at the end of what was taken is valid.
  EXPECT_TRUE(r.write_at(50000, std::span<const uint8_t>(data).subspan(50000, 10), true).is_ok());
  EXPECT_EQ(r.total_received_len(), 29010u);
  ASSERT_TRUE(r.write_at(29010, std::span<const uint8_t>(data).subspan(29010, 21000)).is_ok());
  EXPECT_EQ(r.gaps(), 0u);
  std::vector<uint8_t> out;
  while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
  EXPECT_TRUE(out.size() == 50010u && std::equal(out.begin(), out.end(), data.begin()));
  EXPECT_TRUE(r.is_reading_complete());
}

// Small writes close together (so slots join, holes open and close, and
// slots take over their neighbours in both directions), across the 64 KiB
// change of block size, against a model of which bytes arrived. The gap
// count must match the one the slots show.
TEST(Reassembler, SmallWritesAgainstModel) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const size_t total = 60000 + rng() % 20000;
    const size_t spread = 1 + rng() % 300;
    auto data = bytes(total, static_cast<uint8_t>(round));
    Reassembler r;
    std::vector<bool> have(total, false);
    std::vector<uint8_t> out;
    size_t contiguous = 0;
    for (int w = 0; w < 4000; ++w) {
      size_t off = std::min(total - 1, contiguous + rng() % (spread * 40));
      if (rng() % 2) off = rng() % total;
      size_t len = std::min<size_t>(total - off, 1 + rng() % spread);
      bool fin = off + len == total;
      ASSERT_TRUE(r.write_at(off, std::span<const uint8_t>(data).subspan(off, len), fin).is_ok()) << round;
      for (size_t i = off; i < off + len; ++i) have[i] = true;
      while (contiguous < total && have[contiguous]) ++contiguous;
      ASSERT_EQ(r.total_received_len(), contiguous) << "round " << round << " write " << w;
      ASSERT_EQ(r.report(), contiguous - out.size());
      if (rng() % 4 == 0) {
        while (auto c = r.pop_watermarked(1 + rng() % 700)) out.insert(out.end(), c->data(), c->data() + c->size());
        ASSERT_EQ(out.size(), contiguous);
      }
      if (w % 97 == 0) {
        auto slots = r.slots();
        size_t gaps = 0;
        uint64_t at = r.consumed_len();
        for (const auto &s : slots) {
          ASSERT_LT(at, s.end);
          ASSERT_EQ(s.start / buffer::allocation_size(s.start), (s.end - 1) / buffer::allocation_size(s.start));
          gaps += at < s.start;
          at = s.end;
        }
        ASSERT_EQ(r.gaps(), gaps) << "round " << round << " write " << w;
      }
    }
    ASSERT_TRUE(r.write_at(0, data, true).is_ok());
    EXPECT_EQ(r.gaps(), 0u);
    while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
    ASSERT_EQ(out, data) << round;
  }
}

// A stream read as it arrives: writes in order, of packet sizes and others,
// across the changes of block size, with reads at random points and now and
// then a write ahead of the data that the next in-order writes reach, or a
// retransmission of bytes held. Each
// slot stays inside its block, the gap count matches the slots, and the
// bytes come out as written.
TEST(Reassembler, InOrderWritesAcrossBlocks) {
  {
    // Bytes appended in order to a slot that once had a hole count as
    // arrived: a retransmission of them does not close a later hole.
    Reassembler r;
    auto data = bytes(300, 4);
    auto piece = [&](size_t from, size_t len) { return std::span<const uint8_t>(data).subspan(from, len); };
    ASSERT_TRUE(r.write_at(0, piece(0, 100)).is_ok());
    ASSERT_TRUE(r.write_at(110, piece(110, 10)).is_ok());  // a hole inside the slot
    ASSERT_TRUE(r.write_at(100, piece(100, 10)).is_ok());  // closed
    ASSERT_TRUE(r.write_at(120, piece(120, 100)).is_ok());  // in order
    ASSERT_TRUE(r.write_at(230, piece(230, 10)).is_ok());  // another hole, 220-230
    ASSERT_TRUE(r.write_at(210, piece(210, 10)).is_ok());  // again, bytes held
    EXPECT_EQ(r.total_received_len(), 220u);
    ASSERT_TRUE(r.write_at(220, piece(220, 10)).is_ok());
    EXPECT_EQ(r.total_received_len(), 240u);
    std::vector<uint8_t> out;
    while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
    EXPECT_TRUE(out.size() == 240u && std::equal(out.begin(), out.end(), data.begin()));
  }
  std::mt19937 rng(21);
  const size_t sizes[] = {1, 63, 1200, 1452, 1472, 4096, 5000, 70000};
  for (int round = 0; round < 6; ++round) {
    const size_t total = 1'300'000 + rng() % 100'000;
    auto data = bytes(total, static_cast<uint8_t>(round));
    Reassembler r;
    std::vector<bool> have(total, false);
    std::vector<uint8_t> out;
    size_t contiguous = 0;
    auto write = [&](size_t from, size_t len) {
      const bool fin = from + len == total;
      ASSERT_TRUE(r.write_at(from, std::span<const uint8_t>(data).subspan(from, len), fin).is_ok())
          << "round " << round << " at " << from;
      std::fill(have.begin() + static_cast<ptrdiff_t>(from), have.begin() + static_cast<ptrdiff_t>(from + len), true);
      while (contiguous < total && have[contiguous]) ++contiguous;
      ASSERT_EQ(r.total_received_len(), contiguous) << "round " << round << " at " << from;
    };
    while (contiguous < total) {
      if (rng() % 16 == 0 && contiguous + 3000 < total) {
        // A piece beyond the next write, which the in-order writes then
        // reach: past the bridged distance (a slot of its own) or within it
        // (a hole in the last slot).
        const size_t from = contiguous + (rng() % 2 ? 1500 + rng() % 1000 : 1 + rng() % Reassembler::BRIDGED_GAP);
        write(from, std::min<size_t>(total - from, 1 + rng() % 1472));
      }
      if (rng() % 4 == 0 && contiguous > r.consumed_len()) {
        // A retransmission of bytes held and not read yet, and of some
        // beyond them.
        const size_t from = r.consumed_len() + rng() % (contiguous - r.consumed_len());
        write(from, std::min<size_t>(total - from, contiguous - from + rng() % 100));
      }
      write(contiguous, std::min(total - contiguous, sizes[rng() % std::size(sizes)]));
      if (rng() % 3 == 0)
        while (auto c = r.pop_watermarked(1 + rng() % 20000)) out.insert(out.end(), c->data(), c->data() + c->size());
      uint64_t covered = r.consumed_len();
      size_t gaps = 0;
      for (const auto &s : r.slots()) {
        const uint64_t block = buffer::allocation_size(s.start);
        ASSERT_EQ(s.start / block, (s.end - 1) / block) << s.debug();
        ASSERT_LE(s.capacity, block) << s.debug();
        gaps += covered < s.start;
        covered = s.end;
      }
      ASSERT_EQ(r.gaps(), gaps) << "round " << round << " at " << contiguous;
    }
    while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
    ASSERT_EQ(out, data) << round;
    EXPECT_TRUE(r.is_reading_complete());
  }
}

size_t heap_in_use() { return zul::testing::heap_bytes_in_use(); }

// The adversarial pattern: one-byte writes that each leave a gap (the odd
// offsets, in shuffled order), then the bytes that close the gaps. Its cost
// was quadratic (these 320,000 writes took about 30 s) and it held 74 heap
// bytes per byte; now it takes tens of milliseconds and about 2.3 bytes per
// byte. The bounds are an order of magnitude loose, for a loaded machine
// and the sanitizers.
// A stream read as it arrives, in packets: once a packet-sized write
// outgrows the last slot's buffer the slot takes the rest of its block, so
// the bytes already there are copied once per block instead of at every
// doubling (1.2, 2.4, 4.8 ... KB); small in-order writes still only double
// it, and the bytes read back are the bytes written.
TEST(Reassembler, InOrderPacketsTakeTheRestOfTheBlock) {
  constexpr size_t kPacket = 1200;
  const uint64_t big_block = 1u << 20;  // 64 KiB blocks from here on
  auto data = bytes(big_block + 65536 + 5 * kPacket, 7);
  auto piece = [&](uint64_t from, size_t len) { return std::span<const uint8_t>(data).subspan(from, len); };
  Reassembler r;
  std::vector<uint8_t> out;
  auto drain = [&] {
    while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
  };
  // Offsets below 64 KiB: 4 KiB blocks.
  ASSERT_TRUE(r.write_at(0, piece(0, kPacket)).is_ok());
  ASSERT_EQ(r.slots().at(0).capacity, kPacket);
  ASSERT_TRUE(r.write_at(kPacket, piece(kPacket, kPacket)).is_ok());
  EXPECT_EQ(r.slots().at(0).capacity, 4096u);
  drain();
  // In a 64 KiB block, part-way through it.
  uint64_t at = out.size();
  for (; at + kPacket <= big_block; at += kPacket) ASSERT_TRUE(r.write_at(at, piece(at, kPacket)).is_ok());
  drain();
  ASSERT_TRUE(r.write_at(at, piece(at, static_cast<size_t>(big_block - at))).is_ok());
  drain();
  at = big_block;
  ASSERT_TRUE(r.write_at(at, piece(at, kPacket)).is_ok());
  ASSERT_TRUE(r.write_at(at + kPacket, piece(at + kPacket, kPacket)).is_ok());
  ASSERT_EQ(r.slots().size(), 1u);
  EXPECT_EQ(r.slots()[0].capacity, 65536u);
  at += 2 * kPacket;
  for (; at + kPacket <= big_block + 65536; at += kPacket) ASSERT_TRUE(r.write_at(at, piece(at, kPacket)).is_ok());
  EXPECT_EQ(r.slots().at(0).capacity, 65536u);
  drain();
  // One-byte writes in order: doubling only.
  const uint64_t small_from = at;
  for (; at < small_from + 40; ++at) ASSERT_TRUE(r.write_at(at, piece(at, 1)).is_ok());
  for (const auto &slot : r.slots()) EXPECT_LE(slot.capacity, 64u);
  drain();
  ASSERT_EQ(out.size(), at);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST(Reassembler, OneByteGapsCostBounds) {
  const size_t n = 160000;
  std::vector<uint64_t> odd(n), even(n);
  for (size_t i = 0; i < n; ++i) odd[i] = 2 * i + 1, even[i] = 2 * i;
  std::mt19937 rng(3);
  std::shuffle(odd.begin(), odd.end(), rng);
  std::shuffle(even.begin(), even.end(), rng);
  auto data = bytes(2 * n, 9);
  const auto started = std::chrono::steady_clock::now();
  const size_t heap_before = heap_in_use();
  Reassembler r(SIZE_MAX);
  for (uint64_t off : odd) ASSERT_TRUE(r.write_at(off, std::span<const uint8_t>(data).subspan(off, 1)).is_ok());
  const size_t held = heap_in_use() - heap_before;
  EXPECT_LE(held, 25 * n) << "heap bytes held for " << n << " scattered bytes";
  EXPECT_EQ(r.report(), 0u);
  for (uint64_t off : even) ASSERT_TRUE(r.write_at(off, std::span<const uint8_t>(data).subspan(off, 1)).is_ok());
  std::vector<uint8_t> out;
  while (auto c = r.pop()) out.insert(out.end(), c->data(), c->data() + c->size());
  EXPECT_EQ(out, data);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RingCursor, DerivedValuesAndDebug) {
  struct Case {
    uint32_t head, tail, size;
    const char *debug;
  };
  const Case cases[] = {
      {0, 0, 8, "Cursor { head: 0, tail: 0, len: 0, capacity: 7, is_empty: true, is_full: false, is_contiguous: true }"},
      {2, 5, 8, "Cursor { head: 2, tail: 5, len: 3, capacity: 7, is_empty: false, is_full: false, is_contiguous: true }"},
      {0, 7, 8, "Cursor { head: 0, tail: 7, len: 7, capacity: 7, is_empty: false, is_full: true, is_contiguous: true }"},
      {5, 2, 8, "Cursor { head: 5, tail: 2, len: 5, capacity: 7, is_empty: false, is_full: false, is_contiguous: false }"},
      {3, 2, 8, "Cursor { head: 3, tail: 2, len: 7, capacity: 7, is_empty: false, is_full: true, is_contiguous: false }"},
      {1, 0, 2, "Cursor { head: 1, tail: 0, len: 1, capacity: 1, is_empty: false, is_full: true, is_contiguous: false }"},
  };
  for (const Case &c : cases) EXPECT_EQ((ring::Cursor{c.head, c.tail, c.size}.debug()), c.debug);
}

TEST(RingDeque, DebugAndFillError) {
  ring::Deque d(8);
  EXPECT_EQ(d.debug(), "Deque { len: 0, capacity: 8 }");
  ASSERT_TRUE(d.fill(5).is_ok());
  EXPECT_EQ(d.debug(), "Deque { len: 5, capacity: 8 }");
  auto e = d.fill(4);
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().display(), "the buffer does not have enough capacity for the provided fill amount");
  EXPECT_EQ(d.len(), 5u);  // unchanged
  EXPECT_TRUE(d.fill(3).is_ok());
  EXPECT_TRUE(d.unfilled().first.empty());
  EXPECT_THROW(d.consume(9), wuk::Panic);
}

// The byte ring against a std::deque model: random writes into the unfilled
// region and random consumption keep the same bytes in the same order.
TEST(RingDeque, MatchesModel) {
  std::mt19937_64 rng(11);
  ring::Deque d(64);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int op = 0; op < 100000; ++op) {
    if (rng() % 2) {
      size_t n = rng() % 40;
      auto [a, b] = d.unfilled();
      ASSERT_EQ(a.size() + b.size(), d.remaining_capacity());
      if (n > d.remaining_capacity()) {
        ASSERT_TRUE(d.fill(n).is_err());
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        uint8_t v = next++;
        (i < a.size() ? a[i] : b[i - a.size()]) = v;
        model.push_back(v);
      }
      ASSERT_TRUE(d.fill(n).is_ok());
    } else {
      size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
      d.consume(n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(d.len(), model.size());
    auto [a, b] = d.filled();
    ASSERT_EQ(a.size() + b.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(i < a.size() ? a[i] : b[i - a.size()], model[i]);
  }
}

}  // namespace
}  // namespace quic
