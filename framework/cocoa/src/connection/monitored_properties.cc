// The per-connection registry of property callbacks: registering monitors,
// delivering GObject properties and the three lists, writing properties,
// and the client-status wrapper that reports the disconnection.
#include <shared_mutex>

#include <fmt/format.h>

#include <zul/cocoa/connection.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/session/client_features.hpp>

#include "connection/properties_private.hpp"

namespace zul::cocoa {

namespace {
constexpr const char *kMonitorTarget = "ZUL:message";

std::mutex monitor_readers_lock;
ListReaders &monitor_readers() {
  static ListReaders readers;
  return readers;
}
ListReaders monitor_readers_copy() {
  std::lock_guard lock(monitor_readers_lock);
  return monitor_readers();
}

zul::session::ClientComponent monitor_client_component(Component c) {
  using CC = zul::session::ClientComponent;
  switch (c) {
    case Component::Audio: return CC::Audio;
    case Component::Webcam: return CC::Webcam;
    case Component::Display: return CC::Display;
    case Component::Smartcard: return CC::Smartcard;
    case Component::Filestorage: return CC::Filestorage;
    case Component::Pointer: return CC::Pointer;
    case Component::Printer: return CC::Printer;
    case Component::Keyboard: return CC::Keyboard;
    case Component::Timezone: return CC::Timezone;
    case Component::Collaboration: return CC::Collaboration;
    case Component::Usb: return CC::Usb;
    case Component::None: break;
  }
  return CC::Agentic;  // not reached: None is the client
}

std::string monitor_string_property(GObject *object, const char *name) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) == nullptr) return {};
  gchar *text = nullptr;
  g_object_get(object, name, &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
std::uint32_t monitor_uint_property(GObject *object, const char *name) {
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (pspec == nullptr) return 0;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_UINT);
  GValue raw = G_VALUE_INIT;
  g_value_init(&raw, pspec->value_type);
  g_object_get_property(object, name, &raw);
  std::uint32_t out = 0;
  if (g_value_transform(&raw, &v)) out = g_value_get_uint(&v);
  else if (G_VALUE_HOLDS_ENUM(&raw)) out = static_cast<std::uint32_t>(g_value_get_enum(&raw));
  g_value_unset(&raw);
  g_value_unset(&v);
  return out;
}

}  // namespace

namespace {

constexpr auto kMonitoredComponentTexts = zul::enum_texts<Component>({
    {Component::None, "None"},
    {Component::Audio, "Audio"},
    {Component::Webcam, "Webcam"},
    {Component::Display, "Display"},
    {Component::Smartcard, "Smartcard"},
    {Component::Filestorage, "Filestorage"},
    {Component::Pointer, "Pointer"},
    {Component::Printer, "Printer"},
    {Component::Keyboard, "Keyboard"},
    {Component::Timezone, "Timezone"},
    {Component::Collaboration, "Collaboration"},
    {Component::Usb, "Usb"},
});
static_assert(kMonitoredComponentTexts.covers(Component::None, Component::Usb));

}  // namespace

const char *to_text(Component component) noexcept { return kMonitoredComponentTexts.c_str(component, "Unknown"); }

GObject *component_object(ZulClient *client, Component component) {
  if (client == nullptr) return nullptr;
  if (component == Component::None) return G_OBJECT(client);
  auto which = monitor_client_component(component);
  GObject *object = zul::session::client::component(client, which);
  if (object == nullptr) return nullptr;
  // The client holds its components as plain objects: one that is not of
  // the class registered for its slot is treated as absent.
  GType registered = zul::session::client_component_type(which);
  if (registered == G_TYPE_INVALID || !g_type_is_a(G_OBJECT_TYPE(object), registered)) return nullptr;
  return object;
}

