// The webcam component: device list, channel binding, attach and detach,
// the switch on unplug, recovery, and the grabber's life.
#include "component/webcam_component.h"

#include <gst/gst.h>

#include <memory>
#include <string>

#include <zul/core/gobject.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/main-context.hpp>
#include <zul/features/audio_channel.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

#include "capture/webcam_grabber.h"
#include "devices/shared_device_monitor.h"

namespace {

constexpr const char *kWebcamComponentTarget = "ZUL:webcam";
constexpr const char *kWebcamComponentAudioTarget = "ZUL:audio";

enum {
  WEBCAM_PROP_0,
  WEBCAM_PROP_DEVICE_ID,
  WEBCAM_PROP_STATUS,
  WEBCAM_PROP_TARGET_BITRATE,
  WEBCAM_N_PROPS,
};
GParamSpec *webcam_props[WEBCAM_N_PROPS];
enum { WEBCAM_SIGNAL_DEVICE_LIST_UPDATED, WEBCAM_N_SIGNALS };
guint webcam_signals[WEBCAM_N_SIGNALS];

namespace wd = zul::features::webcam;
namespace ac = zul::features::audio_channel;

}  // namespace

struct _ZulWebcam {
  GObject parent;
  std::vector<wd::WebcamDevice> *devices;
  ZulAudioChannel *channel;
  gulong status_handler, configure_handler;
  // The process's camera monitor's listener (0: none).
  guint monitor_token;
  ZulWebcamGrabber *grabber;
  std::optional<std::uint32_t> *attached;
  GSource *start_source;
  guint device_id, target_bitrate;
  gboolean announced;
  // Counts user detaches: an attach that a detach ended is not remembered.
  guint64 detaches;
};

G_DEFINE_FINAL_TYPE(ZulWebcam, zul_webcam, G_TYPE_OBJECT)

