// User-facing texts: the English text is the message id and the fallback,
// looked up in the "zulviewer" gettext domain of the current locale.
#pragma once

#include <string>

namespace zul::viewer {

inline constexpr const char *kTextDomain = "zulviewer";

std::string tr(const char *english);

}  // namespace zul::viewer
