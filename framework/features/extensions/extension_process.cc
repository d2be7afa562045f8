// Starting an extension program with its standard streams on pipes.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "zul/core/fatal.hpp"
#include "zul/zul-extensions-extension.h"

G_DEFINE_ENUM_TYPE(ZulExtensionsExtensionStopReason, zul_extensions_extension_stop_reason,
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_NONE, "none"),
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION, "disconnection"),
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR, "read-error"),
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_WRITE_TIMEOUT, "write-timeout"),
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_REQUESTS, "too-many-requests"),
                   G_DEFINE_ENUM_VALUE(ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_ERRORS, "too-many-errors"))

namespace {

// Runs in the child between fork and exec: only async-signal-safe calls.
// A host that dies leaves no extension behind; one that died before the
// request took effect is seen as a changed parent.
void child_setup(gpointer parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) ::_exit(127);
}

}  // namespace

gboolean zul_extensions_launch_process_with_redirected_io(const char *const *argv, GSubprocess **child,
                                                          GOutputStream **stdin_stream, GInputStream **stdout_stream,
                                                          const char *log_dir, const char *connection_tag,
                                                          GError **error) {
  ZUL_REQUIRE_NON_NULL(argv);
  ZUL_REQUIRE_NON_NULL(child);
  ZUL_REQUIRE_NON_NULL(stdin_stream);
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                             (stdout_stream ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0));
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_unsetenv(launcher, "ZUL_CONNECT_URL");
  if (log_dir && *log_dir) g_subprocess_launcher_setenv(launcher, "ZUL_LOG_DIR", log_dir, TRUE);
  if (connection_tag && *connection_tag)
    g_subprocess_launcher_setenv(launcher, "ZUL_LOG_CONNECTION_TAG", connection_tag, TRUE);
  g_subprocess_launcher_set_child_setup(launcher, child_setup, GINT_TO_POINTER(::getpid()), nullptr);
  GSubprocess *process = g_subprocess_launcher_spawnv(launcher, argv, error);
  g_object_unref(launcher);
  if (!process) return FALSE;
  *child = process;
  *stdin_stream = G_OUTPUT_STREAM(g_object_ref(g_subprocess_get_stdin_pipe(process)));
  if (stdout_stream) *stdout_stream = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(process)));
  return TRUE;
}
