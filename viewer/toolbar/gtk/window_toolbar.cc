#include "toolbar/gtk/window_toolbar.hpp"

#include <glibmm/main.h>

#include "platform/i18n.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::toolbar {

WindowToolbar::WindowToolbar(const ToolbarContext &context) : c_(context), row_(context, tracker_, false) {
  install_toolbar_style();
  set_name("window-toolbar");
  set_show_title_buttons(true);
  ui::set_accessible_label(*this, tr("Toolbar"));
  row_.set_spacing(4);
  pack_start(row_);
  watch_flow();
  refresh();
}

WindowToolbar::~WindowToolbar() { *alive_ = false; }

void WindowToolbar::watch_flow() {
  std::weak_ptr<bool> alive = alive_;
  c_.window_state->flow().track([this, alive] {
    // Announced before the change: read once the assignment is over.
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired() || !*alive.lock()) return;
      refresh();
      watch_flow();
    });
  });
}

void WindowToolbar::refresh() {
  const auto &flow = c_.window_state->flow().get();
  row_.show_controls(window_toolbar_controls(flow.is_start(), flow.is_connected(), c_.filestorage && c_.filestorage()));
  row_.refresh_popovers();
}

}  // namespace zul::viewer::toolbar
