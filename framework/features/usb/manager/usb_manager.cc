// ZulUsbManager: the object, its properties and signal, the connection to
// the local USB daemon (installation check, sockets, their main-loop
// watches, the reconnection timer, busy and refusing daemons, teardown),
// the dispatch of the daemon's notifications and the service status.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <zul/channel/signal.hpp>
#include <zul/core/main-context.hpp>
#include <zul/features/usb_channel.hpp>
#include <zul/features/usb_device.hpp>
#include <zul/log.hpp>

#include "manager/usb_manager_private.hpp"

namespace uc = zul::features::usb_channel;
using zul::features::usb::manager::kUsbManagerLogTarget;
using zul::features::usb::manager::Manager;

namespace {

GParamSpec *usb_manager_props[zul::features::usb::manager::USB_MANAGER_N_PROPS];
guint usb_manager_list_signal = 0;

// Timers on the framework's main context.
class UsbManagerMainLoopClock final : public zul::features::usb_manager::Clock {
 public:
  std::int64_t now_us() override { return g_get_monotonic_time(); }
  std::uint64_t start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
    GSource *source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()> *>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fire)), +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    g_source_set_name(source, "usb-manager-retry");
    const guint id = g_source_attach(source, zul::main_context());
    g_source_unref(source);
    return id;
  }
  void cancel_timer(std::uint64_t id) override {
    if (GSource *s = g_main_context_find_source_by_id(zul::main_context(), static_cast<guint>(id))) g_source_destroy(s);
  }
};

bool usb_manager_dir_exists(const std::string &dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

// The name of the group a socket file belongs to (its number when it has
// no name), for a log line.
std::string usb_manager_socket_group(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "?";
  std::vector<char> area(16384);
  struct group entry {};
  struct group *found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, area.data(), area.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr)
    return found->gr_name;
  return std::to_string(st.st_gid);
}

// A watch's user data: a weak reference to the manager.
GWeakRef *usb_manager_weak_new(ZulUsbManager *self) {
  auto *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  return ref;
}
void usb_manager_weak_free(gpointer data) {
  auto *ref = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(ref);
  g_free(ref);
}

