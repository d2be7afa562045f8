// Audio devices, the device monitor and the default-device listener against
// a PulseAudio daemon the test starts (private socket, null sinks), driven
// with pactl.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/temp_dir.h>

#include <support/log_capture.hpp>
#include <support/peer_skip.hpp>
#include <zul/zul-audio.h>

#include "devices/audio_device_monitor_ops.h"
#include "platform/audio_default_device.h"
#include "playback_test_support.h"
#include "pulse_daemon.h"

namespace {

namespace monitor_ops = zul::features::audio_device_monitor;
using zul::features::audio::DefaultDeviceChangedListener;
using zul::features::audio::DeviceType;
using zul::features::audio::get_default_device_id;
using zul::features::playback_test::AudioTestLoop;

using zul::features::playback_test::PulseDaemon;

// Belongs right after the daemon's construction, before anything that talks to it, so that a
// machine without the tools skips the test instead of failing it.
#define DEVICE_TEST_NEED_DAEMON(daemon) \
  if (!(daemon).ready()) ZUL_SKIP_WITHOUT_PEER("pulseaudio and pactl (Debian pulseaudio, pulseaudio-utils) are needed")

struct MonitorUnref {
  void operator()(ZulAudioDeviceMonitor *m) const { g_object_unref(m); }
};

// Follows the monitor through start, one sink added, the same sink removed, stop and a second
// start. Signal counts are running totals, so each part expects the earlier ones plus its own
// change.
TEST(AudioDevices, MonitorListsAndSignalsEachChangeOnce) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  AudioTestLoop loop;
  // Declared after the loop and therefore destroyed before it, so the main context still exists
  // while the monitor is being released.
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
  // The daemon begins with the single null sink zul_a. PulseAudio gives each sink a monitor
  // source, which is why one sink yields one output and one input.
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(inputs.size(), 1u);  // the null sink's monitor source
  EXPECT_EQ(outputs[0].device_id(), "zul_a");
  EXPECT_EQ(inputs[0].device_id(), "zul_a.monitor");
  EXPECT_EQ(outputs[0].launch_line(), std::optional<std::string>("pulsesink device=\"zul_a\""));
  EXPECT_EQ(inputs[0].launch_line(), std::optional<std::string>("pulsesrc device=\"zul_a.monitor\""));
  // Devices present at the start are listed without a signal; only later changes are announced.
  EXPECT_EQ(outputs_updated, 0);

  std::string module;
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b", &module));
  // Waits for both directions, because loading zul_b brings a sink and also its monitor source,
  // and the two may be announced at different times.
  ASSERT_TRUE(loop.run_until([&] { return outputs_updated >= 1 && inputs_updated >= 1; }));
  // The condition is never true, so this runs the loop for the whole 200 ms. A surplus signal
  // would arrive in that time; without the wait, the exact count below could pass too early.
  loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(outputs_updated, 1);
  EXPECT_EQ(monitor_ops::output_devices(monitor.get()).size(), 2u);

  // pactl prints the index of the module it loaded, followed by a newline. g_strstrip trims that
  // in place, leaving just the number for unload-module.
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

// Learns the index of zul_b from pactl, makes that sink the default, and expects the listener to
// report the same index, once.
TEST(AudioDevices, ListenerReportsANewDefaultOutput) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b"));
  std::string listing;
  ASSERT_TRUE(daemon.pactl("list short sinks", &listing));
  std::optional<std::uint32_t> zul_b;
  for (gchar **line = g_strsplit(listing.c_str(), "\n", -1), **l = line; *l != nullptr; ++l) {
    // Each line of the short listing begins with the sink's index, and stoul stops at the first
    // character that is not a digit: a line starting with 1 and a tab gives 1.
    if (std::string(*l).find("zul_b") != std::string::npos) zul_b = static_cast<std::uint32_t>(std::stoul(*l));
    if (l[1] == nullptr) g_strfreev(line);
  }
  ASSERT_TRUE(zul_b);

