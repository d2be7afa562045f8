#include "ui/model/services.hpp"

#include "zul/log.hpp"

namespace zul::viewer::ui {

void announce(const std::string &text) {
  // GTK 4.8 has no announcements: the person sees the change (a copied
  // mark), a screen reader is not told.
  static bool told = false;
  if (!told) {
    told = true;
    ZUL_LOG_INFO("ZUL:viewer", "Accessibility announcements are not available with this GTK: \"{}\" and the like "
                 "are not said to a screen reader",
                 text);
  }
  ZUL_LOG_DEBUG("ZUL:viewer", "accessibility announcement: {}", text);
}

}  // namespace zul::viewer::ui
