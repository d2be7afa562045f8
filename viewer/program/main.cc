// zulviewer: the viewer program.
#include <glib.h>

#include "app/command_line.hpp"
#include "program/application.hpp"
#include "program/glib_quark_table.hpp"

int main(int argc, char **argv) {
  zul::viewer::keep_glib_first_quark_table();
  // Placing the session's panels needs X11; a caller's choice stands.
  if (!g_getenv("GDK_BACKEND")) g_setenv("GDK_BACKEND", "x11", TRUE);
  auto cli = zul::viewer::CommandLineOptions::parse(argc, argv);
  zul::viewer::ViewerApplication app(std::move(cli));
  return app.run(argv[0]);
}
