// ZulWebauthn: the GObject shell of the front (request queue and loop in
// channel/), the device's request processing (device/) and their place in
// the client's tables.
#include <zul/features/webauthn.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/main-context.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/input/input_channel.hpp>
#include <zul/log.hpp>
#include <zul/session/client_features.hpp>

#include "channel/webauthn_front_core.h"
#include "component/webauthn_device_object.h"
#include "device/webauthn_device.h"
#include "device/webauthn_keys.h"

namespace {

namespace wa = zul::features::webauthn;

constexpr const char *kComponentLog = "ZUL:webauthn";

// These values index both signal tables below and the last one gives their size, so a new signal
// goes before it and needs registering in both class initialisers.
enum WebauthnSignal {
  kTouchRequest,
  kPinRequest,
  kPinSetup,
  kConfirmRegistration,
  kCredentialSelection,
  kCompleteRequest,
  kPinBlocked,
  kTimedOut,
  kRemoved,
  kWebauthnSignalCount
};
guint webauthn_signals[kWebauthnSignalCount];

// The device object's signals, in the order the component relays them.
guint webauthn_device_signals[kWebauthnSignalCount];

// The running request's prompts, each queued to the main context as the
// device object's signal (idle priority, a weak reference: nothing is
// emitted for a device that is gone).
class WebauthnSignalEvents : public wa::DeviceEvents {
 public:
  // The weak reference is initialised in place and GLib keeps track of its address, so this object
  // must not be copied or moved.
  explicit WebauthnSignalEvents(ZulWebauthnDevice *self) { g_weak_ref_init(&weak_, self); }
  ~WebauthnSignalEvents() override { g_weak_ref_clear(&weak_); }

  // The arguments are captured by value because the lambda runs later from the main context, when
  // the caller's strings may be gone.
  void touch_request(wa::TouchKind kind, const std::string &name) override {
    queue([kind, name](GObject *o) {
      // The kind travels as its plain number, so TouchKind must keep the same values as the enum
      // type registered for this argument.
      g_signal_emit(o, webauthn_device_signals[kTouchRequest], 0, static_cast<int>(kind), name.c_str());
    });
  }
  void pin_request(bool retry, std::uint64_t attempts) override {
    queue([retry, attempts](GObject *o) {
      // g_signal_emit reads its variadic arguments by the registered types, so the casts must
      // match G_TYPE_BOOLEAN and G_TYPE_UINT64 in width.
      g_signal_emit(o, webauthn_device_signals[kPinRequest], 0, static_cast<gboolean>(retry), static_cast<guint64>(attempts));
    });
  }
  void pin_setup() override {
    queue([](GObject *o) { g_signal_emit(o, webauthn_device_signals[kPinSetup], 0); });
  }
  void confirm_registration(const std::string &rp_name, const std::string &user_name) override {
    queue([rp_name, user_name](GObject *o) {
      g_signal_emit(o, webauthn_device_signals[kConfirmRegistration], 0, rp_name.c_str(), user_name.c_str());
    });
  }
  void credential_selection(const std::vector<std::string> &names, const std::string &rp_id) override {
    queue([names, rp_id](GObject *o) {
      // The signal takes a null-terminated array, built here from pointers into the captured
      // names. Two names give three entries, the last null; no names give a single null entry,
      // which is an empty list and not a null pointer.
      std::vector<const char *> strv;
      for (const auto &n : names) strv.push_back(n.c_str());
      strv.push_back(nullptr);
      g_signal_emit(o, webauthn_device_signals[kCredentialSelection], 0, strv.data(), rp_id.c_str());
    });
  }
  void complete_request() override {
    queue([](GObject *o) { g_signal_emit(o, webauthn_device_signals[kCompleteRequest], 0); });
  }
  void pin_blocked(const std::string &message) override {
    queue([message](GObject *o) { g_signal_emit(o, webauthn_device_signals[kPinBlocked], 0, message.c_str()); });
  }
  void timed_out(const std::string &message) override {
    queue([message](GObject *o) { g_signal_emit(o, webauthn_device_signals[kTimedOut], 0, message.c_str()); });
  }
  void removed(const std::string &message) override {
    queue([message](GObject *o) { g_signal_emit(o, webauthn_device_signals[kRemoved], 0, message.c_str()); });
  }