  // No main loop runs in this test, so the listener's callback arrives on another thread. Every
  // access to calls therefore takes this mutex.
  std::mutex mutex;
  std::vector<std::optional<std::uint32_t>> calls;
  // The callback holds references to the mutex and the vector, so both have to outlive the
  // listener.
  auto created = DefaultDeviceChangedListener::create(DeviceType::Output, [&](std::optional<std::uint32_t> id) {
    std::lock_guard lock(mutex);
    calls.push_back(id);
  });
  ASSERT_TRUE(created.is_ok());
  ASSERT_TRUE(daemon.pactl("set-default-sink zul_b"));
  // Five seconds is the limit for the report. On a timeout the loop below ends as well, and the
  // size check after it then fails with 0 calls.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      // The lock covers only the look at calls and is released before the sleep. Held across the
      // sleep, it would keep the callback waiting for most of the time.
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
  // Asking directly must agree with what the listener reported, namely the index that pactl listed
  // for zul_b.
  EXPECT_EQ(get_default_device_id(DeviceType::Output), zul_b);
  // Ends the listener while the daemon, the mutex and the vector still exist.
  created.value().reset();
}

// Joins the real listener to a real coordinator: nothing calls default_device_changed here, the
// message has to result from the daemon's own change of default.
TEST(AudioDevices, NewDefaultOutputRestartsTheCoordinatorsAudio) {
  PulseDaemon daemon;
  DEVICE_TEST_NEED_DAEMON(daemon);
  AudioTestLoop loop;
  ASSERT_TRUE(daemon.pactl("load-module module-null-sink sink_name=zul_b"));
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  ASSERT_TRUE(daemon.pactl("set-default-sink zul_b"));
  // Kept outside the condition, so that a message found in one pass still counts when a later pass
  // gets a different set of messages.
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
  // Nothing listens on this socket name in the empty directory, so both the listener and the
  // direct query have to cope without a server: the first returns an error with a non-zero code,
  // the second an empty optional.
  g_setenv("PULSE_SERVER", ("unix:" + dir.path() + "/none").c_str(), TRUE);
  auto created = DefaultDeviceChangedListener::create(DeviceType::Input, [](std::optional<std::uint32_t>) {});
  EXPECT_TRUE(created.is_err());
  // The error is read only after is_err() has been confirmed, since the expectation above does not
  // end the test when it fails.
  if (created.is_err()) {
    EXPECT_NE(created.error().code, 0);
  }
  EXPECT_EQ(get_default_device_id(DeviceType::Input), std::nullopt);
  g_unsetenv("PULSE_SERVER");
}

// A device of the test's own: its class and name as given, its element
// made from the factory named in its "zul-factory" data, with "device" set
// from its "zul-device" data when given.
struct ZulDeviceTestFake {
  // GObject requires the parent's structure as the first member, because an instance is accessed
  // through pointers to either type. The same holds for the class structure below.
  GstDevice parent;
};
struct ZulDeviceTestFakeClass {
  GstDeviceClass parent_class;
};

// Runs when GStreamer is asked for the device's element. An unknown factory gives null, which is
// passed on. Without "zul-device" data the element is left as made: fakesink has no "device"
// property that could be set.
GstElement *device_test_fake_create_element(GstDevice *device, const gchar *name) {
  const auto *factory = static_cast<const char *>(g_object_get_data(G_OBJECT(device), "zul-factory"));
  GstElement *element = gst_element_factory_make(factory, name);
  const auto *id = static_cast<const char *>(g_object_get_data(G_OBJECT(device), "zul-device"));
  if (element != nullptr && id != nullptr) g_object_set(element, "device", id, nullptr);
  return element;
}

GType device_test_fake_get_type() {
  // The static local runs the registration once, however often the function is called; GObject
  // refuses to register a type name a second time.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(ZulDeviceTestFakeClass);
    // Replaces create_element in the class, so gst_device_create_element on a fake device ends in
    // the function above.
    info.class_init = +[](gpointer klass, gpointer) {
      GST_DEVICE_CLASS(klass)->create_element = device_test_fake_create_element;
    };
    info.instance_size = sizeof(ZulDeviceTestFake);
    return g_type_register_static(GST_TYPE_DEVICE, "ZulDeviceTestFake", &info, GTypeFlags(0));
  }();
  return type;
}

