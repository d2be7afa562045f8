// The descriptor table, the accessor families, selector parsing, accessor
// installation, the properties cache and the observable objects.
#include <zul/cocoa/properties.hpp>

#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include "zul/core/ascii.hpp"

namespace zul::cocoa::properties {

namespace {
constexpr const char *kPropertiesTarget = "ZUL:properties";
constexpr const char *kCacheTarget = "ZUL:cocoa-connection";

// The cached variant of each family, in family order.
using FamilyVariants =
    std::tuple<cache::Boolean, cache::Double, cache::NetworkStatus, cache::FeatureStatus, cache::QualityMode,
               cache::TransportType, cache::UsbServiceStatus, cache::ClientStatus, cache::WebcamDevices,
               cache::UsbDevices, cache::Collaborators, cache::DisplayLayout, cache::DisplayCaps,
               cache::ConnectionStats, cache::String, cache::FeatureSetting>;

const PropertyDescriptor *properties_descriptor_for(const platform::RuntimeClass &cls, std::string_view key) {
  const auto &table = property_descriptors();
  for (const platform::RuntimeClass *c = &cls; c != nullptr; c = c->superclass()) {
    auto it = table.find(c->name());
    if (it == table.end()) continue;
    auto d = it->second.find(key);
    return d == it->second.end() ? nullptr : &d->second;
  }
  return nullptr;
}

template <std::size_t F>
cache::PropertyValue properties_family_get(ObservableObject &self, std::string_view selector) {
  using V = std::tuple_element_t<F, FamilyVariants>;
  const char *family = to_text(static_cast<AccessorFamily>(F));
  SelectorData sel = SelectorData::from_selector(selector);
  PropertiesCache *c = self.cache();
  if (c == nullptr) {
    // A client object before its connection exists has no cache: the
    // table's default answers.
    if (const PropertyDescriptor *d = properties_descriptor_for(self.runtime_class(), sel.property_name))
      return d->cocoa_default();
    zul::fatal("cache ivar");
  }
  const cache::PropertyValue *v = c->get(sel.property_name);
  if (v == nullptr) zul::fatal(fmt::format("property '{}' of type {} not found in cache", sel.property_name, family));
  if (!std::holds_alternative<V>(*v))
    zul::fatal(fmt::format("property '{}' of type {} has wrong type in cache", sel.property_name, family));
  return *v;
}

template <class V>
bool properties_is_null_object(const V &v) {
  if constexpr (std::is_same_v<V, cache::DisplayLayout> || std::is_same_v<V, cache::DisplayCaps> ||
                std::is_same_v<V, cache::ConnectionStats>)
    return v.value == nullptr;
  else return false;
}

template <std::size_t F>
void properties_family_set(ObservableObject &self, std::string_view selector, cache::PropertyValue value) {
  using V = std::tuple_element_t<F, FamilyVariants>;
  const char *family = to_text(static_cast<AccessorFamily>(F));
  SelectorData sel = SelectorData::from_selector(selector);
  if (!std::holds_alternative<V>(value))
    zul::fatal(fmt::format("property '{}' of type {} was given another type", sel.property_name, family));
  if (properties_is_null_object(std::get<V>(value))) zul::fatal("setter received null object");
  PropertiesCache *c = self.cache();
  if (c == nullptr) {
    ZUL_LOG_WARN(kPropertiesTarget, "Dropping the value of '{}': the object has no connection yet", sel.property_name);
    return;
  }
  auto sent = c->send_property_update(sel.property_name, std::move(value));
  if (sent.is_err())
    zul::fatal(fmt::format("cannot send property update for property '{}' of type {}: {}", sel.property_name, family,
                           sent.error()));
}

template <std::size_t... I>
GetterPair properties_getter_of(std::size_t f, std::index_sequence<I...>) {
  static const GetterImpl impls[] = {&properties_family_get<I>...};
  return {impls[f], std::string(value_encoding(static_cast<AccessorFamily>(f))) + "@:"};
}
template <std::size_t... I>
SetterPair properties_setter_of(std::size_t f, std::index_sequence<I...>) {
  static const SetterImpl impls[] = {&properties_family_set<I>...};
  return {impls[f], std::string("v@:") + value_encoding(static_cast<AccessorFamily>(f))};
}
constexpr std::size_t kFamilyCount = std::tuple_size_v<FamilyVariants>;

struct PropertiesRow {
  const char *class_name;
  const char *key;
  AccessorFamily family;
  const char *glib_name;
  Component component;
  PropertyValue default_value;
};

DescriptorTable properties_build_table() {
  using F = AccessorFamily;
  using C = Component;
  const FeatureStatus fs0{0};
  const PropertiesRow rows[] = {
      {"ZulCocoaAudio", "playbackStatus", F::FeatureStatus, "playback-status", C::Audio, fs0},
      {"ZulCocoaAudio", "recordingStatus", F::FeatureStatus, "recording-status", C::Audio, fs0},
      {"ZulCocoaAudio", "playbackVolume", F::Double, "playback-volume", C::Audio, Double{0.0}},
      {"ZulCocoaAudio", "microphone", F::Boolean, "enable-microphone", C::Audio, Boolean{false}},
      {"ZulCocoaAudio", "echoCancellation", F::Boolean, "enable-echo-cancellation", C::Audio, Boolean{false}},
      {"ZulCocoaWebcam", "currentStatus", F::FeatureStatus, "status", C::Webcam, fs0},
      {"ZulCocoaWebcam", "devices", F::WebcamDevices, "devices", C::Webcam, WebcamDevices{}},
      {"ZulCocoaDisplay", "displayStatus", F::FeatureStatus, "status", C::Display, fs0},
      {"ZulCocoaDisplay", "streamingMode", F::QualityMode, "quality", C::Display,
       QualityMode{Quality{0, kFixedQualityBounds}}},
      {"ZulCocoaDisplay", "layout", F::DisplayLayout, "layout", C::Display, DisplayLayout{}},
      {"ZulCocoaDisplay", "caps", F::DisplayCaps, "caps", C::Display, DisplayCapsValue{}},
      {"ZulCocoaDisplay", "protectCaptures", F::Boolean, "protect-captures", C::Display, Boolean{true}},
      {"ZulCocoaDisplay", "highColorAccuracy", F::Boolean, "high-color-accuracy", C::Display, Boolean{false}},
      {"ZulCocoaDisplay", "supportsReconfigure", F::Boolean, "supports-reconfigure", C::Display, Boolean{false}},
      {"ZulCocoaDisplay", "supportsResize", F::Boolean, "supports-resize", C::Display, Boolean{false}},
      {"ZulCocoaDisplay", "screenshotDownloadStatus", F::FeatureStatus, "screenshot-download-status", C::Display, fs0},
      {"ZulCocoaDisplay", "seamlessFailed", F::Boolean, "seamless-failed", C::Display, Boolean{false}},
      {"ZulCocoaDisplay", "isSeamlessWindowsActive", F::Boolean, "seamless-active", C::Display, Boolean{false}},
      {"ZulCocoaSmartcard", "smartcardStatus", F::FeatureStatus, "status", C::Smartcard, fs0},
      {"ZulCocoaInfo", "transportType", F::TransportType, "transport-type", C::None, TransportType{1}},
      {"ZulCocoaInfo", "statistics", F::ConnectionStats, "stats", C::None, ConnectionStatsValue{}},
      {"ZulCocoaClient", "status", F::ClientStatus, "status", C::None, ClientStatus{0}},
      {"ZulCocoaClient", "networkStatus", F::NetworkStatus, "network-status", C::None, NetworkStatus{0}},
      {"ZulCocoaClient", "extensionData", F::String, "extension-data", C::None, String{}},
      {"ZulCocoaClient", "enhancedAvsync", F::Boolean, "enable-enhanced-avsync", C::None, Boolean{false}},
      {"ZulCocoaFilestorage", "status", F::FeatureStatus, "status", C::Filestorage, fs0},
      {"ZulCocoaFilestorage", "uploadStatus", F::FeatureStatus, "upload-status", C::Filestorage, fs0},
      {"ZulCocoaFilestorage", "downloadStatus", F::FeatureStatus, "download-status", C::Filestorage, fs0},
      {"ZulCocoaPointer", "supportsRelativePosition", F::Boolean, "supports-relative-mouse", C::Pointer,
       Boolean{false}},
      {"ZulCocoaPrinter", "filePrinterStatus", F::FeatureStatus, "file-printer-status", C::Printer, fs0},
      {"ZulCocoaTimezone", "redirectionEnabled", F::Boolean, "enable-timezone-redirection", C::Timezone,
       Boolean{false}},
      // What the server decides of the redirection, which the person's
      // switch only acts on while it is the client's choice.
      {"ZulCocoaTimezone", "redirectionSetting", F::FeatureSetting, "timezone-redirection-setting", C::Timezone,
       FeatureSetting{0}},
      {"ZulCocoaCollaboration", "isOwner", F::Boolean, "is-owner", C::Collaboration, Boolean{false}},
      // The local connection's user name in the server's list.
      {"ZulCocoaCollaboration", "username", F::String, "username", C::Collaboration, String{}},
      {"ZulCocoaCollaboration", "collaborators", F::Collaborators, "collaborators", C::Collaboration,
       Collaborators{}},
      {"ZulCocoaKeyboard", "sasStatus", F::FeatureStatus, "sas-status", C::Keyboard, fs0},
      {"ZulCocoaKeyboard", "lockSessionStatus", F::FeatureStatus, "lock-os-session-status", C::Keyboard, fs0},
      {"ZulCocoaUsb", "sharingAllowed", F::Boolean, "sharing-allowed", C::Usb, Boolean{false}},
      {"ZulCocoaUsb", "sharingAvailable", F::Boolean, "sharing-available", C::Usb, Boolean{false}},
      {"ZulCocoaUsb", "serviceStatus", F::UsbServiceStatus, "service-status", C::Usb, UsbServiceStatus{1}},
      {"ZulCocoaUsb", "devices", F::UsbDevices, "devices", C::Usb, UsbDevices{}},
  };
  DescriptorTable table;
  for (const auto &row : rows) {
    PropertyDescriptor d{family_getter(row.family), family_setter(row.family), row.default_value, row.glib_name,
                         row.component, row.family};
    table[row.class_name].emplace(row.key, std::move(d));
  }
  return table;
}

constexpr auto kPropertiesFamilyTexts = zul::enum_texts<AccessorFamily>({
    {AccessorFamily::Boolean, "Boolean"},
    {AccessorFamily::Double, "Double"},
    {AccessorFamily::NetworkStatus, "NetworkStatus"},
    {AccessorFamily::FeatureStatus, "FeatureStatus"},
    {AccessorFamily::QualityMode, "QualityMode"},
    {AccessorFamily::TransportType, "TransportType"},
    {AccessorFamily::UsbServiceStatus, "UsbServiceStatus"},
    {AccessorFamily::ClientStatus, "ClientStatus"},
    {AccessorFamily::WebcamDevices, "WebcamDevices"},
    {AccessorFamily::UsbDevices, "UsbDevices"},
    {AccessorFamily::Collaborators, "Collaborators"},
    {AccessorFamily::DisplayLayout, "DisplayLayout"},
    {AccessorFamily::DisplayCaps, "DisplayCaps"},
    {AccessorFamily::ConnectionStats, "ConnectionStats"},
    {AccessorFamily::String, "String"},
    {AccessorFamily::FeatureSetting, "FeatureSetting"},
});
static_assert(kPropertiesFamilyTexts.covers(AccessorFamily::Boolean, AccessorFamily::FeatureSetting));

bool properties_is_separator(char c) { return c == '_' || c == '-' || c == ' '; }

}  // namespace

const char *to_text(AccessorFamily family) noexcept { return kPropertiesFamilyTexts.c_str(family, "Unknown"); }

const char *value_encoding(AccessorFamily family) noexcept {
  switch (family) {
    case AccessorFamily::Boolean: return "c";
    case AccessorFamily::Double: return "d";
    case AccessorFamily::NetworkStatus:
    case AccessorFamily::FeatureStatus:
    case AccessorFamily::QualityMode:
    case AccessorFamily::TransportType:
    case AccessorFamily::UsbServiceStatus:
    case AccessorFamily::FeatureSetting:
    case AccessorFamily::ClientStatus: return "I";
    default: return "@";
  }
}

GetterPair family_getter(AccessorFamily family) {
  return properties_getter_of(static_cast<std::size_t>(family), std::make_index_sequence<kFamilyCount>{});
}
SetterPair family_setter(AccessorFamily family) {
  return properties_setter_of(static_cast<std::size_t>(family), std::make_index_sequence<kFamilyCount>{});
}

std::string PropertyDescriptor::debug_text() const {
  return fmt::format("PropertyDescriptor {{ getter: \"{}\", setter: \"{}\", default_value: {}, glib_name: \"{}\", "
                     "component: {} }}",
                     getter.types, setter.types, properties::debug_text(default_value), glib_name,
                     zul::cocoa::to_text(component));
}

const DescriptorTable &property_descriptors() {
  static const DescriptorTable table = properties_build_table();
  return table;
}

const PropertyDescriptor *find_descriptor(std::string_view class_name, std::string_view key) {
  const auto &table = property_descriptors();
  auto it = table.find(class_name);
  if (it == table.end()) return nullptr;
  auto d = it->second.find(key);
  return d == it->second.end() ? nullptr : &d->second;
}

SelectorData SelectorData::from_selector(std::string_view selector) {
  if (!g_utf8_validate(selector.data(), static_cast<gssize>(selector.size()), nullptr))
    zul::fatal("non-UTF8 selector name");
  SelectorData out;
  out.is_setter = selector.size() >= 3 && selector.substr(0, 3) == "set";
  std::string_view rest = selector;
  while (rest.substr(0, 3) == "set") rest.remove_prefix(3);
  while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (properties_is_separator(c)) {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
      continue;
    }
    if (!word.empty() && std::isupper(static_cast<unsigned char>(c)) &&
        std::islower(static_cast<unsigned char>(word.back())))
      words.push_back(std::move(word)), word.clear();
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = zul::ascii_lower(words[i]);
    if (i > 0 && !w.empty()) w[0] = zul::ascii_upper(w[0]);
    out.property_name += w;
  }
  return out;
}

