// A PulseAudio daemon of a test's own (private socket and home, one null
// sink "zul_a", so its default sink), driven with pactl and recorded with
// parec. The process's PULSE_SERVER points at it while it lives.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <support/temp_dir.h>

namespace zul::features::playback_test {

// `errors`: where the command's standard error goes (the test's own when none).
inline bool pulse_daemon_run(const std::string &command, std::string *out = nullptr, std::string *errors = nullptr) {
  gchar *stdout_text = nullptr, *stderr_text = nullptr;
  gint status = 0;
  const gboolean ran = g_spawn_command_line_sync(command.c_str(), &stdout_text,
                                                 errors != nullptr ? &stderr_text : nullptr, &status, nullptr);
  if (out != nullptr && stdout_text != nullptr) *out = stdout_text;
  if (errors != nullptr && stderr_text != nullptr) *errors = stderr_text;
  g_free(stdout_text);
  g_free(stderr_text);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

class PulseDaemon {
 public:
  PulseDaemon() {
    gchar *path = g_find_program_in_path("pulseaudio");
    gchar *pactl_path = g_find_program_in_path("pactl");
    const bool found = path != nullptr && pactl_path != nullptr;
    g_free(path);
    g_free(pactl_path);
    if (!found) return;
    socket_ = dir_.path() + "/native";
    const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=true", "-F", "/dev/null", "--load=" + native,
                                     "--load=module-null-sink sink_name=zul_a"};
    std::vector<gchar *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "HOME", dir_.path().c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", dir_.path().c_str(), TRUE);
    // Its own runtime folder too: daemons of tests running side by side
    // that shared one (a caller's PULSE_RUNTIME_PATH) would find each
    // other's pid file there and refuse to start.
    env = g_environ_setenv(env, "PULSE_RUNTIME_PATH", dir_.path().c_str(), TRUE);
    GPid pid = 0;
    const gboolean spawned = g_spawn_async(nullptr, argv.data(), env,
                                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                                    G_SPAWN_STDOUT_TO_DEV_NULL |
                                                                    G_SPAWN_STDERR_TO_DEV_NULL),
                                           nullptr, nullptr, &pid, nullptr);
    g_strfreev(env);
    if (!spawned) return;
    pid_ = pid;
    g_setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), TRUE);
    // Ready once it answers on its socket. Until it listens pactl says
    // "Connection refused": that is the wait, not a failure, and stays out
    // of the test's output (the last answer is kept for a daemon that never
    // comes up).
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = pulse_daemon_run("pactl --server=unix:" + socket_ + " info", nullptr, &not_ready_);
      if (!ready_) g_usleep(50000);
    }
  }
  ~PulseDaemon() {
    g_unsetenv("PULSE_SERVER");
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
  }
  PulseDaemon(const PulseDaemon &) = delete;
  PulseDaemon &operator=(const PulseDaemon &) = delete;

  bool ready() const { return ready_; }
  // What pactl last said while the daemon did not answer yet.
  const std::string &not_ready() const { return not_ready_; }
  const std::string &socket() const { return socket_; }
  bool pactl(const std::string &args, std::string *out = nullptr) const {
    return pulse_daemon_run("pactl --server=unix:" + socket_ + " " + args, out);
  }

 private:
  zul::test::TempDir dir_;
  std::string socket_;
  GPid pid_ = 0;
  bool ready_ = false;
  std::string not_ready_;
};

// Records what a sink plays from its monitor: parec as 48 kHz mono signed
// 16-bit samples on a pipe, read while the caller's loop runs.
class PulseRecorder {
 public:
  PulseRecorder(const PulseDaemon &daemon, const std::string &sink) {
    gchar *path = g_find_program_in_path("parec");
    if (path == nullptr) return;
    g_free(path);
    std::vector<std::string> args = {"parec", "--server=unix:" + daemon.socket(), "--device=" + sink + ".monitor",
                                     "--format=s16le", "--rate=48000", "--channels=1", "--raw",
                                     "--latency-msec=20"};
    std::vector<gchar *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, nullptr, &fd_, nullptr, nullptr))
      return;
    pid_ = pid;
    g_unix_set_fd_nonblocking(fd_, TRUE, nullptr);
  }
  ~PulseRecorder() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PulseRecorder(const PulseRecorder &) = delete;
  PulseRecorder &operator=(const PulseRecorder &) = delete;

  bool running() const { return pid_ != 0; }
  // Takes what has arrived; returns the samples recorded so far.
  const std::vector<double> &read() {
    std::uint8_t buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.insert(pending_.end(), buffer, buffer + n);
    }
    std::size_t i = 0;
    for (; i + 1 < pending_.size(); i += 2)
      samples_.push_back(static_cast<std::int16_t>(pending_[i] | (pending_[i + 1] << 8)) / 32768.0);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    return samples_;
  }

 private:
  GPid pid_ = 0;
  int fd_ = -1;
  std::vector<std::uint8_t> pending_;
  std::vector<double> samples_;
};

}  // namespace zul::features::playback_test