void set_list_readers(const ListReaders &readers) {
  std::lock_guard lock(monitor_readers_lock);
  ListReaders &r = monitor_readers();
  if (readers.webcam_devices) r.webcam_devices = readers.webcam_devices;
  if (readers.usb_device_list) r.usb_device_list = readers.usb_device_list;
  if (readers.usb_supports_auto_share) r.usb_supports_auto_share = readers.usb_supports_auto_share;
  if (readers.collaborator_list) r.collaborator_list = readers.collaborator_list;
  if (readers.collaborator_num_clients) r.collaborator_num_clients = readers.collaborator_num_clients;
  if (readers.notice_list) r.notice_list = readers.notice_list;
  if (readers.notice_id) r.notice_id = readers.notice_id;
  if (readers.notice_remove) r.notice_remove = readers.notice_remove;
  if (readers.usb_device_type != G_TYPE_INVALID) r.usb_device_type = readers.usb_device_type;
  if (readers.collaborator_type != G_TYPE_INVALID) r.collaborator_type = readers.collaborator_type;
}

GListModel *collaborator_list_of(GObject *collaboration) {
  ListReaders r = monitor_readers_copy();
  return r.collaborator_list ? r.collaborator_list(collaboration) : nullptr;
}

GListModel *notice_list_of(GObject *store) {
  ListReaders r = monitor_readers_copy();
  return r.notice_list && store != nullptr ? r.notice_list(store) : nullptr;
}

void remove_store_notice(GObject *store, std::uint64_t id) {
  ListReaders r = monitor_readers_copy();
  if (r.notice_remove && store != nullptr) r.notice_remove(store, id);
}

std::vector<feature::StoreNotice> store_notices(GObject *store) {
  std::vector<feature::StoreNotice> out;
  ListReaders r = monitor_readers_copy();
  GListModel *list = r.notice_list && store != nullptr ? r.notice_list(store) : nullptr;
  if (list == nullptr) return out;
  const guint n = g_list_model_get_n_items(list);
  for (guint i = 0; i < n; ++i) {
    GObject *item = G_OBJECT(g_list_model_get_item(list, i));
    if (item == nullptr) continue;
    gchar *heading = nullptr, *text = nullptr;
    gint level = 0;
    g_object_get(item, "heading-text", &heading, "text", &text, "level", &level, nullptr);
    feature::StoreNotice notice{r.notice_id ? r.notice_id(item) : 0, heading ? heading : "", text ? text : "", level, {}};
    for (const char *which : {"primary", "secondary"}) {
      const std::string prefix = std::string(which) + "-action-";
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(item), (prefix + "name").c_str()) == nullptr) continue;
      gchar *label = nullptr, *name = nullptr;
      GVariant *target = nullptr;
      g_object_get(item, (prefix + "label").c_str(), &label, (prefix + "name").c_str(), &name,
                   (prefix + "target").c_str(), &target, nullptr);
      // An action without a name says nothing to do: not offered.
      if (label != nullptr && name != nullptr) {
        gchar *detailed = g_action_print_detailed_name(name, target);
        notice.actions.push_back({label, detailed});
        g_free(detailed);
      }
      g_free(label);
      g_free(name);
      if (target != nullptr) g_variant_unref(target);
    }
    out.push_back(std::move(notice));
    g_free(heading);
    g_free(text);
    g_object_unref(item);
  }
  return out;
}

std::string debug_text(const message::PropertiesEvent &event) {
  if (const auto *set = std::get_if<message::SetProperty>(&event))
    return fmt::format("SetProperty {{ name: '{}', component: '{}', value: '{}' }}", set->name, to_text(set->component),
                       properties::debug_text(set->value));
  const auto &monitor = std::get<message::MonitorProperty>(event);
  return fmt::format("MonitorProperty {{ name: '{}', component: '{}' }}", monitor.name, to_text(monitor.component));
}

bool zul_cocoa_properties_cache_disconnect_event_received(std::string_view key,
                                                          const properties::cache::PropertyValue &value) {
  const auto *status = std::get_if<properties::cache::ClientStatus>(&value);
  return key == "status" && status != nullptr && status->value == 5;
}