namespace zul::features::webcam_component {

namespace {

const char *webcam_component_status_name(ZulFeatureStatus s) { return zul::enum_nick(ZUL_TYPE_FEATURE_STATUS, s); }

std::string webcam_component_device_text(GstDevice *device) {
  gchar *name = gst_device_get_display_name(device);
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

bool webcam_component_add(ZulWebcam *self, GstDevice *device) {
  ZUL_LOG_DEBUG(kWebcamComponentTarget, "Adding device {}", webcam_component_device_text(device));
  if (wd::is_ir_camera(device)) {
    ZUL_LOG_INFO(kWebcamComponentTarget, "Skipping IR camera \"{}\"", webcam_component_device_text(device));
    return false;
  }
  for (const auto &d : *self->devices)
    if (d.wraps_gst_device(device)) {
      ZUL_LOG_DEBUG(kWebcamComponentTarget, "Skip adding duplicated device {}", webcam_component_device_text(device));
      return false;
    }
  auto created = wd::WebcamDevice::create(device);
  if (!created.has_modes()) {
    ZUL_LOG_DEBUG(kWebcamComponentTarget, "Skip device {}, unable to retrieve any mode",
                  webcam_component_device_text(device));
    return false;
  }
  ZUL_LOG_DEBUG(kWebcamComponentTarget, "Added device {} from gst device {}", created.id(),
                webcam_component_device_text(device));
  self->devices->push_back(std::move(created));
  return true;
}

bool webcam_component_remove(ZulWebcam *self, GstDevice *device) {
  ZUL_LOG_DEBUG(kWebcamComponentTarget, "Removing device {}", webcam_component_device_text(device));
  // A device never listed (infrared, without modes) changes nothing.
  return std::erase_if(*self->devices, [&](const wd::WebcamDevice &d) { return d.wraps_gst_device(device); }) > 0;
}

void webcam_component_switch(ZulWebcam *self);

void webcam_component_on_device_change(ZulWebcam *self, GstDevice *device, bool added) {
  const bool changed = added ? webcam_component_add(self, device) : webcam_component_remove(self, device);
  if (changed) {
    g_object_notify_by_pspec(G_OBJECT(self), webcam_props[WEBCAM_PROP_STATUS]);
    if (*self->attached && !device_by_id(self, **self->attached)) {
      ZUL_LOG_INFO(kWebcamComponentTarget, "Removed currently attached webcam device {}", **self->attached);
      webcam_component_switch(self);
    }
    // The first camera plugged in while the server offers the service is
    // the first status other than not-available: announced then, not only
    // on the server's next status (a camera plugged in during a session
    // that had none was never listed).
    if (!self->announced && status(self) != ZUL_FEATURE_STATUS_NOT_AVAILABLE) self->announced = TRUE;
    if (self->announced) g_signal_emit(self, webcam_signals[WEBCAM_SIGNAL_DEVICE_LIST_UPDATED], 0);
  }
}

// The component only stops listening: the monitor itself lives as long as
// the process (see devices/shared_device_monitor.h for why).
void webcam_component_clear_monitor(ZulWebcam *self) {
  if (self->monitor_token != 0) {
    ZUL_LOG_INFO(kWebcamComponentTarget, "Stopping webcam device monitor");
    zul::features::devices::unlisten(self->monitor_token);
    self->monitor_token = 0;
  }
  self->devices->clear();
}

void webcam_component_start_monitor(ZulWebcam *self) {
  ZUL_LOG_DEBUG(kWebcamComponentTarget, "Initializing webcam device monitor");
  // The listener is ended in dispose, on this context's thread, before the
  // component goes: a change delivered later finds it gone.
  self->monitor_token = zul::features::devices::listen(
      "Video/Source", zul::main_context(),
      [self](GstDevice *device) {
        if (!wd::is_ir_camera(device)) self->devices->push_back(wd::WebcamDevice::create(device));
      },
      [self](GstDevice *device, bool added) { webcam_component_on_device_change(self, device, added); });
  if (self->monitor_token == 0) {
    ZUL_LOG_WARN(kWebcamComponentTarget, "Unable to start device monitor");
    return;
  }
  ZUL_LOG_INFO(kWebcamComponentTarget, "Initialized webcam device monitor (devices detected: {})",
               self->devices->size());
}

void webcam_component_recover(ZulWebcam *self) {
  ZUL_LOG_INFO(kWebcamComponentTarget, "Recovering webcam state");
  auto weak = zul::shared_weak_ref(self);
  attach(self, [weak](GError *error) {
    auto *s = static_cast<ZulWebcam *>(g_weak_ref_get(weak.get()));
    if (error != nullptr) {
      ZUL_LOG_WARN(kWebcamComponentTarget, "Unable to recover webcam attached state: {}", error->message);
      if (s != nullptr) s->attached->reset();
      g_error_free(error);
    } else {
      ZUL_LOG_DEBUG(kWebcamComponentTarget, "Webcam attached state recovered");
    }
    if (s != nullptr) g_object_unref(s);
  });
}

void webcam_component_on_status(ZulWebcam *self) {
  const ZulFeatureStatus s = status(self);
  ZUL_LOG_INFO(kWebcamComponentTarget, "Notifying webcam status ({})", webcam_component_status_name(s));
  g_object_notify_by_pspec(G_OBJECT(self), webcam_props[WEBCAM_PROP_STATUS]);
  if (s == ZUL_FEATURE_STATUS_ACTIVE) {
    if (self->start_source == nullptr && self->grabber != nullptr) {
      // At the default priority: the camera starts even while the main
      // loop draws without a pause.
      self->start_source = g_idle_source_new();
      g_source_set_priority(self->start_source, G_PRIORITY_DEFAULT);
      auto *weak = new GWeakRef;
      g_weak_ref_init(weak, self);
      g_source_set_callback(
          self->start_source,
          +[](gpointer data) -> gboolean {
            auto *w = static_cast<ZulWebcam *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
            if (w == nullptr) return G_SOURCE_REMOVE;
            g_clear_pointer(&w->start_source, g_source_unref);
            if (w->grabber != nullptr) zul::features::webcam_grabber::start(w->grabber);
            g_object_unref(w);
            return G_SOURCE_REMOVE;
          },
          weak,
          +[](gpointer p) {
            g_weak_ref_clear(static_cast<GWeakRef *>(p));
            delete static_cast<GWeakRef *>(p);
          });
      g_source_attach(self->start_source, zul::main_context());
    }
  } else if (self->grabber != nullptr) {
    zul::features::webcam_grabber::stop(self->grabber);
  }
  if (s != ZUL_FEATURE_STATUS_NOT_AVAILABLE && !self->announced) {
    self->announced = TRUE;
    g_signal_emit(self, webcam_signals[WEBCAM_SIGNAL_DEVICE_LIST_UPDATED], 0);
  }
  if (self->announced && s == ZUL_FEATURE_STATUS_AVAILABLE && *self->attached) webcam_component_recover(self);
}

void webcam_component_on_configure(ZulWebcam *self, guint width, guint height, guint fps, const gchar *codec,
                                   guint bitrate) {
  if (!*self->attached) {
    ZUL_LOG_WARN(kWebcamComponentTarget, "No webcam attached when configuring");
    return;
  }
  const auto camera = device_by_id(self, **self->attached);
  if (!camera) {
    ZUL_LOG_WARN(kWebcamComponentTarget, "Could not find webcam '{}' when configuring", **self->attached);
    return;
  }
  ZUL_LOG_INFO(kWebcamComponentTarget, "Configuring webcam: {}x{}@{} - {}, {} kbps", width, height, fps, codec, bitrate);
  if (self->grabber == nullptr) return;
  auto r = zul::features::webcam_grabber::setup(self->grabber, *camera, width, height, fps, codec, bitrate);
  if (r.is_err()) ZUL_LOG_WARN(kWebcamComponentTarget, "Failed to setup webcam grabber: {}", r.error()->message);
}

void webcam_component_switch(ZulWebcam *self) {
  std::optional<wd::WebcamDevice> target = device_by_id(self, self->device_id);
  if (!target && !self->devices->empty()) target = self->devices->front();
  if (self->channel != nullptr && target) {
    ZUL_LOG_INFO(kWebcamComponentTarget, "Switching to webcam device {}", target->id());
    if (self->grabber != nullptr) zul::features::webcam_grabber::stop(self->grabber);
    *self->attached = target->id();
    ac::webcam_detach(self->channel);
    return;
  }
  detach(self);
}

GError *webcam_component_error(ZulSharedDeviceError code, const char *message) {
  return g_error_new_literal(ZUL_SHARED_DEVICE_ERROR, code, message);
}

// One attach waiting for the server: finished once, by the channel's
// answer, by the channel dropping it (success), or by the 1 s timer.
struct WebcamAttachWait {
  std::function<void(GError *)> done;
  GSource *timer = nullptr;
  std::shared_ptr<GWeakRef> channel;
  bool finished = false;
  void finish(GError *error) {
    if (finished) {
      if (error != nullptr) g_error_free(error);
      return;
    }
    finished = true;
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
    }
    auto cb = std::move(done);
    cb(error);
  }
};

}  // namespace

wuk::Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>, GErrorPtr> collect_resolutions(
    const wd::WebcamDevice &device) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto &m : device.modes()) out.emplace_back(m.width, m.height);
  if (out.empty())
    return wuk::err(GErrorPtr(g_error_new(ZUL_SHARED_DEVICE_ERROR, ZUL_SHARED_DEVICE_ERROR_GENERIC,
                                          "Local device %u does not provide any resolution.", device.id())));
  return out;
}