std::string SelectorData::debug_text() const {
  return fmt::format("SelectorData {{ property_name: \"{}\", is_setter: {} }}", property_name, is_setter);
}

std::string setter_selector(std::string_view key) {
  std::string out = "set";
  out += key;
  if (out.size() > 3) out[3] = zul::ascii_upper(out[3]);
  out += ':';
  return out;
}

bool zul_cocoa_initialize_properties_accessors(const platform::RuntimeClass &receiver, std::string_view selector) {
  SelectorData sel = SelectorData::from_selector(selector);
  ZUL_LOG_DEBUG(kPropertiesTarget, "Selector data: {} - input class name: \"{}\"", sel.debug_text(), receiver.name());
  const auto &table = property_descriptors();
  for (const platform::RuntimeClass *c = &receiver; c != nullptr; c = c->superclass()) {
    if (!g_utf8_validate(c->name().data(), static_cast<gssize>(c->name().size()), nullptr))
      zul::fatal("non-UTF8 class name");
    ZUL_LOG_DEBUG(kPropertiesTarget, "Trying to find property descriptors for class name \"{}\"", c->name());
    auto it = table.find(c->name());
    if (it == table.end()) continue;
    ZUL_LOG_DEBUG(kPropertiesTarget, "Looking for property name: {}", sel.property_name);
    auto d = it->second.find(sel.property_name);
    if (d == it->second.end()) return false;
    ZUL_LOG_DEBUG(kPropertiesTarget, "Found property descriptor: {}", d->second.debug_text());
    // Added to the receiving class itself (a run-time subclass included);
    // a method that is already there stays.
    if (sel.is_setter) (void)receiver.add_method(selector, d->second.setter.implementation, d->second.setter.types);
    else (void)receiver.add_method(selector, d->second.getter.implementation, d->second.getter.types);
    return true;
  }
  return false;
}

