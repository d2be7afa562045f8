// zulviewer: the viewer program.
#include <glib.h>
#include <zul/zul-cocoa.h>

#include "app/log_manager.hpp"
#include "program/application.hpp"
#include "program/glib_quark_table.hpp"

int main(int argc, char **argv) {
  // The framework's environment while this is the only thread: setenv
  // beside threads that read the environment is a data race.
  zul_sdk_prepare_environment();
  zul::viewer::keep_glib_first_quark_table();
  // Placing the session's panels needs X11; a caller's choice stands.
  if (!g_getenv("GDK_BACKEND")) g_setenv("GDK_BACKEND", "x11", TRUE);
  // What starting logs before the log's set-up (the stores' loading) is
  // kept for it.
  zul::viewer::LogManager::hold_early_records();
  zul::viewer::ViewerApplication app(argc, argv);
  return app.run(argv[0]);
}