void attach(ZulWebcam *self, std::function<void(GError *)> done) {
  auto weak = zul::shared_weak_ref(self);
  const guint64 detaches = self->detaches;
  auto complete = [weak, detaches, done = std::move(done)](GError *error, std::uint32_t id) {
    auto *s = static_cast<ZulWebcam *>(g_weak_ref_get(weak.get()));
    if (error != nullptr) {
      ZUL_LOG_WARN(kWebcamComponentTarget, "Attach camera failed: {}.", error->message);
      if (s != nullptr) s->attached->reset();
    } else if (s != nullptr && s->detaches != detaches) {
      // The user's detach while the attach waited wins: nothing is
      // remembered, so no recovery attaches the camera again.
      ZUL_LOG_INFO(kWebcamComponentTarget, "Attach of device {} ended by a detach", id);
    } else {
      ZUL_LOG_INFO(kWebcamComponentTarget, "Attached camera: device {}.", id);
      if (s != nullptr) *s->attached = id;
    }
    if (s != nullptr) g_object_unref(s);
    done(error);
  };
  ZulAudioChannel *channel = self->channel;
  if (channel == nullptr) {
    ZUL_LOG_WARN(kWebcamComponentTarget, "Cannot attach webcam, channel is not available");
    complete(webcam_component_error(ZUL_SHARED_DEVICE_ERROR_NOT_AVAILABLE,
                                    "Cannot attach webcam, channel is not available"),
             0);
    return;
  }
  ZUL_LOG_INFO(kWebcamComponentTarget, "Received webcam attach request for device {}", self->device_id);
  std::optional<wd::WebcamDevice> camera = device_by_id(self, self->device_id);
  if (!camera) {
    ZUL_LOG_INFO(kWebcamComponentTarget, "Unable to attach camera: device {} does not exist", self->device_id);
    if (self->devices->empty()) {
      complete(webcam_component_error(ZUL_SHARED_DEVICE_ERROR_DEVICE_NOT_FOUND, "No webcam devices available"), 0);
      return;
    }
    camera = self->devices->front();
    ZUL_LOG_INFO(kWebcamComponentTarget, "Falling back to the default camera: device {}", camera->id());
  }
  const std::uint32_t id = camera->id();
  switch (zul_audio_channel_get_webcam_status(channel)) {
    case ZUL_FEATURE_STATUS_ATTACHED:
      ZUL_LOG_INFO(kWebcamComponentAudioTarget, "Cannot attach camera: already attached");
      complete(nullptr, id);
      return;
    case ZUL_FEATURE_STATUS_AVAILABLE: break;
    default:
      complete(webcam_component_error(ZUL_SHARED_DEVICE_ERROR_ATTACHED_TO_OTHER_CONNECTION,
                                      "Remote device already attached to another connection"),
               id);
      return;
  }
  if (ac::attach_pending(channel)) {
    complete(webcam_component_error(ZUL_SHARED_DEVICE_ERROR_GENERIC, "Duplicated attach request"), id);
    return;
  }
  auto collected = collect_resolutions(*camera);
  if (collected.is_err()) {
    complete(std::move(collected).error().release(), id);
    return;
  }
  const auto resolutions = std::move(collected).value();
  ZUL_LOG_INFO(kWebcamComponentAudioTarget, "Attaching camera {} {} (num-resolutions: {}, num-codecs: {})", id,
               camera->name(), resolutions.size(), 2);
  ac::send_webcam_attach(channel, camera->name(), resolutions);
  auto wait = std::make_shared<WebcamAttachWait>();
  wait->done = [complete, id](GError *e) { complete(e, id); };
  wait->channel = zul::shared_weak_ref(channel);
  // The completion the channel holds: its release without a call (a detach,
  // the channel's end) ends the wait with success.
  struct Guard {
    std::shared_ptr<WebcamAttachWait> wait;
    ~Guard() {
      if (wait) wait->finish(nullptr);
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->wait = wait;
  ac::set_pending_attach(channel, [guard](GError *e) { guard->wait->finish(e); });
  wait->timer = g_timeout_source_new(1000);
  auto *holder = new std::shared_ptr<WebcamAttachWait>(wait);
  g_source_set_callback(
      wait->timer,
      +[](gpointer data) -> gboolean {
        auto w = *static_cast<std::shared_ptr<WebcamAttachWait> *>(data);
        g_source_unref(std::exchange(w->timer, nullptr));
        // Marked first, so that dropping the channel's completion adds nothing.
        GError *timeout = webcam_component_error(ZUL_SHARED_DEVICE_ERROR_TIMEOUT, "Unable to attach, timeout");
        auto cb = std::move(w->done);
        w->finished = true;
        if (auto *c = static_cast<ZulAudioChannel *>(g_weak_ref_get(w->channel.get()))) {
          ac::clear_pending_attach(c);
          g_object_unref(c);
        }
        cb(timeout);
        return G_SOURCE_REMOVE;
      },
      holder, +[](gpointer p) { delete static_cast<std::shared_ptr<WebcamAttachWait> *>(p); });
  g_source_attach(wait->timer, zul::main_context());
}

void detach(ZulWebcam *self) {
  ZUL_LOG_INFO(kWebcamComponentTarget, "Received webcam detach request");
  self->detaches += 1;
  if (self->grabber != nullptr) zul::features::webcam_grabber::stop(self->grabber);
  self->attached->reset();
  if (self->channel != nullptr) ac::webcam_detach(self->channel);
}

std::vector<wd::WebcamDevice> devices(ZulWebcam *self) { return *self->devices; }

std::optional<wd::WebcamDevice> device_by_id(ZulWebcam *self, std::uint32_t id) {
  for (const auto &d : *self->devices)
    if (d.id() == id) return d;
  return std::nullopt;
}

std::optional<std::uint32_t> attached(ZulWebcam *self) { return *self->attached; }

ZulFeatureStatus status(ZulWebcam *self) {
  if (self->devices->empty() || self->grabber == nullptr || self->channel == nullptr)
    return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  return zul_audio_channel_get_webcam_status(self->channel);
}

void set_audio_channel(ZulWebcam *self, ZulAudioChannel *channel) {
  if (self->channel != nullptr) {
    if (channel != nullptr)
      ZUL_LOG_INFO(kWebcamComponentTarget, "Closing existing audio channel (received new channel notification)");
    else
      ZUL_LOG_INFO(kWebcamComponentTarget, "Closing existing audio channel (disconnected)");
    g_signal_handler_disconnect(self->channel, self->status_handler);
    g_signal_handler_disconnect(self->channel, self->configure_handler);
    self->status_handler = self->configure_handler = 0;
    g_clear_object(&self->channel);
  }
  if (channel != nullptr) {
    self->channel = ZUL_AUDIO_CHANNEL(g_object_ref(channel));
    ac::set_webcam_target_bitrate(channel, self->target_bitrate);
    self->status_handler = g_signal_connect_object(
        channel, "notify::webcam-status",
        G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) { webcam_component_on_status(ZUL_WEBCAM(data)); }), self,
        G_CONNECT_DEFAULT);
    self->configure_handler = g_signal_connect_object(
        channel, "configure-webcam",
        G_CALLBACK(+[](ZulAudioChannel *, guint w, guint h, guint fps, const gchar *codec, guint bitrate, gpointer data) {
          webcam_component_on_configure(ZUL_WEBCAM(data), w, h, fps, codec, bitrate);
        }),
        self, G_CONNECT_DEFAULT);
  }
  webcam_component_on_status(self);
}

}  // namespace zul::features::webcam_component

