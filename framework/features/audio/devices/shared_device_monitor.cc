#include "devices/shared_device_monitor.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zul/log.hpp>

namespace zul::features::devices {

namespace {

constexpr const char *kTarget = "ZUL:device-monitor";
// The descriptors a monitor's providers take (PipeWire's connection, its
// loop's event and timer descriptors, PulseAudio's) with room left for the
// session's own connections.
constexpr long kMonitorDescriptorRoom = 48;

struct Listener {
  guint token;
  GMainContext *context;
  DeviceChange change;
  std::shared_ptr<std::atomic<bool>> alive;
};

struct Monitor {
  GstDeviceMonitor *monitor = nullptr;
  std::vector<Listener> listeners;
};

// `listeners_mutex` guards the listener lists and is taken by the bus's
// handler on whatever thread a provider posts from; `start_mutex` is held
// while a monitor starts, which may wait for a provider's thread that posts
// meanwhile, so the two are never the same lock.
std::mutex listeners_mutex;
std::mutex start_mutex;
std::map<std::string, Monitor *, std::less<>> monitors;
guint next_token = 1;

struct Delivery {
  std::shared_ptr<std::atomic<bool>> alive;
  DeviceChange change;
  GstDevice *device;
  bool added;
};

gboolean deliver(gpointer data) {
  auto *d = static_cast<Delivery *>(data);
  if (d->alive->load()) d->change(d->device, d->added);
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) {
  auto *d = static_cast<Delivery *>(data);
  gst_object_unref(d->device);
  delete d;
}

GstBusSyncReply on_message(GstBus *, GstMessage *message, gpointer data) {
  auto *m = static_cast<Monitor *>(data);
  GstDevice *device = nullptr;
  bool added = false;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
    gst_message_parse_device_added(message, &device);
    added = true;
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
    gst_message_parse_device_removed(message, &device);
  }
  if (device != nullptr) {
    std::lock_guard lock(listeners_mutex);
    for (const Listener &l : m->listeners) {
      // Always through the listener's context, never called here: this is
      // a provider's thread, or the caller of a test provider's plug.
      auto *d = new Delivery{l.alive, l.change, GST_DEVICE(gst_object_ref(device)), added};
      GSource *source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, deliver, d, free_delivery);
      g_source_attach(source, l.context);
      g_source_unref(source);
    }
    gst_object_unref(device);
  }
  // Nobody pops the bus: every message ends here.
  return GST_BUS_DROP;
}

// The descriptors the process may still open, or none when that cannot be
// told.
std::optional<long> monitor_free_descriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  long open = -1;  // the directory's own descriptor is listed too
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++open;
  closedir(dir);
  return static_cast<long>(limit.rlim_cur) - open;
}

Monitor *started_monitor(std::string_view device_class) {
  std::lock_guard start(start_mutex);
  {
    std::lock_guard lock(listeners_mutex);
    if (auto it = monitors.find(device_class); it != monitors.end()) return it->second;
  }
  // A provider that cannot open what it needs does not always fail cleanly:
  // PipeWire's crashed in pw_context_connect with the process a few
  // descriptors from its limit (ulimit -n 24). Without room for the
  // providers and what the session still opens, the devices go unlisted.
  if (const auto free = monitor_free_descriptors(); free && *free < kMonitorDescriptorRoom) {
    ZUL_LOG_WARN(kTarget, "Device monitor of {} not started: only {} file descriptors are left (at least {} needed)",
                 device_class, *free, kMonitorDescriptorRoom);
    return nullptr;
  }
  auto *m = new Monitor;
  m->monitor = gst_device_monitor_new();
  std::string_view rest = device_class;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string one(rest.substr(0, comma));
    gst_device_monitor_add_filter(m->monitor, one.c_str(), nullptr);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  GstBus *bus = gst_device_monitor_get_bus(m->monitor);
  gst_bus_set_sync_handler(bus, on_message, m, nullptr);
  gst_object_unref(bus);
  // The providers' threads (which run to the process's end with the
  // monitor) take the name of the thread that starts them: a name of their
  // own tells them from that thread in a list of what runs at exit.
  char caller[16] = "";
  const bool named = pthread_getname_np(pthread_self(), caller, sizeof caller) == 0;
  pthread_setname_np(pthread_self(), "zul-devices");
  const bool started = gst_device_monitor_start(m->monitor);
  if (named) pthread_setname_np(pthread_self(), caller);
  if (!started) {
    // Not started: it can go (a later session tries again).
    gst_object_unref(m->monitor);
    delete m;
    return nullptr;
  }
  ZUL_LOG_DEBUG(kTarget, "Device monitor of {} started for the process", device_class);
  std::lock_guard lock(listeners_mutex);
  monitors.emplace(std::string(device_class), m);
  return m;
}

}  // namespace

guint listen(const char *device_class, GMainContext *context, const std::function<void(GstDevice *)> &present,
             DeviceChange change) {
  Monitor *m = started_monitor(device_class);
  if (m == nullptr) return 0;
  guint token;
  {
    std::lock_guard lock(listeners_mutex);
    token = next_token++;
    m->listeners.push_back(Listener{token, context, std::move(change), std::make_shared<std::atomic<bool>>(true)});
  }
  // Listed after the listener is in: a device plugged in meanwhile comes
  // twice (the listener drops a device it has), none is missed.
  GList *list = gst_device_monitor_get_devices(m->monitor);
  for (GList *l = list; l != nullptr; l = l->next) present(GST_DEVICE(l->data));
  g_list_free_full(list, gst_object_unref);
  return token;
}

void unlisten(guint token) {
  std::lock_guard lock(listeners_mutex);
  for (auto &[name, m] : monitors)
    for (auto it = m->listeners.begin(); it != m->listeners.end(); ++it)
      if (it->token == token) {
        it->alive->store(false);
        m->listeners.erase(it);
        return;
      }
}

}  // namespace zul::features::devices
