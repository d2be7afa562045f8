#include "util/rect.h"

namespace zul {

void append_translated(std::vector<Rect> &out, const std::vector<Rect> &source, std::int32_t dx, std::int32_t dy) {
  for (const Rect &r : source)
    out.push_back({r.x + static_cast<std::uint32_t>(dx), r.y + static_cast<std::uint32_t>(dy), r.width, r.height});
}

}  // namespace zul
