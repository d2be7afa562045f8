#include "session/model/streaming_geometry.hpp"

namespace zul::viewer::session {

VisibleRect centre_document(VisibleRect r, bool has_document, double w, double h) {
  if (!has_document) return r;
  if (r.width > w) r.x = (w - r.width) * 0.5;
  if (r.height > h) r.y = (h - r.height) * 0.5;
  return r;
}

DocumentOffset centring_offset(double visible_width, double visible_height, double w, double h) {
  const VisibleRect r = centre_document({0, 0, visible_width, visible_height}, true, w, h);
  return {-r.x, -r.y};
}

}  // namespace zul::viewer::session
