#include "ui/model/services.hpp"

#include "zul/log.hpp"

namespace zul::viewer::ui {

void announce(const std::string &text) { ZUL_LOG_DEBUG("ZUL:viewer", "accessibility announcement: {}", text); }

}  // namespace zul::viewer::ui
