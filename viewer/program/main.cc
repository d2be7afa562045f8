// zulviewer: the viewer program.
#include <glib.h>

#include "app/log_manager.hpp"
#include "program/application.hpp"

int main(int argc, char **argv) {
  // Placing the session's panels needs X11; a caller's choice stands.
  if (!g_getenv("GDK_BACKEND")) g_setenv("GDK_BACKEND", "x11", TRUE);
  // What starting logs before the log's set-up (the stores' loading) is
  // kept for it.
  zul::viewer::LogManager::hold_early_records();
  zul::viewer::ViewerApplication app(argc, argv);
  return app.run(argv[0]);
}