// --- PropertiesCache ---

struct PropertiesCache::Notifier {
  ChangeBlock block;
};

std::unique_ptr<PropertiesCache> PropertiesCache::create(std::string_view class_name,
                                                         ZulCocoaConnectionProxyHandle *proxy, ChangeBlock block) {
  if (class_name.data() == nullptr) zul::fatal("invalid class name");
  if (!block) zul::fatal("null block");
  auto it = property_descriptors().find(class_name);
  if (it == property_descriptors().end())
    zul::fatal(fmt::format("Unable to create properties cache for class '{}', error {}", class_name,
                           fmt::format("Couldn't find properties descriptors for class '{}'", class_name)));
  std::unique_ptr<PropertiesCache> cache(new PropertiesCache());
  cache->class_name_ = std::string(class_name);
  cache->proxy_ = zul_cocoa_connection_proxy_clone(proxy);
  cache->notifier_ = std::make_shared<Notifier>(Notifier{std::move(block)});
  for (const auto &[key, descriptor] : it->second) {
    cache->values_.emplace(std::string(key), descriptor.cocoa_default());
    std::weak_ptr<Notifier> weak = cache->notifier_;
    std::string cached_key(key);
    PropertyCallback monitor;
    if (descriptor.family == AccessorFamily::Collaborators) {
      // A list of who is there: only the newest matters, and a server's
      // flood sent one a few times a second, each thousands of names, a
      // copy of each queued for the main thread while it was behind. One
      // delivery waits at most; a newer list takes its place.
      auto latest = std::make_shared<std::pair<std::mutex, std::optional<PropertyValue>>>();
      monitor = [weak, cached_key, latest](const std::string &, const PropertyValue &value) {
        std::shared_ptr<Notifier> notifier = weak.lock();
        if (!notifier) return;
        bool waiting = false;
        {
          std::lock_guard guard(latest->first);
          waiting = latest->second.has_value();
          latest->second = value;
        }
        if (waiting) return;
        dispatch_to_main([notifier, cached_key, latest]() {
          std::optional<PropertyValue> taken;
          {
            std::lock_guard guard(latest->first);
            taken.swap(latest->second);
          }
          if (taken) notifier->block(cached_key, to_cocoa(std::move(*taken)));
        });
      };
    } else {
      monitor = [weak, cached_key](const std::string &, const PropertyValue &value) {
        // A freed cache's monitors fall silent here, on the SDK thread.
        std::shared_ptr<Notifier> notifier = weak.lock();
        if (!notifier) return;
        dispatch_to_main([notifier, cached_key, value]() mutable {
          notifier->block(cached_key, to_cocoa(std::move(value)));
        });
      };
    }
    zul_cocoa_connection_proxy_get(cache->proxy_)
        .register_for_property_updates(descriptor.glib_name, descriptor.component, std::move(monitor));
  }
  return cache;
}

