/*
 * Finds an external program and runs it on a given input, collecting its output, its error text
 * and its exit status. The three pipes are served at the same time, input and errors on threads of
 * their own and output on the caller's, and the child is reaped once they are done.
 */
#include "support/oracle.hpp"

#include <glib.h>

#include <cstring>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace zul::test {

std::optional<std::string> find_program(const std::string &name) {
  char *path = g_find_program_in_path(name.c_str());
  if (path == nullptr) return std::nullopt;
  std::string out = path;
  g_free(path);
  return out;
}

namespace {

// Writes all of input to fd, then closes it.
void feed(int fd, const std::string &input) {
  std::size_t done = 0;
  // A pipe may take only part of the data per write, so the loop resumes at `done`. The close
  // afterwards is what lets the program see the end of its input.
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<OracleResult> run_oracle(const std::vector<std::string> &argv, const std::string &input) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  int in = -1, out = -1, err = -1;
  GError *error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would not leave the exit status for the waitpid below. Only a
  // failed start gives nullopt; a program that runs and fails still gives a result.
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid, &in, &out, &err, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The input is written from a thread of its own, so that a program that
  // answers before it has read everything cannot block both sides.
  GThread *writer = g_thread_new("oracle-input", [](gpointer data) -> gpointer {
    auto *job = static_cast<std::pair<int, const std::string *> *>(data);
    feed(job->first, *job->second);
    return nullptr;
  }, new std::pair<int, const std::string *>(in, &input));
  // Drained alongside the output, since a program blocked on a full error pipe would never close
  // its output.
  GThread *errors = g_thread_new("oracle-errors", [](gpointer data) -> gpointer {
    return new std::string(drain(GPOINTER_TO_INT(data)));
  }, GINT_TO_POINTER(err));
  OracleResult result;
  result.out = drain(out);
  // The writer reads the caller's `input` through a pointer, so it must have ended before this
  // function returns.
  g_thread_join(writer);
  auto *err_text = static_cast<std::string *>(g_thread_join(errors));
  result.err = std::move(*err_text);
  delete err_text;
  int status = 0;
  ::waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  // An exit with code 3 gives 3; a program killed by a signal has no exit code and gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zul::test