// With `caps` (a device monitor matches a device's caps to its filter).
GstDevice *device_test_fake(const char *klass, const char *name, const char *factory, const char *id,
                            GstCaps *caps = nullptr) {
  auto *device = GST_DEVICE(g_object_new(device_test_fake_get_type(), "device-class", klass, "display-name", name,
                                         "caps", caps, nullptr));
  // The device gets its own copies, freed along with it, so callers may pass strings that live
  // only briefly, such as the c_str() of a local id.
  g_object_set_data_full(G_OBJECT(device), "zul-factory", g_strdup(factory), g_free);
  if (id != nullptr) g_object_set_data_full(G_OBJECT(device), "zul-device", g_strdup(id), g_free);
  // A new GstDevice starts with a floating reference. Sinking it makes the reference the caller's
  // own, so handing the device to a monitor or provider does not use it up, and each caller must
  // unref once.
  return GST_DEVICE(gst_object_ref_sink(device));
}

// The monitor's add and remove as its bus watch calls them, with devices of
// the test's own (no sound server needed).
TEST(AudioDevices, AddAndRemoveRules) {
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
  struct Step {
    const char *what;
    bool add;
    GstDevice *device;
    std::size_t outputs, inputs;  // list sizes afterwards
    // Totals since the start of the test, not the change made by one step. The last row's 3 and 2
    // stand for two outputs added and one removed, and one input added plus one removal of an
    // unlisted input.
    int outputs_updated, inputs_updated;
  };
  GstDevice *speaker = device_test_fake("Audio/Sink", "Speaker", "pulsesink", "spk");
  // Shares only the id with the first speaker, not the name, which shows that duplicates are
  // recognised by id.
  GstDevice *same_id = device_test_fake("Audio/Sink", "Speaker again", "pulsesink", "spk");
  // fakesink has no "device" property, so the id comes out empty. An empty id counts like any
  // other: the first such output is listed, the second is taken for a duplicate.
  GstDevice *no_id_a = device_test_fake("Audio/Sink", "No id A", "fakesink", nullptr);
  GstDevice *no_id_b = device_test_fake("Audio/Sink", "No id B", "fakesink", nullptr);
  // The class must match exactly. This one and "Audio/Sinks" begin with an accepted class, yet
  // they change neither a list nor a counter.
  GstDevice *longer = device_test_fake("Audio/Source/Virtual", "Longer class", "fakesrc", nullptr);
  GstDevice *prefix = device_test_fake("Audio/Sinks", "Longer sink class", "fakesink", nullptr);
  GstDevice *microphone = device_test_fake("Audio/Source", "Microphone", "pulsesrc", "mic");
  GstDevice *never_added = device_test_fake("Audio/Source", "Never added", "pulsesrc", "other");
  // The order matters, because every row expects the lists and counters left by the rows above it.
  const Step steps[] = {
      {"an output", true, speaker, 1, 0, 1, 0},
      {"the same id again: listed once, no signal", true, same_id, 1, 0, 1, 0},
      {"an output without an id", true, no_id_a, 2, 0, 2, 0},
      {"a second empty id: listed once, no signal", true, no_id_b, 2, 0, 2, 0},
      {"a class that only begins with Audio/Source", true, longer, 2, 0, 2, 0},
      {"a class that only begins with Audio/Sink", true, prefix, 2, 0, 2, 0},
      {"an input", true, microphone, 2, 1, 2, 1},
      {"removing a device never listed still signals its class", false, never_added, 2, 1, 2, 2},
      {"removing the output", false, speaker, 1, 1, 3, 2},
  };
  // Lists and counters are checked directly after each call without running the loop, so the
  // monitor must update and signal before add_device or remove_device returns.
  for (const Step &step : steps) {
    if (step.add) monitor_ops::add_device(monitor.get(), step.device);
    else monitor_ops::remove_device(monitor.get(), step.device);
    EXPECT_EQ(monitor_ops::output_devices(monitor.get()).size(), step.outputs) << step.what;
    EXPECT_EQ(monitor_ops::input_devices(monitor.get()).size(), step.inputs) << step.what;
    EXPECT_EQ(outputs_updated, step.outputs_updated) << step.what;
    EXPECT_EQ(inputs_updated, step.inputs_updated) << step.what;
  }
  // Ids fall back to the element's "device"; an element without one gives
  // an empty id and its factory name alone as launch line.
  const auto inputs = monitor_ops::input_devices(monitor.get());
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].device_id(), "mic");
  EXPECT_EQ(inputs[0].name(), "Microphone");
  EXPECT_EQ(inputs[0].launch_line(), std::optional<std::string>("pulsesrc device=\"mic\""));
  const auto outputs = monitor_ops::output_devices(monitor.get());
  // With the speaker removed, the output without an id remains. Its name is "No id A", so the
  // first device with a repeated id stays and the later one is dropped.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].device_id(), "");
  EXPECT_EQ(outputs[0].name(), "No id A");
  EXPECT_EQ(outputs[0].launch_line(), std::optional<std::string>("fakesink"));
  // Drops the references that device_test_fake handed to the test; the monitor's dealings with the
  // devices have not used them up.
  for (GstDevice *d : {speaker, same_id, no_id_a, no_id_b, longer, prefix, microphone, never_added})
    gst_object_unref(d);
}