// The watch callbacks: nothing once the manager is gone; the source stays
// while its client does.
gboolean usb_manager_control_ready(GSocket *, GIOCondition, gpointer data) {
  auto *self = static_cast<ZulUsbManager *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
  if (self == nullptr) return G_SOURCE_REMOVE;
  Manager &m = zul::features::usb::manager::manager_of(self);
  gboolean keep = G_SOURCE_REMOVE;
  if (m.control_) {
    m.on_control_readable();
    keep = m.control_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  g_object_unref(self);
  return keep;
}

gboolean usb_manager_data_ready(GSocket *, GIOCondition, gpointer data) {
  auto *self = static_cast<ZulUsbManager *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
  if (self == nullptr) return G_SOURCE_REMOVE;
  Manager &m = zul::features::usb::manager::manager_of(self);
  gboolean keep = G_SOURCE_REMOVE;
  if (m.data_) {
    m.on_data_readable();
    keep = m.data_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  g_object_unref(self);
  return keep;
}

// A socket source on a duplicate of `fd` (null with `error` set).
GSource *usb_manager_watch_socket(ZulUsbManager *self, int fd, const char *name, bool control, std::string &error) {
  if (fd < 0) {
    error = "cannot duplicate the socket descriptor";
    return nullptr;
  }
  GError *e = nullptr;
  GSocket *socket = g_socket_new_from_fd(fd, &e);
  if (socket == nullptr) {
    error = e != nullptr ? e->message : "cannot wrap the socket";
    g_clear_error(&e);
    ::close(fd);
    return nullptr;
  }
  GSource *source = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
  g_object_unref(socket);
  GSocketSourceFunc callback = control ? usb_manager_control_ready : usb_manager_data_ready;
  g_source_set_callback(source, G_SOURCE_FUNC(callback), usb_manager_weak_new(self), usb_manager_weak_free);
  g_source_set_name(source, name);
  g_source_attach(source, zul::main_context());
  return source;
}

void usb_manager_drop_watch(GSource *&source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

GType zul_usb_service_status_get_type(void) {
  static const GEnumValue values[] = {
      {ZUL_USB_SERVICE_STATUS_NOT_INSTALLED, "ZUL_USB_SERVICE_STATUS_NOT_INSTALLED", "not-installed"},
      {ZUL_USB_SERVICE_STATUS_NOT_RUNNING, "ZUL_USB_SERVICE_STATUS_NOT_RUNNING", "not-running"},
      {ZUL_USB_SERVICE_STATUS_UNAUTHORIZED, "ZUL_USB_SERVICE_STATUS_UNAUTHORIZED", "unauthorized"},
      {ZUL_USB_SERVICE_STATUS_CONNECTED, "ZUL_USB_SERVICE_STATUS_CONNECTED", "connected"},
      {ZUL_USB_SERVICE_STATUS_IN_USE, "ZUL_USB_SERVICE_STATUS_IN_USE", "in-use"},
      {0, nullptr, nullptr},
  };
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GType existing = g_type_from_name("ZulUsbServiceStatus");
    g_once_init_leave(&once, existing != 0 ? existing
                                           : g_enum_register_static(g_intern_static_string("ZulUsbServiceStatus"), values));
  }
  return static_cast<GType>(once);
}

struct _ZulUsbManager {
  GObject parent_instance;
  Manager *manager;
};

G_DEFINE_FINAL_TYPE(ZulUsbManager, zul_usb_manager, G_TYPE_OBJECT)

namespace zul::features::usb::manager {

Manager &manager_of(ZulUsbManager *self) { return *self->manager; }

void emit_device_list_updated(ZulUsbManager *self) { g_signal_emit(self, usb_manager_list_signal, 0); }

void notify_property(ZulUsbManager *self, int which) { g_object_notify_by_pspec(G_OBJECT(self), usb_manager_props[which]); }

Manager::Manager(ZulUsbManager *self, std::shared_ptr<usb_manager::Clock> clock)
    : self_(self), clock_(clock ? std::move(clock) : std::make_shared<UsbManagerMainLoopClock>()) {
  model_ = g_list_store_new(ZUL_TYPE_USB_DEVICE);
}

Manager::~Manager() {
  if (store_ != nullptr) g_object_unref(store_);
  g_clear_object(&model_);
}

std::vector<UsbDeviceInfo> Manager::allowlist() const {
  ZulUsbChannel *c = channel();
  if (c == nullptr) return {};
  std::vector<UsbDeviceInfo> out = uc::allowlist(c);
  g_object_unref(c);
  return out;
}

void Manager::set_notification_store(ZulNotificationStore *store) {
  if (store != nullptr) g_object_ref(store);
  if (store_ != nullptr) g_object_unref(store_);
  store_ = store;
}

ZulUsbServiceStatus Manager::compute_service_status(bool connected) const {
  if (!usb_manager_dir_exists(daemon::socket_dir()))
    return connected ? ZUL_USB_SERVICE_STATUS_CONNECTED : ZUL_USB_SERVICE_STATUS_NOT_INSTALLED;
  if (connected) return ZUL_USB_SERVICE_STATUS_CONNECTED;
  if (unauthorized_) return ZUL_USB_SERVICE_STATUS_UNAUTHORIZED;
  if (in_use_) return ZUL_USB_SERVICE_STATUS_IN_USE;
  return ZUL_USB_SERVICE_STATUS_NOT_RUNNING;
}

void Manager::update_derived_properties() {
  const bool allowed = channel_attached();
  const bool available = allowed && daemon_connected_;
  const ZulUsbServiceStatus status = compute_service_status(daemon_connected_);
  if (allowed != sharing_allowed_) {
    sharing_allowed_ = allowed;
    notify_property(self_, USB_MANAGER_PROP_SHARING_ALLOWED);
  }
  if (available != sharing_available_) {
    sharing_available_ = available;
    notify_property(self_, USB_MANAGER_PROP_SHARING_AVAILABLE);
  }
  if (status != status_) {
    status_ = status;
    notify_property(self_, USB_MANAGER_PROP_SERVICE_STATUS);
  }
}

void Manager::set_usb_channel(ZulUsbChannel *channel) {
  ZulUsbManager *self = self_;
  channel_.set(channel, [self](ZulUsbChannel *c) {
    // The handle disconnects these before the channel goes, and disposal
    // detaches the channel, so the manager outlives every call.
    return std::vector<gulong>{
        uc::connect_allowlist_updated(c, [self](ZulUsbChannel *) { manager_of(self).handle_allowlist_updated(); }),
        uc::connect_data_packet(c, [self](ZulUsbChannel *, std::int32_t id, const wuk::Bytes &p) {
          manager_of(self).handle_channel_data_packet(id, p);
        }),
        uc::connect_add_virtual_device_response(
            c, [self](ZulUsbChannel *, std::int32_t id, std::int32_t r, const std::string &e) {
              manager_of(self).handle_add_device_response(id, r, e);
            }),
        uc::connect_remove_virtual_device_response(
            c, [self](ZulUsbChannel *, std::int32_t id, std::int32_t r, const std::string &e) {
              manager_of(self).handle_remove_device_response(id, r, e);
            })};
  });
  ZUL_LOG_INFO(kUsbManagerLogTarget, "USB channel {}; sharing allowed={}", channel != nullptr ? "attached" : "detached",
               channel != nullptr);
  const bool was_connected = daemon_connected_;
  if (channel == nullptr) {
    if (retry_timer_ != 0) clock_->cancel_timer(std::exchange(retry_timer_, 0));
    retry_armed_ = false;
    failed_attempts_ = 0;
    disconnect_daemon_internal(false);
  } else {
    try_connect_daemon();
  }
  if (daemon_connected_ == was_connected) update_derived_properties();
}

void Manager::try_connect_daemon() {
  if (daemon_connected_) return;
  const std::string dir = daemon::socket_dir();
  if (!usb_manager_dir_exists(dir)) {
    if (status_ != ZUL_USB_SERVICE_STATUS_NOT_INSTALLED)
      ZUL_LOG_INFO(kUsbManagerLogTarget,
                   "USB redirection service is not installed: '{}' does not exist. Checking again every {}s.", dir,
                   kNotInstalledRecheckSeconds);
    if (!retry_armed_) {
      retry_armed_ = true;
      retry_timer_ =
          clock_->start_timer(std::chrono::seconds(kNotInstalledRecheckSeconds), [this] { arm_reconnect_timer(); });
    }
    return;
  }
  unauthorized_ = false;
  in_use_ = false;
  auto control = daemon::ControlClient::connect(dir);
  if (!control) {
    // The daemon's "control_group" gives its socket file to one group
    // alone: a user outside it (the console user too) is kept out by the
    // file, not by the daemon, and will be until an administrator adds them
    // and they sign in again. That is a refusal, not a daemon that does not
    // answer.
    // (The system's own EACCES at connecting: a daemon socket of a foreign
    // user is refused with a text of ours, below.)
    if (control.error().raw_os_error() == EACCES) {
      if (!unauthorized_logged_)
        ZUL_LOG_WARN(kUsbManagerLogTarget,
                     "The USB daemon's control socket is open only to the group '{}', and this user is not in it: "
                     "USB sharing needs an administrator to add this user to that group (then sign in again). "
                     "Retrying every {}s.",
                     usb_manager_socket_group(dir + "/control"), 60);
      unauthorized_logged_ = true;
      unauthorized_ = true;
      if (failed_attempts_ != UINT32_MAX) ++failed_attempts_;
      schedule_reconnect();
      return;
    }
    unauthorized_logged_ = false;
    note_connect_failure(fmt::format("Cannot connect to USB daemon control socket: {}", control.error().text()));
    schedule_reconnect();
    return;
  }
  auto data = daemon::DataClient::connect(dir);
  if (!data) {
    note_connect_failure(fmt::format("Cannot connect to USB daemon data socket: {}", data.error().text()));
    schedule_reconnect();
    return;  // the control client closes with its value
  }
  std::string error;
  GSource *cw = usb_manager_watch_socket(self_, control.value().watch_fd(), "usb-control", true, error);
  GSource *dw = cw != nullptr ? usb_manager_watch_socket(self_, data.value().watch_fd(), "usb-data", false, error)
                              : nullptr;
  if (cw == nullptr || dw == nullptr) {
    note_connect_failure(fmt::format("Cannot watch USB daemon sockets: {}", error));
    usb_manager_drop_watch(cw);
    usb_manager_drop_watch(dw);
    schedule_reconnect();
    return;
  }
  usb_manager_drop_watch(control_watch_);
  usb_manager_drop_watch(data_watch_);
  control_watch_ = cw;
  data_watch_ = dw;
  const std::uint32_t failures = failed_attempts_;
  if (retry_timer_ != 0) clock_->cancel_timer(std::exchange(retry_timer_, 0));
  retry_armed_ = false;
  failed_attempts_ = 0;
  control_.reset();
  data_.reset();
  control_.emplace(std::move(control).value());
  data_.emplace(std::move(data).value());
  daemon_connected_ = true;
  connected_at_ = clock_->now_us();
  ZUL_LOG_INFO(kUsbManagerLogTarget,
               "Connected to IvoUSB daemon after {} failed attempt(s); sharing allowed={}, available={}", failures,
               channel_attached(), channel_attached());
  update_derived_properties();
  if (control_) {
    if (auto r = control_->enumerate_devices(); !r)
      ZUL_LOG_WARN(kUsbManagerLogTarget, "Failed to enumerate devices: {}", r.error().text());
  }
}

void Manager::schedule_reconnect() {
  if (retry_armed_) return;
  const std::uint32_t n = failed_attempts_;
  std::int64_t delay_ms = 0;
  const char *reason = nullptr;
  if (unauthorized_) {
    delay_ms = 60000;
    reason = "after refusal";
  } else {
    const std::uint32_t shift = std::min<std::uint32_t>(n > 0 ? n - 1 : 0, 4);
    delay_ms = std::min<std::int64_t>(std::int64_t{5000} << shift, 60000);
    reason = "transient failure";
  }
  if (n <= 1)
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Retrying the daemon connection in {}ms ({})", delay_ms, reason);
  else
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Retrying the daemon connection in {}ms ({}, attempt {})", delay_ms, reason, n);
  retry_armed_ = true;
  retry_timer_ = clock_->start_timer(std::chrono::milliseconds(delay_ms), [this] { arm_reconnect_timer(); });
}

void Manager::arm_reconnect_timer() {
  retry_timer_ = 0;
  retry_armed_ = false;
  try_connect_daemon();
  if (daemon_connected_) return;
  const bool dir_exists = usb_manager_dir_exists(daemon::socket_dir());
  if ((!dir_exists && status_ != ZUL_USB_SERVICE_STATUS_NOT_INSTALLED) ||
      (dir_exists && status_ != compute_service_status(false)))
    update_derived_properties();
}

void Manager::note_connect_failure(const std::string &message) {
  in_use_logged_ = false;
  if (failed_attempts_ == 0)
    ZUL_LOG_WARN(kUsbManagerLogTarget, "{}", message);
  else
    ZUL_LOG_DEBUG(kUsbManagerLogTarget, "{}", message);
  if (failed_attempts_ != UINT32_MAX) ++failed_attempts_;
}

void Manager::on_control_readable() {
  if (!control_) return;
  auto r = control_->poll_notifications();
  if (!r) {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Control socket error: {}", r.error().text());
    disconnect_daemon_internal(true);
    return;
  }
  std::vector<daemon::DaemonNotification> notes = std::move(r).value();
  for (auto &n : notes) handle_daemon_notification(std::move(n));
}

void Manager::on_data_readable() {
  if (!data_) return;
  auto r = data_->poll_messages();
  if (r) {
    handle_daemon_messages(std::move(r).value());
    return;
  }
  const wuk::net::IoError error = std::move(r).error();
  // A refusal the daemon sent on the control socket comes first.
  on_control_readable();
  if (!daemon_connected_) return;
  const bool busy = error.kind() == wuk::net::IoErrorKind::ConnectionReset && !unauthorized_ && connected_at_ &&
                    clock_->now_us() - *connected_at_ < 1000000;
  if (busy) {
    if (!std::exchange(in_use_logged_, true))
      ZUL_LOG_INFO(kUsbManagerLogTarget, "The USB daemon is in use by another client; retrying until it is free");
    else
      ZUL_LOG_DEBUG(kUsbManagerLogTarget, "Data socket closed while the USB daemon is in use: {}", error.text());
    in_use_ = true;
  } else {
    ZUL_LOG_WARN(kUsbManagerLogTarget, "Data socket error: {}", error.text());
    in_use_logged_ = false;
    in_use_ = false;
  }
  disconnect_daemon_internal(true);
}

void Manager::disconnect_daemon_internal(bool notify) {
  usb_manager_drop_watch(control_watch_);
  usb_manager_drop_watch(data_watch_);
  if (control_) (void)control_->unshare_all();
  control_.reset();
  data_.reset();
  const std::size_t active = teardown_sessions();
  if (notify && active > 0) post_stopped_notice(active);
  records_.clear();
  awaiting_info_.clear();
  update_model();
  if (daemon_connected_) {
    daemon_connected_ = false;
    ZUL_LOG_INFO(kUsbManagerLogTarget, "Disconnected from IvoUSB daemon");
    update_derived_properties();
    if (channel_attached()) schedule_reconnect();
  }
}

void Manager::handle_daemon_notification(daemon::DaemonNotification notification) {
  std::visit(
      [this](auto &n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, daemon::DeviceAdded>) on_device_added(n);
        else if constexpr (std::is_same_v<T, daemon::DeviceInfoReport>) on_device_info(n);
        else if constexpr (std::is_same_v<T, daemon::PluggedEol>) on_plugged_eol();
        else if constexpr (std::is_same_v<T, daemon::DeviceRemoved>) on_device_removed(n);
        else if constexpr (std::is_same_v<T, daemon::Shared>) on_shared(n);
        else if constexpr (std::is_same_v<T, daemon::Unshared>) on_unshared(n);
        else if constexpr (std::is_same_v<T, daemon::Acquired>) on_acquired(n);
        else if constexpr (std::is_same_v<T, daemon::Released>) on_released(n);
        else if constexpr (std::is_same_v<T, daemon::Version>)
          ZUL_LOG_INFO(kUsbManagerLogTarget, "IvoUSB daemon version: {}", n.text);
        else if constexpr (std::is_same_v<T, daemon::NotAuthorized>) {
          // A refused command names the command; only a refused client
          // (denied, no_policy, or no reason) makes this client
          // unauthorized.
          if (!n.reason.empty() && n.reason != "denied" && n.reason != "no_policy") {
            ZUL_LOG_WARN(kUsbManagerLogTarget, "The USB daemon refused the command '{}'", n.reason);
            return;
          }
          unauthorized_ = true;
          ZUL_LOG_WARN(kUsbManagerLogTarget,
                       "The USB daemon refused this client's authorization (reason: {}). It accepts root, the user "
                       "currently logged in at the GUI, or a member of _zulusb, and this client is none of those \u2014 "
                       "a viewer running for a user who is not at the screen is the usual cause. Retrying every {}s "
                       "instead of every {}s: the answer cannot change while the same client asks, but it does change "
                       "when the logged-in user does.",
                       n.reason.empty() ? "unspecified" : n.reason, 60, 5);
        } else {
          ZUL_LOG_WARN(kUsbManagerLogTarget, "Daemon error: {}", n.text);
        }
      },
      notification);
}

void Manager::dispose() {
  disposing_ = true;
  channel_.set(nullptr, {});
  disconnect_daemon_internal(false);
  if (retry_timer_ != 0) clock_->cancel_timer(std::exchange(retry_timer_, 0));
  retry_armed_ = false;
  ZUL_LOG_DEBUG(kUsbManagerLogTarget, "UsbManager disposed");
}

std::vector<LocalUsbDevice> local_devices(ZulUsbManager *self) {
  std::vector<LocalUsbDevice> out;
  for (const auto &[k, r] : manager_of(self).records_) out.push_back(r);
  return out;
}

std::vector<std::pair<LocalUsbDevice, ZulUsbDeviceStatus>> devices_with_status(ZulUsbManager *self) {
  return manager_of(self).devices_with_status();
}

}  // namespace zul::features::usb::manager

namespace {

void usb_manager_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  Manager &m = *ZUL_USB_MANAGER(object)->manager;
  namespace um = zul::features::usb::manager;
  switch (id) {
    case um::USB_MANAGER_PROP_SERVICE_STATUS: g_value_set_enum(value, m.status_); return;
    case um::USB_MANAGER_PROP_SHARING_ALLOWED: g_value_set_boolean(value, m.sharing_allowed_); return;
    case um::USB_MANAGER_PROP_SHARING_AVAILABLE: g_value_set_boolean(value, m.sharing_available_); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void usb_manager_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_usb_manager_parent_class)->constructed(object);
  Manager &m = *ZUL_USB_MANAGER(object)->manager;
  m.next_share_id_ = 1;
  m.next_port_ = zul::features::usb::manager::kFirstPort;
}

void usb_manager_dispose(GObject *object) {
  ZulUsbManager *self = ZUL_USB_MANAGER(object);
  if (self->manager != nullptr && !self->manager->disposing_) self->manager->dispose();
  G_OBJECT_CLASS(zul_usb_manager_parent_class)->dispose(object);
}

void usb_manager_finalize(GObject *object) {
  delete ZUL_USB_MANAGER(object)->manager;
  G_OBJECT_CLASS(zul_usb_manager_parent_class)->finalize(object);
}

}  // namespace

