/*
 * Works out where a document is drawn in a visible area: place_document picks scale and offsets,
 * and unscaled it goes through centring_offset, which runs centre_document from a zero origin and
 * negates the result.
 */
#include "session/model/streaming_geometry.hpp"

#include <algorithm>

namespace zul::viewer::session {

VisibleRect centre_document(VisibleRect r, bool has_document, double w, double h) {
  if (!has_document) return r;
  if (r.width > w) r.x = (w - r.width) * 0.5;
  if (r.height > h) r.y = (h - r.height) * 0.5;
  return r;
}

DocumentOffset centring_offset(double visible_width, double visible_height, double w, double h) {
  const VisibleRect r = centre_document({0, 0, visible_width, visible_height}, true, w, h);
  // An 800-wide area over a 600-wide document gives r.x = (600 - 800) * 0.5 = -100, so the margin
  // is 100.
  return {-r.x, -r.y};
}

DocumentPlacement place_document(bool fit, double area_width, double area_height, double w, double h) {
  // The negated comparisons also refuse NaN, and they keep the divisions below from a zero size;
  // the answer is then scale 1 with no offset.
  if (!(w > 0) || !(h > 0) || !(area_width > 0) || !(area_height > 0)) return {};
  if (!fit) {
    const auto offset = centring_offset(area_width, area_height, w, h);
    return {1, offset.x, offset.y};
  }
  const double scale = std::min(area_width / w, area_height / h);
  return {scale, (area_width - w * scale) * 0.5, (area_height - h * scale) * 0.5};
}

}  // namespace zul::viewer::session
