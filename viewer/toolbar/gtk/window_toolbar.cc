#include "toolbar/gtk/window_toolbar.hpp"

#include <glibmm/main.h>

#include "platform/i18n.hpp"
#include "ui/gtk/controls.hpp"
#include "zul/log.hpp"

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

// Announced before the change: read once the assignment is over (not at
// an idle priority: a main loop busy drawing the desktop runs no idle
// callbacks, and the bar kept the start screen's buttons).
void WindowToolbar::watch_flow() {
  reread_.follow_value(c_.window_state->flow());
  if (c_.monitor_count) reread_.follow_value(*c_.monitor_count);
}

void WindowToolbar::refresh() {
  const auto &flow = c_.window_state->flow().get();
  row_.show_controls(window_toolbar_controls(flow.is_start(), flow.is_connected(), c_.filestorage && c_.filestorage(),
                                             c_.monitor_count ? c_.monitor_count->get() : 1));
  row_.refresh_popovers();
  log_placement(0);
}

// Where each button is once laid out (for the logs and the drives): a
// button not given its size yet (a loaded machine, the row just rebuilt)
// is looked at again rather than told at the row's corner.
void WindowToolbar::log_placement(int attempt) {
  Glib::signal_timeout().connect_once(
      [this, attempt, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !*alive.lock()) return;
        auto *root = dynamic_cast<Gtk::Widget *>(get_root());
        if (!root) return;
        std::string placed;
        for (auto *child = row_.get_first_child(); child; child = child->get_next_sibling()) {
          double x = 0, y = 0;
          if (!child->get_visible() || child->get_tooltip_text().empty()) continue;
          if (child->get_width() == 0 && attempt < 10) return log_placement(attempt + 1);
          if (!child->translate_coordinates(*root, child->get_width() / 2.0, child->get_height() / 2.0, x, y))
            continue;
          placed += " \"" + child->get_tooltip_text() + "\" " + std::to_string(int(x)) + "," + std::to_string(int(y));
        }
        ZUL_LOG_INFO("ZUL:viewer", "Header bar buttons:{}", placed);
      },
      400);
}

}  // namespace zul::viewer::toolbar
