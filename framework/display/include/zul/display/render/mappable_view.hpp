// Mappable views and display-view handles in C++: the display mapper's
// operations over their C functions (<zul/zul-mappable-view.h>), and the
// hooks through which the native input translator's handle is shared.
#pragma once

#include <memory>
#include <span>

#include <zul/display/display_mapper.hpp>
#include <zul/zul-mappable-view.h>

namespace zul::display::render {

// How a mappable view shares the input handle it is given (a reference of
// its own, dropped when it goes). Unset: the handle is borrowed.
struct ViewInputHooks {
  gpointer (*clone)(gpointer input) = nullptr;
  void (*free)(gpointer input) = nullptr;
};
void set_view_input_hooks(ViewInputHooks hooks);
const ViewInputHooks &view_input_hooks();

// The display views mapped now, oldest first.
std::span<GtkWidget *const> mapped_display_views();

// The mapper's operations on these views.
std::shared_ptr<ViewOperations> view_operations();

}  // namespace zul::display::render