namespace wcc = zul::features::webcam_component;

static void zul_webcam_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_WEBCAM(object);
  switch (id) {
    case WEBCAM_PROP_DEVICE_ID: g_value_set_uint(value, self->device_id); break;
    case WEBCAM_PROP_STATUS: g_value_set_enum(value, wcc::status(self)); break;
    case WEBCAM_PROP_TARGET_BITRATE: g_value_set_uint(value, self->target_bitrate); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zul_webcam_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_WEBCAM(object);
  switch (id) {
    case WEBCAM_PROP_DEVICE_ID: self->device_id = g_value_get_uint(value); break;
    case WEBCAM_PROP_TARGET_BITRATE:
      if (self->target_bitrate != g_value_get_uint(value)) {
        self->target_bitrate = g_value_get_uint(value);
        g_object_notify_by_pspec(object, pspec);
      }
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zul_webcam_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_webcam_parent_class)->constructed(object);
  auto *self = ZUL_WEBCAM(object);
  GError *error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    ZUL_LOG_WARN(kWebcamComponentTarget, "Failed init gstreamer");
    g_clear_error(&error);
  } else {
    wcc::webcam_component_start_monitor(self);
  }
  self->grabber = zul::features::webcam_grabber::create();
  auto *weak = new GWeakRef;
  g_weak_ref_init(weak, self);
  g_signal_connect_data(self->grabber, "new-sample",
                        G_CALLBACK(+[](ZulWebcamGrabber *, ZulWebcamPacket *packet, gpointer data) {
                          auto *w = static_cast<ZulWebcam *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
                          if (w == nullptr) return;
                          if (w->channel != nullptr) ac::send_webcam_packet(w->channel, packet);
                          g_object_unref(w);
                        }),
                        weak,
                        +[](gpointer p, GClosure *) {
                          g_weak_ref_clear(static_cast<GWeakRef *>(p));
                          delete static_cast<GWeakRef *>(p);
                        },
                        G_CONNECT_DEFAULT);
}