// A provider of the test's own for "Audio/Sink" that counts its starts
// and stops: what a device monitor does to the desktop's providers
// (PipeWire's among them, whose stop as its monitor was released freed its
// registry proxy twice).
struct ZulDeviceTestProvider {
  GstDeviceProvider parent;
};
struct ZulDeviceTestProviderClass {
  GstDeviceProviderClass parent_class;
};
// These totals belong to the process, not to one monitor, so they carry over from round to round.
// That is what lets the second round expect one start and not two.
std::atomic<int> device_test_provider_starts{0}, device_test_provider_stops{0};
// Set by start and null until then, so a non-null value proves that a monitor has started the
// provider. The pointer is borrowed; no reference is taken.
GstDeviceProvider *device_test_provider_instance = nullptr;

GType device_test_provider_get_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(ZulDeviceTestProviderClass);
    info.class_init = +[](gpointer klass, gpointer) {
      auto *c = GST_DEVICE_PROVIDER_CLASS(klass);
      // Reports success without looking for devices, so the provider contributes only what the
      // test adds through the recorded instance.
      c->start = +[](GstDeviceProvider *provider) -> gboolean {
        device_test_provider_instance = provider;
        ++device_test_provider_starts;
        return TRUE;
      };
      c->stop = +[](GstDeviceProvider *) { ++device_test_provider_stops; };
      // The class "Audio/Sink" in the metadata is what a device monitor compares with its filter
      // when it selects providers.
      gst_device_provider_class_set_static_metadata(c, "Test outputs", "Audio/Sink", "Outputs of the audio tests",
                                                    "zul");
    };
    info.instance_size = sizeof(ZulDeviceTestProvider);
    return g_type_register_static(GST_TYPE_DEVICE_PROVIDER, "ZulDeviceTestProvider", &info, GTypeFlags(0));
  }();
  return type;
}

