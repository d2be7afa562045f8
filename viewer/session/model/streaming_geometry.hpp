// Where the streaming view shows its document: a document smaller than the
// visible area sits in the middle of it (equal margins), a larger one keeps
// the ordinary clamped scroll origin. The axes are decided independently.
#pragma once

namespace zul::viewer::session {

struct VisibleRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const VisibleRect &) const = default;
};

// `proposed` is the visible rectangle the scroller already clamped; the
// result keeps its size. Without a document (`has_document` false) it is
// returned unchanged.
VisibleRect centre_document(VisibleRect proposed, bool has_document, double document_width, double document_height);

// The document's offset inside the visible area: the margins of a centred
// document, 0 along an axis where it scrolls.
struct DocumentOffset {
  double x = 0, y = 0;
  bool operator==(const DocumentOffset &) const = default;
};
DocumentOffset centring_offset(double visible_width, double visible_height, double document_width,
                               double document_height);

// How the document is shown in an area of the given size: scaled to fit
// with its aspect kept (up or down, centred, letterboxed) or at its own
// size (centred where smaller, scrolled where larger). A point of the
// document at (x, y) shows at (x * scale + x_offset, y * scale + y_offset).
struct DocumentPlacement {
  double scale = 1, x_offset = 0, y_offset = 0;
  bool operator==(const DocumentPlacement &) const = default;
};
DocumentPlacement place_document(bool scale_to_fit, double area_width, double area_height, double document_width,
                                 double document_height);

}  // namespace zul::viewer::session