struct MonitoredProperties::Registry {
  std::shared_mutex lock;
  std::map<std::pair<std::string, Component>, std::vector<std::shared_ptr<PropertyCallback>>> callbacks;
  // The disconnection callback: taken by the first "status" monitor of the
  // client, called at most once per connection.
  std::mutex slot_lock;
  DisconnectCallback slot;
  DisconnectCallback taken;
  bool reported = false;

  // Once the connection's loop and dispatcher let it go: its callbacks go
  // with it (a reconnection makes a new registry).
  ~Registry() {
    std::size_t n = 0;
    for (const auto &[key, list] : callbacks) n += list.size();
    ZUL_LOG_INFO(kMonitorTarget, "Property monitors of the connection released ({} callbacks)", n);
  }

  // The callbacks of a key, copied so that none runs under the lock (a
  // callback may register another monitor).
  std::vector<std::shared_ptr<PropertyCallback>> callbacks_of(const std::string &name, Component component) {
    std::shared_lock read(lock);
    auto it = callbacks.find({name, component});
    return it == callbacks.end() ? std::vector<std::shared_ptr<PropertyCallback>>{} : it->second;
  }
  bool has(const std::string &name, Component component) {
    std::shared_lock read(lock);
    return callbacks.count({name, component}) != 0;
  }
  // Once per connection: later deliveries that find the client
  // disconnected only update the caches.
  void report_disconnection(ZulClient *client, bool only_untaken) {
    DisconnectCallback callback;
    {
      std::lock_guard guard(slot_lock);
      if (reported) return;
      if (only_untaken && !slot) return;
      callback = taken ? taken : slot;
      if (!callback) return;
      reported = true;
    }
    ZUL_LOG_INFO(kMonitorTarget, "Scheduling disconnection closure after receiving Disconnected client status");
    callback(static_cast<std::uint32_t>(zul::session::client::disconnection_reason(client)));
  }
};

MonitoredProperties::MonitoredProperties(ZulClient *client) : client_(client), registry_(std::make_shared<Registry>()) {}

void MonitoredProperties::set_disconnect_callback(DisconnectCallback callback) {
  std::lock_guard guard(registry_->slot_lock);
  registry_->slot = std::move(callback);
}

void MonitoredProperties::add_property(std::string name, Component component, PropertyCallback callback) {
  std::unique_lock write(registry_->lock);
  registry_->callbacks[{std::move(name), component}].push_back(
      std::make_shared<PropertyCallback>(std::move(callback)));
}

void MonitoredProperties::deliver(const std::string &key, Component component, const std::string &name,
                                  const PropertyValue &value) {
  for (const auto &cb : registry_->callbacks_of(key, component)) {
    PropertyValue copy = value;  // each callback gets its own
    (*cb)(name, copy);
  }
}

