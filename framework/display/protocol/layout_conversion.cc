/*
 * Builds the display model's layout from a decoded protobuf one, converting the heads one at a
 * time in message order and passing the list to the layout's constructor.
 */
#include "protocol/layout_conversion.h"

namespace zul::display::protocol {

zul::display::DisplayHead head_from_protocol(const protocol::DisplayHead &head) {
  zul::display::Rect rect;
  // protobuf-c leaves an absent submessage as a null pointer, so it is tested before its fields
  // are read.
  if (head.rect) rect = {head.rect->x, head.rect->y, head.rect->width, head.rect->height};
  // primary is false whatever the message says.
  return make_head(head.name ? head.name : "", rect, false, head.dpi);
}

zul::display::DisplayLayout layout_from_protocol(const protocol::DisplayLayout &layout) {
  std::vector<zul::display::DisplayHead> heads;
  heads.reserve(layout.n_display_heads);
  for (std::size_t i = 0; i < layout.n_display_heads; ++i) heads.push_back(head_from_protocol(*layout.display_heads[i]));
  return zul::display::DisplayLayout(std::move(heads));
}

}  // namespace zul::display::protocol
