/*
 * Builds paths under the test PKI directory, slurps files, and runs child processes, blocking
 * until they exit.
 */
#include "pki.h"

#include <glib.h>

#include <fstream>
#include <sstream>

namespace zul_tls_test {

std::string pki(const std::string &name) { return std::string(ZUL_TLS_PKI_DIR) + "/" + name; }

// A file that can't be opened yields an empty string, not an error.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<bool, std::string> run(const std::string &command_line) {
  gchar *out = nullptr;
  gint status = 0;
  GError *error = nullptr;
  // No shell is involved: pipes and redirections need an explicit sh -c.
  bool ok = g_spawn_command_line_sync(command_line.c_str(), &out, nullptr, &status, &error);
  if (error) g_error_free(error);
  std::string text = out ? out : "";
  g_free(out);
  // The status is meaningful only if the spawn succeeded, so ok is tested first.
  return {ok && g_spawn_check_wait_status(status, nullptr), text};
}

}  // namespace zul_tls_test