wuk::Result<wuk::Ok, std::string> MonitoredProperties::handle_property_update(const std::string &name,
                                                                             Component component) {
  if (component == Component::None && name == "status" &&
      zul::session::client::status(client_) == zul::session::ClientStatus::Disconnected) {
    // Nobody watches the status (no client object): the disconnection is
    // still reported, once.
    registry_->report_disconnection(client_, true);
  }
  if (!registry_->has(name, component)) return wuk::ok;
  GObject *object = component_object(client_, component);
  if (object == nullptr) return wuk::ok;
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name.c_str());
  if (pspec == nullptr || (pspec->flags & G_PARAM_READABLE) == 0)
    return wuk::err(fmt::format("property '{}:{}' is not readable", to_text(component), name));
  properties::OwnedValue raw(pspec->value_type);
  g_object_get_property(object, pspec->name, raw.get());
  auto value = properties::from_value(raw.get());
  if (value.is_err()) return wuk::err(value.error());
  deliver(name, component, name, value.value());
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MonitoredProperties::handle_webcam_devices_changed() {
  if (!registry_->has("devices", Component::Webcam)) return wuk::ok;
  properties::WebcamDevices list;
  GObject *webcam = component_object(client_, Component::Webcam);
  ListReaders r = monitor_readers_copy();
  if (webcam != nullptr && r.webcam_devices) list.value = r.webcam_devices(webcam);
  deliver("devices", Component::Webcam, "webcam-devices", PropertyValue(std::move(list)));
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MonitoredProperties::handle_usb_devices_changed() {
  if (!registry_->has("devices", Component::Usb)) return wuk::ok;
  properties::UsbDevices list;
  GObject *usb = component_object(client_, Component::Usb);
  ListReaders r = monitor_readers_copy();
  GListModel *model = usb != nullptr && r.usb_device_list ? r.usb_device_list(usb) : nullptr;
  guint n = model != nullptr ? g_list_model_get_n_items(model) : 0;
  for (guint i = 0; i < n; ++i) {
    auto *item = static_cast<GObject *>(g_list_model_get_item(model, i));
    if (item == nullptr) continue;
    if (r.usb_device_type != G_TYPE_INVALID && G_TYPE_CHECK_INSTANCE_TYPE(item, r.usb_device_type)) {
      properties::UsbDevice d;
      d.name = monitor_string_property(item, "name");
      d.device_spec = monitor_string_property(item, "device-spec");
      d.vendor_id = monitor_uint_property(item, "vendor-id");
      d.product_id = monitor_uint_property(item, "product-id");
      d.status = monitor_uint_property(item, "status");
      d.supports_auto_share = r.usb_supports_auto_share ? r.usb_supports_auto_share(item) : false;
      d.auto_share_key = monitor_string_property(item, "auto-share-key");
      d.filter_string = monitor_string_property(item, "filter-string");
      list.value.push_back(std::move(d));
    }
    g_object_unref(item);
  }
  deliver("devices", Component::Usb, "usb-devices", PropertyValue(std::move(list)));
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MonitoredProperties::handle_collaborators_changed() {
  if (!registry_->has("collaborators", Component::Collaboration)) return wuk::ok;
  properties::Collaborators list;
  GObject *collaboration = component_object(client_, Component::Collaboration);
  ListReaders r = monitor_readers_copy();
  GListModel *model =
      collaboration != nullptr && r.collaborator_list ? r.collaborator_list(collaboration) : nullptr;
  guint n = model != nullptr ? g_list_model_get_n_items(model) : 0;
  for (guint i = 0; i < n; ++i) {
    auto *item = static_cast<GObject *>(g_list_model_get_item(model, i));
    if (item == nullptr) continue;
    if (r.collaborator_type != G_TYPE_INVALID && G_TYPE_CHECK_INSTANCE_TYPE(item, r.collaborator_type)) {
      gchar *username = nullptr;
      g_object_get(item, "username", &username, nullptr);
      if (username != nullptr) {
        list.value.push_back(properties::Collaborator{
            username, r.collaborator_num_clients ? r.collaborator_num_clients(item) : 0u});
        g_free(username);
      }
    }
    g_object_unref(item);
  }
  deliver("collaborators", Component::Collaboration, "collaborators", PropertyValue(std::move(list)));
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> MonitoredProperties::handle_layout_received(const ZulDisplayLayout *layout) {
  if (!registry_->has("layout-received", Component::Display)) return wuk::ok;
  deliver("layout-received", Component::Display, "layout-received", properties::display_layout(layout));
  return wuk::ok;
}

void MonitoredProperties::handle_configuration_received(bool high_color_accuracy) {
  deliver("configuration-received", Component::Display, "configuration-received",
          PropertyValue(properties::Boolean{high_color_accuracy}));
}

void MonitoredProperties::process_event(message::PropertiesEvent event) {
  auto fail = [](const char *outer, const std::string &cause) {
    ZUL_LOG_WARN(kMonitorTarget, "{}: {}", outer, cause);
  };
  if (auto *monitor = std::get_if<message::MonitorProperty>(&event)) {
    const std::string name = monitor->name;
    const Component component = monitor->component;
    GObject *object = component_object(client_, component);
    bool has_property = object != nullptr &&
                        g_object_class_find_property(G_OBJECT_GET_CLASS(object), name.c_str()) != nullptr;
    if (has_property) {
      PropertyCallback callback = std::move(monitor->callback);
      if (name == "status" && component == Component::None) {
        bool took = false;
        {
          std::lock_guard guard(registry_->slot_lock);
          if (registry_->slot) {
            registry_->taken = std::move(registry_->slot);
            registry_->slot = nullptr;
            took = true;
          }
        }
        if (took) {
          // The observers hear of the status first (their main-queue job is
          // queued by `inner`), then the disconnection handler is posted.
          // The registry holds this callback: held weakly here, or the two
          // kept each other (and every callback of the connection, and the
          // disconnection handler's captures) for the rest of the process,
          // one more set at each reconnection.
          std::weak_ptr<Registry> registry = registry_;
          ZulClient *client = client_;
          callback = [inner = std::move(callback), registry, client](const std::string &n, const PropertyValue &v) {
            inner(n, v);
            if (zul::session::client::status(client) != zul::session::ClientStatus::Disconnected) return;
            if (std::shared_ptr<Registry> held = registry.lock()) held->report_disconnection(client, false);
          };
        }
      }
      add_property(name, component, std::move(callback));
      auto first = handle_property_update(name, component);
      if (first.is_err())
        fail("Error while processing monitor property event",
             fmt::format("Error while sending update for property '{}:{}': {}", to_text(component), name,
                         first.error()));
      return;
    }
    if (name == "devices" && component == Component::Webcam) {
      add_property(name, component, std::move(monitor->callback));
      (void)handle_webcam_devices_changed();
    } else if (name == "devices" && component == Component::Usb) {
      add_property(name, component, std::move(monitor->callback));
      (void)handle_usb_devices_changed();
    } else if (name == "collaborators" && component == Component::Collaboration) {
      add_property(name, component, std::move(monitor->callback));
      (void)handle_collaborators_changed();
    } else if ((name == "layout-received" || name == "configuration-received") && component == Component::Display) {
      add_property(name, component, std::move(monitor->callback));
    } else {
      fail("Error while processing monitor property event",
           fmt::format("unknown property '{}:{}'", to_text(component), name));
    }
    return;
  }

  auto &set = std::get<message::SetProperty>(event);
  const char *outer = "Error while processing set property event";
  auto converted = properties::to_value(std::move(set.value));
  if (converted.is_err()) return fail(outer, fmt::format("Cannot convert property to value: {}", converted.error()));
  properties::OwnedValue value = std::move(converted).value();
  GObject *object = component_object(client_, set.component);
  GParamSpec *pspec =
      object != nullptr ? g_object_class_find_property(G_OBJECT_GET_CLASS(object), set.name.c_str()) : nullptr;
  if (pspec == nullptr)
    return fail(outer, fmt::format("Cannot find property: '{}:{}'", to_text(set.component), set.name));
  // A read-only or construct-only property cannot be written afterwards
  // (GLib would only warn); it is refused like an invalid value.
  bool writable = (pspec->flags & G_PARAM_WRITABLE) != 0 && (pspec->flags & G_PARAM_CONSTRUCT_ONLY) == 0;
  if (!writable || !g_value_type_compatible(G_VALUE_TYPE(value.get()), pspec->value_type) ||
      !g_param_value_is_valid(pspec, value.get())) {
    gchar *contents = g_strdup_value_contents(value.get());
    std::string text = fmt::format("Value {} is invalid for property '{}:{}'", contents, to_text(set.component),
                                   set.name);
    g_free(contents);
    return fail(outer, text);
  }
  g_object_set_property(object, pspec->name, value.get());
}

}  // namespace zul::cocoa