static void zul_webcam_dispose(GObject *object) {
  auto *self = ZUL_WEBCAM(object);
  wcc::webcam_component_clear_monitor(self);
  g_clear_object(&self->grabber);
  if (self->start_source != nullptr) {
    g_source_destroy(self->start_source);
    g_clear_pointer(&self->start_source, g_source_unref);
  }
  if (self->channel != nullptr) {
    g_signal_handler_disconnect(self->channel, self->status_handler);
    g_signal_handler_disconnect(self->channel, self->configure_handler);
    g_clear_object(&self->channel);
  }
  ZUL_LOG_DEBUG(kWebcamComponentTarget, "Webcam component disposed");
  G_OBJECT_CLASS(zul_webcam_parent_class)->dispose(object);
}

static void zul_webcam_finalize(GObject *object) {
  auto *self = ZUL_WEBCAM(object);
  delete self->devices;
  delete self->attached;
  G_OBJECT_CLASS(zul_webcam_parent_class)->finalize(object);
}

static void zul_webcam_class_init(ZulWebcamClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->get_property = zul_webcam_get_property;
  o->set_property = zul_webcam_set_property;
  o->constructed = zul_webcam_constructed;
  o->dispose = zul_webcam_dispose;
  o->finalize = zul_webcam_finalize;
  webcam_props[WEBCAM_PROP_DEVICE_ID] =
      g_param_spec_uint("device-id", nullptr, nullptr, 0, G_MAXUINT32, 0, G_PARAM_READWRITE);
  webcam_props[WEBCAM_PROP_STATUS] = g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS,
                                                       ZUL_FEATURE_STATUS_NOT_AVAILABLE, G_PARAM_READABLE);
  webcam_props[WEBCAM_PROP_TARGET_BITRATE] = g_param_spec_uint(
      "target-bitrate", nullptr, nullptr, 0, G_MAXUINT32, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY));
  g_object_class_install_properties(o, WEBCAM_N_PROPS, webcam_props);
  webcam_signals[WEBCAM_SIGNAL_DEVICE_LIST_UPDATED] = g_signal_new(
      "device-list-updated", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void zul_webcam_init(ZulWebcam *self) {
  self->devices = new std::vector<wd::WebcamDevice>();
  self->attached = new std::optional<std::uint32_t>();
}