PropertiesCache::~PropertiesCache() {
  notifier_.reset();
  if (proxy_ != nullptr) zul_cocoa_connection_proxy_free(proxy_);
}

const cache::PropertyValue *PropertiesCache::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void PropertiesCache::insert(std::string_view key, cache::PropertyValue value) {
  // No comparison with the previous value: every delivery is stored.
  auto it = values_.find(key);
  if (it == values_.end()) values_.emplace(std::string(key), std::move(value));
  else it->second = std::move(value);
}

wuk::Result<wuk::Ok, std::string> PropertiesCache::send_property_update(std::string_view key,
                                                                       cache::PropertyValue value) {
  auto it = property_descriptors().find(class_name_);
  if (it == property_descriptors().end())
    return wuk::err(fmt::format("Couldn't find properties descriptors for class '{}'", class_name_));
  auto d = it->second.find(key);
  if (d == it->second.end()) return wuk::err(fmt::format("Couldn't find property '{}' for class '{}'", key, class_name_));
  auto &proxy = zul_cocoa_connection_proxy_get(proxy_);
  PropertyValue core = [&]() -> PropertyValue {
    if (const auto *mode = std::get_if<cache::QualityMode>(&value)) {
      const auto &b = proxy.connection().quality_bounds();
      return QualityMode{Quality{mode->value, {b[0], b[1], b[2], b[3]}}};
    }
    return from_cocoa(std::move(value));
  }();
  auto sent = proxy.connection().send_message(
      message::PropertiesEvent(message::SetProperty{d->second.glib_name, d->second.component, std::move(core)}));
  if (sent.is_err())
    ZUL_LOG_WARN(kCacheTarget, "Unable to send the value of property '{}': {}", key, sent.error());
  return wuk::ok;
}