 private:
  // What one waiting emission owns: its own weak reference and the closure with its copied
  // arguments.
  struct WebauthnQueued {
    GWeakRef target;
    std::function<void(GObject *)> emit;
  };
  // Wraps one emission in a one-shot source on the main context. The call returns without waiting
  // for the signal's handlers, so their answers have to come back another way.
  void queue(std::function<void(GObject *)> emit) {
    // g_weak_ref_get returns a strong reference or null, so the object cannot vanish while the
    // second weak reference is set up.
    GObject *object = static_cast<GObject *>(g_weak_ref_get(&weak_));
    if (object == nullptr) return;
    auto *queued = new WebauthnQueued{{}, std::move(emit)};
    // The source gets its own weak reference, so it does not depend on this events object still
    // existing when it runs.
    g_weak_ref_init(&queued->target, object);
    g_object_unref(object);
    // At the default priority: the prompts a person answers, never behind
    // the frames of a main loop that draws without a pause.
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto *q = static_cast<WebauthnQueued *>(data);
          // The target is checked again at dispatch because the device object may have gone since
          // the prompt was queued. The strong reference keeps it alive until its handlers return.
          if (GObject *o = static_cast<GObject *>(g_weak_ref_get(&q->target))) {
            q->emit(o);
            g_object_unref(o);
          }
          // Removing the source here makes GLib run the destroy callback below.
          return G_SOURCE_REMOVE;
        },
        queued,
        [](gpointer data) {
          // Runs when the source is destroyed, dispatched or not, so this is the one place that
          // frees the data. The weak reference must be cleared before its memory is released.
          auto *q = static_cast<WebauthnQueued *>(data);
          g_weak_ref_clear(&q->target);
          delete q;
        });
    g_source_attach(source, zul::main_context());
    // The context has held its own reference since the attach, so the source lives on until it is
    // removed.
    g_source_unref(source);
  }

  GWeakRef weak_;
};

// The front's view of the component: the device and the current channel.
class WebauthnShellHost : public wa::FrontHost {
 public:
  explicit WebauthnShellHost(std::shared_ptr<wa::WebauthnDevice> device) : device(std::move(device)) {}

  wuk::rt::Task<std::string> process_request(std::string request, std::int32_t type, std::string id) override {
    return device->process_request(std::move(request), type, std::move(id));
  }
  void cancel_request(const std::string &id) override { device->cancel_request(id); }
  bool send_response(const std::string &id, const std::string &response) override {
    // channel() hands over a reference, which is released after the send; a return added in
    // between would leak it.
    ZulInputChannel *c = channel.channel();
    if (c == nullptr) return false;
    zul::input::input_channel::send_webauthn_response(c, id, response);
    g_object_unref(c);
    // True says that the response was handed to the channel, not that the server has received it.
    return true;
  }
  bool has_input_channel() const override { return channel.is_set(); }

  std::shared_ptr<wa::WebauthnDevice> device;
  zul::channel::ChannelHandle<ZulInputChannel> channel;
};

}  // namespace

// GObject allocates this as zeroed memory and runs no C++ constructors, so the C++ members are
// pointers, created in init and deleted in finalize. The core shares ownership of the host, and a
// running loop shares the core, so both can outlive this object.
struct _ZulWebauthn {
  GObject parent_instance;
  std::shared_ptr<WebauthnShellHost> *host;
  std::shared_ptr<wa::FrontCore> *core;
  // The component's strong reference to the object that carries the signals, dropped in dispose.
  // The host's device is a different object, which does the processing.
  ZulWebauthnDevice *device;
  // The touch the key waits for now (none: -1), for a prompt that comes
  // after the request began: a request may arrive as the session starts,
  // before the window listens.
  gint touch_kind;
  // The text of the last touch prompt. It is not cleared along with touch_kind, so it has a
  // meaning only while touch_kind is not negative.
  std::string *touch_name;
  // The PIN the key waits for now (until the wait's complete-request).
  gboolean pin_pending;
  // This and the attempt count keep the values of the last PIN prompt and are valid only while
  // pin_pending is set.
  gboolean pin_retry;
  guint64 pin_attempts;
};

