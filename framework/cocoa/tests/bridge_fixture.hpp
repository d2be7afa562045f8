// A fake client for the property bridge: a real, unconnected ZulClient
// whose feature components are fake GObjects carrying the property and
// signal names of the features, an SDK thread of its own, and the test
// thread as the viewer's main context.
#pragma once

#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <glib-object.h>

#include <zul/cocoa/connection.hpp>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-display.h>

namespace zul::cocoa::testing {

// The class of a fake component: its properties and its signals (no
// argument, or one boolean).
struct FakeClass {
  const char *type_name;
  std::vector<GParamSpec *(*)()> properties;
  std::vector<const char *> void_signals;
  std::vector<const char *> bool_signals;
};

struct FakeInstance {
  GObject parent;
  std::vector<GValue> *values;
};

inline std::map<GType, const FakeClass *> &fake_classes() {
  static std::map<GType, const FakeClass *> classes;
  return classes;
}

inline void fake_set_property(GObject *object, guint id, const GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<FakeInstance *>(object);
  g_value_copy(value, &(*self->values)[id - 1]);
}
inline void fake_get_property(GObject *object, guint id, GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<FakeInstance *>(object);
  g_value_copy(&(*self->values)[id - 1], value);
}
inline void fake_finalize(GObject *object) {
  auto *self = reinterpret_cast<FakeInstance *>(object);
  for (GValue &v : *self->values) g_value_unset(&v);
  delete self->values;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}
inline void fake_class_init(gpointer klass, gpointer data) {
  auto *spec = static_cast<const FakeClass *>(data);
  auto *oc = G_OBJECT_CLASS(klass);
  oc->set_property = fake_set_property;
  oc->get_property = fake_get_property;
  oc->finalize = fake_finalize;
  guint id = 1;
  for (auto make : spec->properties) g_object_class_install_property(oc, id++, make());
  GType type = G_TYPE_FROM_CLASS(klass);
  for (const char *s : spec->void_signals)
    g_signal_new(s, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  for (const char *s : spec->bool_signals)
    g_signal_new(s, type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
}
inline void fake_instance_init(GTypeInstance *instance, gpointer klass) {
  auto *self = reinterpret_cast<FakeInstance *>(instance);
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(G_OBJECT_CLASS(klass), &n);
  self->values = new std::vector<GValue>(n);
  for (guint i = 0; i < n; ++i) {
    GParamSpec *p = specs[i];
    GValue &v = (*self->values)[p->param_id - 1];
    v = G_VALUE_INIT;
    g_value_init(&v, p->value_type);
    g_param_value_set_default(p, &v);
  }
  g_free(specs);
}
inline GType fake_type(const FakeClass &spec) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.class_init = fake_class_init;
  info.class_data = &spec;
  info.instance_size = sizeof(FakeInstance);
  info.instance_init = fake_instance_init;
  GType t = g_type_register_static(G_TYPE_OBJECT, spec.type_name, &info, GTypeFlags(0));
  fake_classes()[t] = &spec;
  return t;
}

inline GParamSpec *fake_feature_status(const char *name) {
  return g_param_spec_enum(name, nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, G_PARAM_READWRITE);
}
inline GParamSpec *fake_bool(const char *name, bool def = false) {
  return g_param_spec_boolean(name, nullptr, nullptr, def, G_PARAM_READWRITE);
}

inline const FakeClass &fake_audio_class() {
  static const FakeClass c{
      "ZulTestFakeAudio",
      {[] { return fake_feature_status("playback-status"); }, [] { return fake_feature_status("recording-status"); },
       [] { return g_param_spec_double("playback-volume", nullptr, nullptr, 0, 1, 0, G_PARAM_READWRITE); },
       [] { return fake_bool("enable-microphone"); }, [] { return fake_bool("enable-echo-cancellation"); }},
      {},
      {}};
  return c;
}
inline const FakeClass &fake_display_class() {
  static const FakeClass c{
      "ZulTestFakeDisplay",
      {[] { return fake_feature_status("status"); },
       [] { return g_param_spec_boxed("quality", nullptr, nullptr, ZUL_TYPE_DISPLAY_QUALITY, G_PARAM_READWRITE); },
       [] { return fake_bool("protect-captures", true); }, [] { return fake_bool("high-color-accuracy"); },
       [] { return fake_bool("supports-reconfigure"); }, [] { return fake_bool("supports-resize"); },
       [] { return fake_feature_status("screenshot-download-status"); }, [] { return fake_bool("seamless-failed"); },
       [] { return fake_bool("seamless-active"); }},
      {},
      {"configuration-received"}};
  return c;
}
inline const FakeClass &fake_pointer_class() {
  static const FakeClass c{"ZulTestFakePointer",
                           {[] { return fake_bool("supports-relative-mouse"); },
                            [] { return fake_feature_status("mouse-status"); }},
                           {},
                           {}};
  return c;
}
inline const FakeClass &fake_webcam_class() {
  static const FakeClass c{"ZulTestFakeWebcam", {[] { return fake_feature_status("status"); }}, {"device-list-updated"}, {}};
  return c;
}
inline const FakeClass &fake_keyboard_class() {
  static const FakeClass c{"ZulTestFakeKeyboard",
                           {[] { return fake_feature_status("keyboard-status"); },
                            [] { return fake_feature_status("sas-status"); },
                            [] { return fake_feature_status("lock-os-session-status"); },
                            [] { return fake_bool("raw-key-injection-enabled"); }},
                           {},
                           {}};
  return c;
}

inline const FakeClass &fake_usb_class() {
  static const FakeClass c{"ZulTestFakeUsb",
                           {[] { return fake_bool("sharing-allowed"); }, [] { return fake_bool("sharing-available"); }},
                           {"device-list-updated"},
                           {}};
  return c;
}
inline const FakeClass &fake_filestorage_class() {
  static const FakeClass c{"ZulTestFakeFilestorage",
                           {[] { return fake_feature_status("status"); },
                            [] { return fake_feature_status("upload-status"); },
                            [] { return fake_feature_status("download-status"); }},
                           {},
                           {}};
  return c;
}

inline const FakeClass &fake_stylus_class() {
  static const FakeClass c{"ZulTestFakeStylus", {[] { return fake_feature_status("status"); }}, {}, {}};
  return c;
}

inline const FakeClass &fake_timezone_class() {
  static const FakeClass c{"ZulTestFakeTimezone", {[] { return fake_bool("enable-timezone-redirection"); }}, {}, {}};
  return c;
}
// The time zone's "event" signal carries a text.
inline GType fake_timezone_type() {
  GType t = fake_type(fake_timezone_class());
  g_signal_new("event", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  return t;
}

// The fakes as the components of every client made while it lives (make
// it before the client). The types registered before are registered again
// when it ends: the registry is the process's, and a test that builds a
// real client later in the same process (the connection roads) must get the
// real display, pointer and keyboard, not a fake cast to them.
class FakeComponents {
 public:
  using CC = zul::session::ClientComponent;
  FakeComponents() {
    for (const auto &[which, type] : fakes()) {
      saved_.emplace_back(which, zul::session::client_component_type(which));
      zul::session::register_client_component(which, type);
    }
  }
  ~FakeComponents() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) zul::session::register_client_component(it->first, it->second);
  }
  FakeComponents(const FakeComponents &) = delete;
  FakeComponents &operator=(const FakeComponents &) = delete;

 private:
  // Each fake type is registered with GObject once per process.
  static const std::vector<std::pair<CC, GType>> &fakes() {
    static const std::vector<std::pair<CC, GType>> types{
        {CC::Audio, fake_type(fake_audio_class())},       {CC::Display, fake_type(fake_display_class())},
        {CC::Pointer, fake_type(fake_pointer_class())},   {CC::Webcam, fake_type(fake_webcam_class())},
        {CC::Keyboard, fake_type(fake_keyboard_class())}, {CC::Usb, fake_type(fake_usb_class())},
        {CC::Stylus, fake_type(fake_stylus_class())},     {CC::Timezone, fake_timezone_type()},
        {CC::Filestorage, fake_type(fake_filestorage_class())}};
    return types;
  }
  std::vector<std::pair<CC, GType>> saved_;
};

// A thread running its own main context, pushed as its thread default.
class SdkThread {
 public:
  SdkThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~SdkThread() {
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Runs `fn` on the thread and waits for it; what it throws is thrown
  // here. The posting and waiting are one function for every caller (the
  // template only wraps `fn`): a std::packaged_task per call site
  // instantiated the future machinery for each of them.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      run_job([](void *f) { (*static_cast<F *>(f))(); }, &fn);
    } else {
      struct Call {
        F &fn;
        std::optional<R> result;
      } call{fn, std::nullopt};
      run_job([](void *c) { static_cast<Call *>(c)->result.emplace(static_cast<Call *>(c)->fn()); }, &call);
      return std::move(*call.result);
    }
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  struct Job {
    Job(void (*c)(void *), void *a) : call(c), arg(a) {}
    void (*call)(void *);
    void *arg;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
  };
  // Runs call(arg) on the thread and waits until it ran, or until the
  // context dropped it without running it (reported as a broken promise,
  // as the future of a dropped task is).
  void run_job(void (*call)(void *), void *arg) {
    Job job(call, arg);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          auto *j = static_cast<Job *>(d);
          try {
            j->call(j->arg);
          } catch (...) {
            j->error = std::current_exception();
          }
          j->ran = true;
          return G_SOURCE_REMOVE;
        },
        &job,
        [](gpointer d) {
          auto *j = static_cast<Job *>(d);
          std::lock_guard lock(j->mutex);
          j->done = true;
          j->cv.notify_one();
        });
    std::unique_lock lock(job.mutex);
    job.cv.wait(lock, [&] { return job.done; });
    if (!job.ran) throw std::future_error(std::future_errc::broken_promise);
    if (job.error) std::rethrow_exception(job.error);
  }

  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

