// Random server and wished layouts through match_layouts. Input: a count
// byte for each layout (up to 16 heads), then per head x, y, width, height
// (32-bit each). Invariants: nothing crashes; a pairing exists only for
// equal counts, is a permutation, and pairs heads at the same origin that
// are 0 … 7 pixels wider and taller on the wished side; the heap held by
// the result stays within 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/model/multi_monitor.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

std::size_t match_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

void match_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

struct MatchFuzzReader {
  const std::uint8_t *p;
  std::size_t n;
  std::uint32_t u32() {
    std::uint32_t v = 0;
    const std::size_t k = std::min<std::size_t>(4, n);
    std::memcpy(&v, p, k);
    p += k, n -= k;
    return v;
  }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

std::shared_ptr<ZulCocoaDisplayLayout> match_fuzz_layout(MatchFuzzReader &in) {
  const std::size_t count = in.u8() % 17;
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads;
  for (std::size_t i = 0; i < count; ++i) {
    auto h = std::make_shared<ZulCocoaDisplayHead>();
    // Small values make equal origins likely.
    h->x = in.u32() % 4096, h->y = in.u32() % 4096;
    h->width = in.u32(), h->height = in.u32();
    heads.push_back(h);
  }
  return std::make_shared<ZulCocoaDisplayLayout>(heads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zul::viewer::session;
  MatchFuzzReader in{data, size};
  const auto server = match_fuzz_layout(in);
  const auto wished = match_fuzz_layout(in);
  const std::size_t before = match_fuzz_held();
  {
    const auto pairing = match_layouts(*server, *wished);
    if (pairing) {
      const auto &r = server->heads();
      const auto &l = wished->heads();
      match_fuzz_check(r.size() == l.size() && pairing->size() == r.size());
      std::vector<bool> used(l.size(), false);
      for (std::size_t i = 0; i < pairing->size(); ++i) {
        const std::size_t j = (*pairing)[i];
        match_fuzz_check(j < l.size() && !used[j]);
        used[j] = true;
        match_fuzz_check(r[i]->x == l[j]->x && r[i]->y == l[j]->y);
        match_fuzz_check(l[j]->width >= r[i]->width && l[j]->width - r[i]->width <= 7);
        match_fuzz_check(l[j]->height >= r[i]->height && l[j]->height - r[i]->height <= 7);
      }
    } else {
      // Same heads on both sides always pair.
      match_fuzz_check(match_layouts(*server, *server).has_value());
    }
    const std::size_t held = match_fuzz_held();
    match_fuzz_check(held < before || held - before <= 65536);
  }
  return 0;
}