G_DEFINE_FINAL_TYPE(ZulWebauthn, zul_webauthn, G_TYPE_OBJECT)

struct _ZulWebauthnDevice {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE(ZulWebauthnDevice, zul_webauthn_device, G_TYPE_OBJECT)

GType zul_touch_request_type_get_type(void) {
  static gsize type = 0;
  // Lets one thread through to register the type while others wait; it depends on the static
  // starting at zero.
  if (g_once_init_enter(&type)) {
    // The nicks as the device's type has always had them.
    static const GEnumValue values[] = {
        {ZUL_TOUCH_REQUEST_TYPE_DEVICE_SELECTION, "ZUL_TOUCH_REQUEST_TYPE_DEVICE_SELECTION", "device-selection"},
        {ZUL_TOUCH_REQUEST_TYPE_VERIFICATION, "ZUL_TOUCH_REQUEST_TYPE_VERIFICATION", "Verification"},
        {ZUL_TOUCH_REQUEST_TYPE_FINISH, "ZUL_TOUCH_REQUEST_TYPE_FINISH", "Finish"},
        {0, nullptr, nullptr}};
    // Publishes the type id and releases waiting threads. The values array is static because GLib
    // keeps the pointer instead of copying the entries.
    g_once_init_leave(&type, g_enum_register_static(g_intern_static_string("ZulTouchRequestType"), values));
  }
  return type;
}

static void zul_webauthn_device_init(ZulWebauthnDevice *) {}

static void zul_webauthn_device_dispose(GObject *object) {
  ZUL_LOG_INFO(kComponentLog, "WebauthnDevice component disposed");
  G_OBJECT_CLASS(zul_webauthn_device_parent_class)->dispose(object);
}

// Has run by the time the first device object exists, and so before anything can emit on one. The
// parameter lists must agree with the emissions in WebauthnSignalEvents and with the signatures of
// the relay callbacks.
static void zul_webauthn_device_class_init(ZulWebauthnDeviceClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zul_webauthn_device_dispose;
  const GType type = G_TYPE_FROM_CLASS(klass);
  webauthn_device_signals[kTouchRequest] = g_signal_new("touch-request", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                        nullptr, nullptr, G_TYPE_NONE, 2, ZUL_TYPE_TOUCH_REQUEST_TYPE,
                                                        G_TYPE_STRING);
  webauthn_device_signals[kPinRequest] = g_signal_new("pin-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                      nullptr, G_TYPE_NONE, 2, G_TYPE_BOOLEAN, G_TYPE_UINT64);
  webauthn_device_signals[kPinSetup] =
      g_signal_new("pin-setup", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  // The relying party's name, then the user name.
  webauthn_device_signals[kConfirmRegistration] =
      g_signal_new("confirm-registration", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_STRING, G_TYPE_STRING);
  webauthn_device_signals[kCredentialSelection] =
      g_signal_new("credential-selection", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_STRV, G_TYPE_STRING);
  webauthn_device_signals[kCompleteRequest] =
      g_signal_new("complete-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  // The key takes no more PINs; the message the request ends with.
  webauthn_device_signals[kPinBlocked] = g_signal_new("pin-blocked", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                      nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  // A wait for the person ran out; what to tell them.
  webauthn_device_signals[kTimedOut] = g_signal_new("timed-out", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                    nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  // The key went away during a request; what to tell the person.
  webauthn_device_signals[kRemoved] = g_signal_new("removed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                   nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
}

namespace {

// The touch kind's text in the relay's log line.
const char *webauthn_touch_text(gint kind) {
  switch (kind) {
    case ZUL_TOUCH_REQUEST_TYPE_DEVICE_SELECTION:
      return "DeviceSelection";
    case ZUL_TOUCH_REQUEST_TYPE_VERIFICATION:
      return "Verification";
    case ZUL_TOUCH_REQUEST_TYPE_FINISH:
      return "Finish";
    default:
      return "Unknown";
  }
}

// Each device signal relayed as the component's signal of the same name,
// in the order the device declares them, for the life of the device. The
// relays do not hold the component: it owns the device, and a relay that
// held it would keep both alive for ever.
void webauthn_connect_relays(ZulWebauthn *self) {
  auto relay = [self](const char *name, GCallback callback) {
    // The connection ends when either object goes. G_CONNECT_SWAPPED passes the component as the
    // first argument in place of the emitting device, which is why each callback starts with
    // front.
    g_signal_connect_object(self->device, name, callback, self, G_CONNECT_SWAPPED);
  };
  relay("touch-request", G_CALLBACK(+[](ZulWebauthn *front, gint kind, const char *name) {
          ZUL_LOG_INFO(kComponentLog, "Received touch request for webauthn: {}", webauthn_touch_text(kind));
          // State is stored before the emission, so a handler that calls pending_touch sees this
          // prompt. A finish touch leaves nothing to wait for and is stored as -1, which
          // pending_touch reports as none.
          front->touch_kind = kind == ZUL_TOUCH_REQUEST_TYPE_FINISH ? -1 : kind;
          *front->touch_name = name != nullptr ? name : "";
          // The device's enum number goes out as the component's own enum type, so the two enums
          // must keep equal values.
          g_signal_emit(front, webauthn_signals[kTouchRequest], 0, kind, name);
        }));
  relay("pin-request", G_CALLBACK(+[](ZulWebauthn *front, gboolean retry, guint64 attempts) {
          ZUL_LOG_INFO(kComponentLog, "Received pin request for webauthn: Retry: {}, attempt: {}", retry != FALSE,
                       attempts);
          // Each PIN prompt overwrites the one before. After a prompt with retry set and 5
          // attempts, pending_pin returns true and 5 until complete-request arrives.
          front->pin_pending = TRUE;
          front->pin_retry = retry;
          front->pin_attempts = attempts;
          g_signal_emit(front, webauthn_signals[kPinRequest], 0, retry, attempts);
        }));
  relay("pin-setup", G_CALLBACK(+[](ZulWebauthn *front) {
          ZUL_LOG_INFO(kComponentLog, "Received pin setup for webauthn");
          // Unlike touch and PIN prompts, this one is only forwarded and leaves no state to ask
          // for later.
          g_signal_emit(front, webauthn_signals[kPinSetup], 0);
        }));
  // The component's order is the user name first: the user interface asks
  // "register <user> with <relying party>?".
  relay("confirm-registration", G_CALLBACK(+[](ZulWebauthn *front, const char *rp_name, const char *user_name) {
          ZUL_LOG_INFO(kComponentLog, "Received confirm registration for webauthn");
          // Device arguments ("Example", "ada") leave as ("ada", "Example"). Both are strings, so
          // no type check would notice a wrong order.
          g_signal_emit(front, webauthn_signals[kConfirmRegistration], 0, user_name, rp_name);
        }));
  relay("credential-selection", G_CALLBACK(+[](ZulWebauthn *front, const char *const *names, const char *rp_id) {
          ZUL_LOG_INFO(kComponentLog, "Received credential selection for webauthn");
          // The array is passed on for the duration of this emission only; a handler that needs
          // the names later must copy them.
          g_signal_emit(front, webauthn_signals[kCredentialSelection], 0, names, rp_id);
        }));
  relay("complete-request", G_CALLBACK(+[](ZulWebauthn *front) {
          ZUL_LOG_INFO(kComponentLog, "Received complete request for webauthn");
          // Cleared before the emission, so a handler that asks for a pending prompt gets none.
          front->touch_kind = -1;
          front->pin_pending = FALSE;
          g_signal_emit(front, webauthn_signals[kCompleteRequest], 0);
        }));
  relay("pin-blocked", G_CALLBACK(+[](ZulWebauthn *front, const char *message) {
          ZUL_LOG_INFO(kComponentLog, "Received pin blocked for webauthn: {}", message != nullptr ? message : "");
          // The message goes out as it came, null included; only the log line replaces null with
          // an empty text. The pending touch and PIN are left for complete-request to clear.
          g_signal_emit(front, webauthn_signals[kPinBlocked], 0, message);
        }));
  relay("timed-out", G_CALLBACK(+[](ZulWebauthn *front, const char *message) {
          ZUL_LOG_INFO(kComponentLog, "Received timed out for webauthn: {}", message != nullptr ? message : "");
          g_signal_emit(front, webauthn_signals[kTimedOut], 0, message);
        }));
  relay("removed", G_CALLBACK(+[](ZulWebauthn *front, const char *message) {
          ZUL_LOG_INFO(kComponentLog, "Received key removed for webauthn: {}", message != nullptr ? message : "");
          g_signal_emit(front, webauthn_signals[kRemoved], 0, message);
        }));
}

}  // namespace

// A type of its own beside the device's. The nicks differ in case, "verification" here against
// "Verification" there, and GLib's lookup by nick is case-sensitive.
GType zul_webauthn_touch_request_type_get_type(void) {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_DEVICE_SELECTION, "ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_DEVICE_SELECTION",
         "device-selection"},
        {ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_VERIFICATION, "ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_VERIFICATION", "verification"},
        {ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_FINISH, "ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_FINISH", "finish"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static(g_intern_static_string("ZulWebauthnTouchRequestType"), values));
  }
  return type;
}

// Builds the chain from the inside out: the processing device, the object that carries its
// signals, the events that link the two, the host that owns the device, and the core that shares
// the host.
static void zul_webauthn_init(ZulWebauthn *self) {
  auto device = std::make_shared<wa::WebauthnDevice>(
      std::make_shared<wa::Fido2Keys>(wa::current_device_source(), wa::steady_key_clock()));
  self->device = ZUL_WEBAUTHN_DEVICE(g_object_new(ZUL_TYPE_WEBAUTHN_DEVICE, nullptr));
  // Must come before the next line, which moves the device pointer away. The events refer to the
  // signal object weakly, so the component remains its owner.
  device->set_events(std::make_shared<WebauthnSignalEvents>(self->device));
  self->host = new std::shared_ptr<WebauthnShellHost>(std::make_shared<WebauthnShellHost>(std::move(device)));
  // The core has to be owned by a shared_ptr because start_queue calls shared_from_this.
  self->core = new std::shared_ptr<wa::FrontCore>(std::make_shared<wa::FrontCore>(*self->host, zul::main_context()));
  // Zeroed memory would read as a pending touch, since 0 is not negative, so "none" has to be set
  // explicitly.
  self->touch_kind = -1;
  self->touch_name = new std::string;
}

static void zul_webauthn_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_webauthn_parent_class)->constructed(object);
  webauthn_connect_relays(ZUL_WEBAUTHN(object));
}

// GObject may run dispose more than once, so each step has to bear repeating. The core, the host
// and the touch name stay allocated until finalize, because the component can still be called in
// between.
static void zul_webauthn_dispose(GObject *object) {
  ZulWebauthn *self = ZUL_WEBAUTHN(object);
  if (self->core != nullptr) (*self->core)->close_queue();
  // With the channel unset, a request that is still running ends without sending, because the loop
  // asks for the channel again before it answers.
  if (self->host != nullptr) (*self->host)->channel.set(nullptr, {});
  // Also sets the field to null, so device_object returns null from here on.
  g_clear_object(&self->device);
  ZUL_LOG_DEBUG(kComponentLog, "Webauthn component disposed");
  G_OBJECT_CLASS(zul_webauthn_parent_class)->dispose(object);
}

static void zul_webauthn_finalize(GObject *object) {
  ZulWebauthn *self = ZUL_WEBAUTHN(object);
  // Gives up only the component's shares: a loop still waiting for a response holds the core, and
  // through it the host, until it ends.
  delete self->core;
  delete self->host;
  delete self->touch_name;
  G_OBJECT_CLASS(zul_webauthn_parent_class)->finalize(object);
}

// Registers the counterparts of the device's signals under the same names. The parameter lists
// must match what the relays emit.
static void zul_webauthn_class_init(ZulWebauthnClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zul_webauthn_constructed;
  object_class->dispose = zul_webauthn_dispose;
  object_class->finalize = zul_webauthn_finalize;
  const GType type = G_TYPE_FROM_CLASS(klass);
  webauthn_signals[kTouchRequest] = g_signal_new("touch-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                 nullptr, G_TYPE_NONE, 2, ZUL_TYPE_WEBAUTHN_TOUCH_REQUEST_TYPE,
                                                 G_TYPE_STRING);
  webauthn_signals[kPinRequest] = g_signal_new("pin-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                               G_TYPE_NONE, 2, G_TYPE_BOOLEAN, G_TYPE_UINT64);
  webauthn_signals[kPinSetup] =
      g_signal_new("pin-setup", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  // The user name, then the relying party's name: the reverse of the device's signal.
  webauthn_signals[kConfirmRegistration] = g_signal_new("confirm-registration", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                        nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
  webauthn_signals[kCredentialSelection] = g_signal_new("credential-selection", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                        nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRV, G_TYPE_STRING);
  webauthn_signals[kCompleteRequest] =
      g_signal_new("complete-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  webauthn_signals[kPinBlocked] = g_signal_new("pin-blocked", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                               G_TYPE_NONE, 1, G_TYPE_STRING);
  webauthn_signals[kTimedOut] = g_signal_new("timed-out", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                             G_TYPE_NONE, 1, G_TYPE_STRING);
  webauthn_signals[kRemoved] = g_signal_new("removed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                            G_TYPE_NONE, 1, G_TYPE_STRING);
}

namespace {

// Turns a handler's weak target into a strong reference, or null when the component is gone. A
// caller that gets a component must unref it.
ZulWebauthn *webauthn_upgrade(gpointer data, std::string_view signal) {
  GObject *object = zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data), signal);
  return object != nullptr ? ZUL_WEBAUTHN(object) : nullptr;
}

// The strong reference keeps the component alive for the whole call. Null strings become empty
// ones, because building a std::string from a null pointer is undefined.
void webauthn_on_request(ZulInputChannel *, const char *id, const char *request, gint type, gpointer data) {
  ZulWebauthn *self = webauthn_upgrade(data, "webauthn-request");
  if (self == nullptr) return;
  (*self->core)->on_request(id != nullptr ? id : "", request != nullptr ? request : "", type);
  g_object_unref(self);
}

// The core both remembers the id, for a request still in the queue, and tells the device, for one
// already running.
void webauthn_on_cancel_request(ZulInputChannel *, const char *id, gpointer data) {
  ZulWebauthn *self = webauthn_upgrade(data, "webauthn-cancel-request");
  if (self == nullptr) return;
  (*self->core)->on_cancel_request(id != nullptr ? id : "");
  g_object_unref(self);
}

// Process-wide guard, atomic so that only one of two threads registering at once does the work.
std::atomic<bool> webauthn_features_registered{false};

}  // namespace

namespace zul::features {

namespace webauthn_component {

// Replaces the current input channel; a null channel means disconnected.
void set_input_channel(ZulWebauthn *self, ZulInputChannel *channel) {
  WebauthnShellHost &host = **self->host;
  if (host.channel.is_set()) {
    ZUL_LOG_INFO(kComponentLog, "{}",
                 channel != nullptr ? "Closing existing input channel (received new channel notification)"
                                    : "Closing existing input channel (disconnected)");
  }
  // The queue is started before the signals are connected, so the first request finds a sender.
  // Starting it also closes the previous queue, whose loop still works off what it holds.
  host.channel.set(channel, [self](ZulInputChannel *c) {
    (*self->core)->start_queue();
    // The handler ids go back to the channel handle. Each connection has its own weak target,
    // released through weak_target_free, so the channel does not keep the component alive.
    return std::vector<gulong>{
        g_signal_connect_data(c, "webauthn-request", G_CALLBACK(webauthn_on_request),
                              zul::channel::weak_target_new(G_OBJECT(self), kComponentLog),
                              zul::channel::weak_target_free, GConnectFlags(0)),
        g_signal_connect_data(c, "webauthn-cancel-request", G_CALLBACK(webauthn_on_cancel_request),
                              zul::channel::weak_target_new(G_OBJECT(self), kComponentLog),
                              zul::channel::weak_target_free, GConnectFlags(0))};
  });
}

// Lets a window that starts listening late catch up on a touch prompt. The name is returned as a
// copy, so later prompts do not change it.
std::optional<std::pair<std::int32_t, std::string>> pending_touch(ZulWebauthn *self) {
  if (self->touch_kind < 0) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(self->touch_kind), *self->touch_name);
}

// The flag decides, not the count: a pending PIN with an attempt count of 0 is still returned.
std::optional<std::pair<bool, std::uint64_t>> pending_pin(ZulWebauthn *self) {
  if (!self->pin_pending) return std::nullopt;
  return std::make_pair(self->pin_retry != FALSE, static_cast<std::uint64_t>(self->pin_attempts));
}

// The PIN is handed on to the device and must stay out of the log line.
void set_device_pin(ZulWebauthn *self, std::string pin) {
  ZUL_LOG_INFO(kComponentLog, "Setting FIDO device pin for webauthn");
  (*self->host)->device->set_pin(std::move(pin));
}

// Names no request, and also clears the PIN held by the device, which cancel_request below does
// not ask for.
void cancel_operation(ZulWebauthn *self) {
  ZUL_LOG_INFO(kComponentLog, "Cancelling webauthn operation");
  (*self->host)->device->clear_pin();
  (*self->host)->device->cancel_operation();
}

// A borrowed pointer: the component keeps ownership, and a caller that stores it needs a reference
// of its own.
ZulWebauthnDevice *device_object(ZulWebauthn *self) { return self->device; }

void confirm_registration(ZulWebauthn *self) {
  ZUL_LOG_INFO(kComponentLog, "Confirming webauthn registration");
  (*self->host)->device->confirm_registration();
}

// The index goes to the device as given; it is not compared here with the names last relayed.
void set_selected_credential(ZulWebauthn *self, std::int32_t index) {
  ZUL_LOG_INFO(kComponentLog, "Setting selected webauthn credential");
  (*self->host)->device->set_selected_credential(index);
}

// Goes straight to the device and not through the core, so the id does not enter the cancelled
// list and a request still in the queue is not skipped because of it.
void cancel_request(ZulWebauthn *self, const std::string &request_id) {
  ZUL_LOG_INFO(kComponentLog, "Cancelling webauthn request");
  (*self->host)->device->cancel_request(request_id);
}

}  // namespace webauthn_component

void register_webauthn_features() {
  // exchange returns the old value: the first call sees false and registers, the second sees true
  // and returns.
  if (webauthn_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Webauthn, zul_webauthn_get_type());
  input::set_input_channel_setter(session::ClientComponent::Webauthn, [](GObject *component, ZulInputChannel *c) {
    // The setter receives a plain GObject, so its type is checked before the cast; null or another
    // type is ignored.
    if (component != nullptr && ZUL_IS_WEBAUTHN(component))
      webauthn_component::set_input_channel(ZUL_WEBAUTHN(component), c);
  });
}

// Resets the flag alone. The registrations already made are not undone, and the next register call
// runs both again.
void reset_webauthn_features_for_tests() { webauthn_features_registered = false; }

}  // namespace zul::features