// The fake client with its connection and proxy handle.
class FakeConnection {
 public:
  explicit FakeConnection(zul::testing::MainLoop &main, std::array<std::uint32_t, 4> bounds = {30, 90, 70, 90},
                          DisconnectCallback on_disconnect = {}) {
    set_main_queue_context(main.context());
    connection_ = sdk_.run([&] {
      zul::session::ClientSettings settings;
      settings.name = "bridge";
      settings.host = "localhost";
      client_ = zul::session::client_new(settings);
      return Connection::create(client_, std::move(on_disconnect), {}, bounds);
    });
    handle_ = zul_cocoa_connection_proxy_new_handle(connection_);
  }
  ~FakeConnection() {
    zul_cocoa_connection_proxy_free(handle_);
    connection_ = Connection();
    sdk_.run([this] { g_object_unref(client_); });
    set_main_queue_context(nullptr);
  }
  ZulCocoaConnectionProxyHandle *handle() const { return handle_; }
  ZulClient *client() const { return client_; }
  GObject *component(Component c) const { return component_object(client_, c); }
  SdkThread &sdk() { return sdk_; }

 private:
  FakeComponents fakes_;  // first made, last gone: the client is unreffed before
  SdkThread sdk_;
  ZulClient *client_ = nullptr;
  Connection connection_;
  ZulCocoaConnectionProxyHandle *handle_ = nullptr;
};

}  // namespace zul::cocoa::testing