// --- ObservableObject ---

ObservableObject::~ObservableObject() = default;

ObserverToken ObservableObject::addObserver(std::string key, ObserverCallback callback) {
  ObserverToken token = next_token_++;
  observers_.push_back(Observer{token, std::move(key), std::make_shared<ObserverCallback>(std::move(callback))});
  return token;
}

void ObservableObject::removeObserver(ObserverToken token) {
  std::erase_if(observers_, [token](const Observer &o) { return o.token == token; });
}

void ObservableObject::notify(const std::string &key, bool prior) {
  std::vector<std::shared_ptr<ObserverCallback>> due;
  for (const auto &o : observers_)
    if (o.key == key) due.push_back(o.callback);
  for (const auto &cb : due) (*cb)(key, prior);
}

void ObservableObject::willChangeValueForKey(const std::string &key) { notify(key, true); }
void ObservableObject::didChangeValueForKey(const std::string &key) { notify(key, false); }

wuk::Result<cache::PropertyValue, std::string> ObservableObject::valueForKey(std::string_view key) {
  auto method = runtime_class().lookup(key);
  const GetterImpl *impl = method ? std::any_cast<GetterImpl>(&method->implementation) : nullptr;
  if (impl == nullptr)
    return wuk::err(fmt::format("-[{} {}]: unrecognized selector", runtime_class().name(), key));
  return (*impl)(*this, key);
}