static void zul_usb_manager_class_init(ZulUsbManagerClass *klass) {
  namespace um = zul::features::usb::manager;
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = usb_manager_get_property;
  object_class->constructed = usb_manager_constructed;
  object_class->dispose = usb_manager_dispose;
  object_class->finalize = usb_manager_finalize;
  const auto flags = GParamFlags(G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);
  usb_manager_props[um::USB_MANAGER_PROP_SERVICE_STATUS] =
      g_param_spec_enum("service-status", nullptr, nullptr, ZUL_TYPE_USB_SERVICE_STATUS,
                        ZUL_USB_SERVICE_STATUS_NOT_RUNNING, flags);
  usb_manager_props[um::USB_MANAGER_PROP_SHARING_ALLOWED] =
      g_param_spec_boolean("sharing-allowed", nullptr, nullptr, FALSE, flags);
  usb_manager_props[um::USB_MANAGER_PROP_SHARING_AVAILABLE] =
      g_param_spec_boolean("sharing-available", nullptr, nullptr, FALSE, flags);
  g_object_class_install_properties(object_class, um::USB_MANAGER_N_PROPS, usb_manager_props);
  usb_manager_list_signal = g_signal_new("device-list-updated", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                         nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void zul_usb_manager_init(ZulUsbManager *self) { self->manager = new Manager(self, nullptr); }

namespace zul::features::usb_manager {

using zul::features::usb::manager::manager_of;

ZulUsbManager *create(std::shared_ptr<Clock> clock) {
  auto *self = ZUL_USB_MANAGER(g_object_new(ZUL_TYPE_USB_MANAGER, nullptr));
  if (clock) manager_of(self).clock_ = std::move(clock);
  return self;
}

void set_usb_channel(ZulUsbManager *self, ZulUsbChannel *channel) { manager_of(self).set_usb_channel(channel); }
void set_notification_store(ZulUsbManager *self, ZulNotificationStore *store) {
  manager_of(self).set_notification_store(store);
}
void disconnect_daemon(ZulUsbManager *self) { manager_of(self).disconnect_daemon_internal(false); }
bool is_daemon_connected(ZulUsbManager *self) { return manager_of(self).daemon_connected_; }
bool is_sharing_allowed(ZulUsbManager *self) { return manager_of(self).channel_attached(); }
bool is_sharing_available(ZulUsbManager *self) {
  return manager_of(self).channel_attached() && manager_of(self).daemon_connected_;
}
ZulUsbServiceStatus service_status(ZulUsbManager *self) { return manager_of(self).status_; }
GListModel *model(ZulUsbManager *self) { return G_LIST_MODEL(g_object_ref(manager_of(self).model_)); }

gulong connect_device_list_updated(ZulUsbManager *self, std::function<void()> handler) {
  using F = std::function<void()>;
  return zul::channel::connect_signal(
      self, "device-list-updated", G_CALLBACK(+[](ZulUsbManager *, gpointer data) { (*static_cast<F *>(data))(); }),
      std::move(handler));
}

bool request_share_device(ZulUsbManager *self, const std::string &devname) {
  return manager_of(self).request_share_device(devname);
}
bool unshare_device(ZulUsbManager *self, const std::string &devname) { return manager_of(self).unshare_device(devname); }
void set_auto_share_enrolled(ZulUsbManager *self, const std::vector<std::string> &keys) {
  manager_of(self).set_auto_share_enrolled(keys);
}

}  // namespace zul::features::usb_manager