// Released monitors leave the process's one monitor of their classes
// running: a second monitor reuses it (its provider started once, never
// stopped) and hears the changes a provider makes.
TEST(AudioDevices, ReleasedMonitorsLeaveTheProcessMonitorRunning) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // Registered before the first monitor starts, so that the provider is among those found for
  // "Audio/Sink".
  ASSERT_TRUE(gst_device_provider_register(nullptr, "zultestoutputs", GST_RANK_PRIMARY,
                                           device_test_provider_get_type()));
  AudioTestLoop loop;
  // The first round starts the provider and the second has to find it running. Both expect 1 start
  // and 0 stops, even after their own monitor has been released.
  for (int round = 1; round <= 2; ++round) {
    std::unique_ptr<ZulAudioDeviceMonitor, MonitorUnref> monitor(zul_audio_device_monitor_new());
    int outputs_updated = 0;
    g_signal_connect(monitor.get(), "output-device-list-updated",
                     G_CALLBACK(+[](ZulAudioDeviceMonitor *, gpointer n) { ++*static_cast<int *>(n); }),
                     &outputs_updated);
    monitor_ops::start(monitor.get());
    ASSERT_NE(device_test_provider_instance, nullptr) << "round " << round;
    // Gives out1 and out2, so the second round cannot pass on a device left over from the first.
    const std::string id = "out" + std::to_string(round);
    // ANY caps intersect with whatever caps a filter names, so the device is not turned away for
    // its format. The device keeps its own hold on them, hence the unref right after it is made.
    GstCaps *caps = gst_caps_new_any();
    GstDevice *device = device_test_fake("Audio/Sink", id.c_str(), "pulsesink", id.c_str(), caps);
    gst_caps_unref(caps);
    gst_device_provider_device_add(device_test_provider_instance, device);
    // The addition travels as a bus message, so the loop must run before the monitor can list the
    // device and signal.
    ASSERT_TRUE(loop.run_until([&] { return outputs_updated >= 1; })) << "round " << round;
    bool listed = false;
    // Searches for the id instead of counting entries, because the machine's own outputs may be
    // listed as well.
    for (const auto &output : monitor_ops::output_devices(monitor.get())) listed |= output.device_id() == id;
    EXPECT_TRUE(listed) << "round " << round;
    // Released before the counters are read, as the release is the moment at which a provider
    // could be stopped.
    monitor.reset();
    EXPECT_EQ(device_test_provider_starts.load(), 1) << "round " << round;
    EXPECT_EQ(device_test_provider_stops.load(), 0) << "round " << round << ": the provider was stopped";
    // The provider still runs with no monitor of the test's left. Taking the device out here keeps
    // it from the next round; the test's own reference keeps it valid until the unref below.
    gst_device_provider_device_remove(device_test_provider_instance, device);
    gst_object_unref(device);
  }
}

// A process a few descriptors from its limit starts no monitor: PipeWire's
// provider crashed there (pw_context_connect, ulimit -n 24). Nothing is
// listed, the warning says why, and the process goes on.
TEST(AudioDevices, NoMonitorStartsWithTooFewDescriptorsLeft) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  ASSERT_TRUE(gst_device_provider_register(nullptr, "zultestoutputs", GST_RANK_PRIMARY,
                                           device_test_provider_get_type()));
  // The iterator holds a descriptor of its own while it walks the directory, so the count includes
  // that one too.
  const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // Only the soft limit is lowered: with 10 descriptors counted it becomes 26. The hard limit
  // stays as it was, which is what allows an unprivileged process to raise the soft one again.
  tight.rlim_cur = open + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  zul::testing::LogCapture logs(zul::log::Level::Info);
  std::unique_ptr<ZulAudioDeviceMonitor, MonitorUnref> monitor(zul_audio_device_monitor_new());
  monitor_ops::start(monitor.get());
  // Restored before any expectation is checked, so that the tight limit applies to making and
  // starting the monitor and to nothing after it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  // Zero starts means that the monitor gave up before it reached any provider, not that one was
  // started and failed.
  EXPECT_EQ(device_test_provider_starts.load(), 0);
  EXPECT_TRUE(monitor_ops::output_devices(monitor.get()).empty());
  // The number in the middle of the warning depends on the process, so the text before it and the
  // text after it are looked for separately, within one message.
  bool said = false;
  for (const auto &m : logs.take_messages("ZUL:device-monitor"))
    said |= m.find("not started: only ") != std::string::npos && m.find("file descriptors are left") != std::string::npos;
  EXPECT_TRUE(said);
}

#undef DEVICE_TEST_NEED_DAEMON

}  // namespace
