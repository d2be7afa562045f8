// Audio devices, the device monitor and the default-device listener against
// a PulseAudio daemon the test starts (private socket, null sinks), driven
// with pactl.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/temp_dir.h>

#include <support/log_capture.hpp>
#include <zul/zul-audio.h>

#include "devices/audio_device_monitor_ops.h"
#include "platform/audio_default_device.h"
#include "playback_test_support.h"

namespace {

namespace monitor_ops = zul::features::audio_device_monitor;
using zul::features::audio::DefaultDeviceChangedListener;
using zul::features::audio::DeviceType;
using zul::features::audio::get_default_device_id;
using zul::features::playback_test::AudioTestLoop;

bool device_test_run(const std::string &command, std::string *out = nullptr) {
  gchar *stdout_text = nullptr;
  gint status = 0;
  const gboolean ran = g_spawn_command_line_sync(command.c_str(), &stdout_text, nullptr, &status, nullptr);
  if (out != nullptr && stdout_text != nullptr) *out = stdout_text;
  g_free(stdout_text);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// A PulseAudio daemon of the test's own, with one null sink "zul_a"; the
// process's PULSE_SERVER points at it while the fixture lives.
class PulseDaemon {
 public:
  PulseDaemon() {
    gchar *path = g_find_program_in_path("pulseaudio");
    const bool found = path != nullptr && g_find_program_in_path("pactl") != nullptr;
    g_free(path);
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
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = pactl("info");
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
  bool ready() const { return ready_; }
  bool pactl(const std::string &args, std::string *out = nullptr) const {
    return device_test_run("pactl --server=unix:" + socket_ + " " + args, out);
  }

 private:
  zul::test::TempDir dir_;
  std::string socket_;
  GPid pid_ = 0;
  bool ready_ = false;
};

#define DEVICE_TEST_NEED_DAEMON(daemon)                                                   \
  if (!(daemon).ready()) GTEST_SKIP() << "pulseaudio and pactl (Debian pulseaudio, pulseaudio-utils) are needed"

struct MonitorUnref {
  void operator()(ZulAudioDeviceMonitor *m) const { g_object_unref(m); }
};

TEST(AudioDevices, MonitorListsAndSignalsEachChangeOnce) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  AudioTestLoop loop;
  std::unique_ptr<ZulAudioDeviceMonitor, MonitorUnref> monitor(zul_audio_device_monitor_new());
  int outputs_updated = 0;
  int inputs_updated = 0;
  g_signal_connect(monitor.get(), "output-device-list-updated",
                   G_CALLBACK(+[](ZulAudioDeviceMonitor *, gpointer n) { ++*static_cast<int *>(n); }),
                   &outputs_updated);
  g_signal_connect(monitor.get(), "input-device-list-updated",
                   G_CALLBACK(+[](ZulAudioDeviceMonitor *, gpointer n) { ++*static_cast<int *>(n); }),
                   &inputs_updated);
  monitor_ops::start(monitor.get());
  auto outputs = monitor_ops::output_devices(monitor.get());
  auto inputs = monitor_ops::input_devices(monitor.get());
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(inputs.size(), 1u);  // the null sink's monitor source
  EXPECT_EQ(outputs[0].device_id(), "zul_a");
  EXPECT_EQ(inputs[0].device_id(), "zul_a.monitor");
  EXPECT_EQ(outputs[0].launch_line(), std::optional<std::string>("pulsesink device=\"zul_a\""));
  EXPECT_EQ(inputs[0].launch_line(), std::optional<std::string>("pulsesrc device=\"zul_a.monitor\""));
  EXPECT_EQ(outputs_updated, 0);

  std::string module;
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b", &module));
  ASSERT_TRUE(loop.run_until([&] { return outputs_updated >= 1 && inputs_updated >= 1; }));
  loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(outputs_updated, 1);
  EXPECT_EQ(monitor_ops::output_devices(monitor.get()).size(), 2u);

  ASSERT_TRUE(daemon.pactl("unload-module " + std::string(g_strstrip(module.data()))));
  ASSERT_TRUE(loop.run_until([&] { return outputs_updated >= 2; }));
  loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(outputs_updated, 2);
  EXPECT_EQ(monitor_ops::output_devices(monitor.get()).size(), 1u);

  // Stop empties the lists silently; a new start lists again, silently.
  monitor_ops::stop(monitor.get());
  EXPECT_TRUE(monitor_ops::output_devices(monitor.get()).empty());
  monitor_ops::start(monitor.get());
  EXPECT_EQ(monitor_ops::output_devices(monitor.get()).size(), 1u);
  EXPECT_EQ(outputs_updated, 2);
}

TEST(AudioDevices, ListenerReportsANewDefaultOutput) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b"));
  std::string listing;
  ASSERT_TRUE(daemon.pactl("list short sinks", &listing));
  std::optional<std::uint32_t> zul_b;
  for (gchar **line = g_strsplit(listing.c_str(), "\n", -1), **l = line; *l != nullptr; ++l) {
    if (std::string(*l).find("zul_b") != std::string::npos) zul_b = static_cast<std::uint32_t>(std::stoul(*l));
    if (l[1] == nullptr) g_strfreev(line);
  }
  ASSERT_TRUE(zul_b);

  std::mutex mutex;
  std::vector<std::optional<std::uint32_t>> calls;
  auto created = DefaultDeviceChangedListener::create(DeviceType::Output, [&](std::optional<std::uint32_t> id) {
    std::lock_guard lock(mutex);
    calls.push_back(id);
  });
  ASSERT_TRUE(created.is_ok());
  ASSERT_TRUE(daemon.pactl("set-default-sink zul_b"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!calls.empty() || std::chrono::steady_clock::now() > end) break;
    }
    g_usleep(10000);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], zul_b);
  }
  EXPECT_EQ(get_default_device_id(DeviceType::Output), zul_b);
  created.value().reset();
}

TEST(AudioDevices, NewDefaultOutputRestartsTheCoordinatorsAudio) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  AudioTestLoop loop;
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b"));
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  ASSERT_TRUE(daemon.pactl("set-default-sink zul_b"));
  bool seen = false;
  ASSERT_TRUE(loop.run_until([&] {
    for (const auto &m : logs.take_messages("ZUL:audio"))
      if (m == "Received notification for changed default output device, triggering reset") seen = true;
    return seen;
  }));
  g_object_unref(audio);
}

TEST(AudioDevices, NoSoundServerNoListener) {
  zul::test::TempDir dir;
  g_setenv("PULSE_SERVER", ("unix:" + dir.path() + "/none").c_str(), TRUE);
  auto created = DefaultDeviceChangedListener::create(DeviceType::Input, [](std::optional<std::uint32_t>) {});
  EXPECT_TRUE(created.is_err());
  if (created.is_err()) {
    EXPECT_NE(created.error().code, 0);
  }
  EXPECT_EQ(get_default_device_id(DeviceType::Input), std::nullopt);
  g_unsetenv("PULSE_SERVER");
}

#undef DEVICE_TEST_NEED_DAEMON

}  // namespace
