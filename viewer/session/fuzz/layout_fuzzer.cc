// Random local monitors and remote layouts through the session models.
// Byte 0 picks the road:
//   0 monitors: up to 8 of (x, y: signed 16-bit; width, height: 16-bit;
//     scale 1-3; selected), then the monitor picker's rules and the layout
//     built from them, with and without high density and caps
//   1 remote heads: up to 16 of (x, y, width, height: 32-bit) and a scale
//     byte, through the view frames, the label, the offered sizes and a
//     requested size
// Invariants: nothing crashes or hangs; one head per monitor, x and y
// starting at 0; a layout in points equals the monitors moved to the
// origin; frames stay inside the container, never negative; and the heap
// held by the results stays within 1 KiB per item plus 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "session/model/display_views.hpp"
#include "session/model/monitor.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace zul::viewer;
using namespace zul::viewer::session;

std::size_t layout_fuzz_held() {
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

struct LayoutFuzzReader {
  const std::uint8_t *p;
  std::size_t n;
  template <class T>
  T take() {
    T v{};
    const std::size_t k = std::min(sizeof(T), n);
    std::memcpy(&v, p, k);
    p += k, n -= k;
    return v;
  }
};

void layout_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

void layout_fuzz_budget(std::size_t before, std::size_t items) {
  const std::size_t now = layout_fuzz_held();
  if (now > before && now - before > 1024 * items + 64 * 1024) std::abort();
}

void layout_fuzz_monitors(LayoutFuzzReader &in) {
  const std::size_t count = in.take<std::uint8_t>() % 9;
  std::vector<Monitor> monitors;
  for (std::size_t i = 0; i < count; ++i) {
    Monitor m;
    m.screen = std::make_shared<ScreenDescription>();
    m.x = in.take<std::int16_t>();
    m.y = in.take<std::int16_t>();
    m.width = in.take<std::uint16_t>();
    m.height = in.take<std::uint16_t>();
    const std::uint8_t bits = in.take<std::uint8_t>();
    m.scale = 1 + bits % 3;
    m.selected = (bits & 0x80) != 0;
    monitors.push_back(std::move(m));
  }
  const std::uint8_t mode = in.take<std::uint8_t>();
  const std::size_t before = layout_fuzz_held();
  Monitor::constrainSelection(monitors);
  for (const auto &m : monitors)
    if (m.selected && std::count_if(monitors.begin(), monitors.end(), [](auto &x) { return x.selected; }) < 3)
      layout_fuzz_check(!m.frozen);
  if (!monitors.empty()) Monitor::assignPrimary(monitors, monitors.back().screen);

  const auto points = monitors;
  std::shared_ptr<ZulCocoaDisplayCaps> caps;
  if (mode & 2) caps = std::make_shared<ZulCocoaDisplayCaps>(8, in.take<std::uint16_t>(), in.take<std::uint16_t>());
  auto built = Monitor::buildLayout(monitors, (mode & 1) != 0, caps);
  const auto &heads = built.layout->heads();
  layout_fuzz_check(heads.size() == points.size());
  std::int64_t x0 = 0, y0 = 0;
  if (!points.empty()) {
    x0 = std::min_element(points.begin(), points.end(), [](auto &a, auto &b) { return a.x < b.x; })->x;
    y0 = std::min_element(points.begin(), points.end(), [](auto &a, auto &b) { return a.y < b.y; })->y;
  }
  bool at_x0 = heads.empty(), at_y0 = heads.empty();
  for (std::size_t i = 0; i < heads.size(); ++i) {
    at_x0 = at_x0 || heads[i]->x == 0;
    at_y0 = at_y0 || heads[i]->y == 0;
    if (!built.scaled || (mode & 1) == 0) {
      layout_fuzz_check(heads[i]->x == points[i].x - x0 && heads[i]->y == points[i].y - y0);
      layout_fuzz_check(heads[i]->width == points[i].width && heads[i]->height == points[i].height);
    }
  }
  layout_fuzz_check(at_x0 && at_y0);
  layout_fuzz_budget(before, count);
}

void layout_fuzz_heads(LayoutFuzzReader &in) {
  const std::size_t count = in.take<std::uint8_t>() % 17;
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads;
  for (std::size_t i = 0; i < count; ++i) {
    auto h = std::make_shared<ZulCocoaDisplayHead>();
    h->x = in.take<std::uint32_t>();
    h->y = in.take<std::uint32_t>();
    h->width = in.take<std::uint32_t>();
    h->height = in.take<std::uint32_t>();
    heads.push_back(std::move(h));
  }
  const double factor = 1 + in.take<std::uint8_t>() % 4;
  const std::size_t before = layout_fuzz_held();
  ZulCocoaDisplayLayout layout(heads);
  if (in.take<std::uint8_t>() & 1) layout.setVirtualSize({in.take<std::uint16_t>() * 1.0, in.take<std::uint16_t>() * 1.0});
  const auto plan = plan_display_views(layout, factor);
  layout_fuzz_check(plan.heads.size() == layout.heads().size());
  for (const auto &f : plan.heads) {
    layout_fuzz_check(f.x >= 0 && f.y >= 0 && f.width >= 0 && f.height >= 0);
    layout_fuzz_check(f.x + f.width <= plan.width * (1 + 1e-9) + 1e-6);
    layout_fuzz_check(f.y + f.height <= plan.height * (1 + 1e-9) + 1e-6);
  }
  const auto w = static_cast<std::uint32_t>(std::min(layout.virtualSize().width, 4294967295.0));
  const auto h = static_cast<std::uint32_t>(std::min(layout.virtualSize().height, 4294967295.0));
  const auto label = resolution_label(w, h, layout.heads().size());
  layout_fuzz_check(!label.empty());
  const auto caps = std::make_shared<ZulCocoaDisplayCaps>(1, in.take<std::uint16_t>(), in.take<std::uint16_t>());
  const auto offered = fixed_resolutions(w, h, caps);
  layout_fuzz_check(offered.size() <= 6);
  const auto size = requested_size(Resolution::automatic(), plan.width, plan.height, factor);
  layout_fuzz_check(size.has_value());
  layout_fuzz_budget(before, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  LayoutFuzzReader in{data + 1, size - 1};
  if (data[0] % 2 == 0)
    layout_fuzz_monitors(in);
  else
    layout_fuzz_heads(in);
  return 0;
}
