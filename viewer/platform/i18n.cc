/*
 * Looks up a text's translation and returns it as an owned string.
 */
#include "platform/i18n.hpp"

#include <glib.h>

namespace zul::viewer {

std::string tr(const char *english) { return g_dgettext(kTextDomain, english); }

}  // namespace zul::viewer