wuk::Result<wuk::Ok, std::string> ObservableObject::setValueForKey(std::string_view key, cache::PropertyValue value) {
  std::string selector = setter_selector(key);
  auto method = runtime_class().lookup(selector);
  const SetterImpl *impl = method ? std::any_cast<SetterImpl>(&method->implementation) : nullptr;
  if (impl == nullptr)
    return wuk::err(fmt::format("-[{} {}]: unrecognized selector", runtime_class().name(), selector));
  (*impl)(*this, selector, std::move(value));
  return wuk::ok;
}

void ObservableObject::create_cache(std::string_view class_name, ZulCocoaConnectionProxyHandle *proxy) {
  std::weak_ptr<ObservableObject> weak = weak_from_this();
  create_cache(class_name, proxy, [weak](const std::string &key, cache::PropertyValue value) {
    if (auto self = weak.lock()) self->store_and_notify(key, std::move(value));
  });
}

void ObservableObject::create_cache(std::string_view class_name, ZulCocoaConnectionProxyHandle *proxy,
                                    ChangeBlock block) {
  cache_ = PropertiesCache::create(class_name, proxy, std::move(block));
}

void ObservableObject::store_and_notify(const std::string &key, cache::PropertyValue value) {
  willChangeValueForKey(key);
  if (cache_) cache_->insert(key, std::move(value));
  didChangeValueForKey(key);
}

namespace {
template <class... V>
std::uint32_t properties_uint_of(const cache::PropertyValue &v) {
  std::uint32_t out = 0;
  bool found = ((std::holds_alternative<V>(v) ? (out = std::get<V>(v).value, true) : false) || ...);
  if (!found) zul::fatal("property has wrong type in cache");
  return out;
}
cache::PropertyValue properties_value_or_die(ObservableObject &o, std::string_view key,
                                             wuk::Result<cache::PropertyValue, std::string> r) {
  (void)o;
  (void)key;
  if (r.is_err()) zul::fatal(r.error());
  return std::move(r).value();
}
}  // namespace

bool ObservableObject::bool_value(std::string_view key) {
  auto v = properties_value_or_die(*this, key, valueForKey(key));
  return std::get<cache::Boolean>(v).value;
}
double ObservableObject::double_value(std::string_view key) {
  auto v = properties_value_or_die(*this, key, valueForKey(key));
  return std::get<cache::Double>(v).value;
}
std::uint32_t ObservableObject::uint_value(std::string_view key) {
  auto v = properties_value_or_die(*this, key, valueForKey(key));
  return properties_uint_of<cache::NetworkStatus, cache::FeatureStatus, cache::QualityMode, cache::TransportType,
                            cache::UsbServiceStatus, cache::ClientStatus, cache::FeatureSetting>(v);
}
cache::PropertyValue ObservableObject::object_value(std::string_view key) {
  return properties_value_or_die(*this, key, valueForKey(key));
}

}  // namespace zul::cocoa::properties
