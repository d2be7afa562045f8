// The property bridge on the main thread: the descriptor table of the
// observable properties (which accessor family, default, GObject property
// and component each key has), the accessors installed from it, the
// observable objects with their observers, and the properties cache that
// seeds, receives and sends the values.
//
// Observers are told by the bridge itself: a setter never notifies; only a
// value reported back by the GObject produces a will-change / did-change
// pair, one per delivery (also when the value is unchanged), on the main
// context.
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/cocoa/connection.hpp>
#include <zul/cocoa/platform/runtime.hpp>
#include <zul/cocoa/property_value.hpp>

struct ZulCocoaConnectionProxyHandle;

namespace zul::cocoa::properties {

class ObservableObject;

// The accessor families: one value type each.
enum class AccessorFamily : std::uint8_t {
  Boolean,
  Double,
  NetworkStatus,
  FeatureStatus,
  QualityMode,
  TransportType,
  UsbServiceStatus,
  ClientStatus,
  WebcamDevices,
  UsbDevices,
  Collaborators,
  DisplayLayout,
  DisplayCaps,
  ConnectionStats,
  String,
  FeatureSetting,
};
const char *to_text(AccessorFamily family) noexcept;
// "c", "d", "I" or "@".
const char *value_encoding(AccessorFamily family) noexcept;

using GetterImpl = cache::PropertyValue (*)(ObservableObject &self, std::string_view selector);
using SetterImpl = void (*)(ObservableObject &self, std::string_view selector, cache::PropertyValue value);
struct GetterPair {
  GetterImpl implementation = nullptr;
  std::string types;  // E "@:"
};
struct SetterPair {
  SetterImpl implementation = nullptr;
  std::string types;  // "v@:" E
};
GetterPair family_getter(AccessorFamily family);
SetterPair family_setter(AccessorFamily family);

struct PropertyDescriptor {
  GetterPair getter;
  SetterPair setter;
  PropertyValue default_value;
  const char *glib_name = nullptr;
  Component component = Component::None;
  AccessorFamily family = AccessorFamily::Boolean;
  // The default in the viewer's form (what a cache is seeded with).
  cache::PropertyValue cocoa_default() const { return to_cocoa(default_value); }
  std::string debug_text() const;
};

using ClassDescriptors = std::map<std::string_view, PropertyDescriptor, std::less<>>;
using DescriptorTable = std::map<std::string_view, ClassDescriptors, std::less<>>;
// Built once on first use (from any thread), never changed.
const DescriptorTable &property_descriptors();
const PropertyDescriptor *find_descriptor(std::string_view class_name, std::string_view key);

struct SelectorData {
  std::string property_name;
  bool is_setter = false;
  // "setPlaybackVolume:" gives (playbackVolume, setter). The name must be
  // valid UTF-8 (the process ends otherwise).
  static SelectorData from_selector(std::string_view selector);
  std::string debug_text() const;
};
// "playbackVolume" -> "setPlaybackVolume:".
std::string setter_selector(std::string_view key);

// Adds the accessor of `selector` to `receiver` when the table has a
// descriptor for it, for the receiver's class or, when that class has no
// entry, the nearest superclass that has one. True when it found one.
ZUL_API bool zul_cocoa_initialize_properties_accessors(const platform::RuntimeClass &receiver, std::string_view selector);

// --- The properties cache ---

// Called on the main context with a key and the delivered value (which it
// owns from then on).
using ChangeBlock = std::function<void(const std::string &key, cache::PropertyValue value)>;

class PropertiesCache {
 public:
  // zul_cocoa_properties_cache_new: seeds every descriptor of the class
  // with its default and registers one monitor per descriptor through the
  // connection proxy (its own reference to the handle). A class the table
  // does not hold ends the process.
  static std::unique_ptr<PropertiesCache> create(std::string_view class_name, ZulCocoaConnectionProxyHandle *proxy,
                                                 ChangeBlock block);
  ~PropertiesCache();
  PropertiesCache(const PropertiesCache &) = delete;
  PropertiesCache &operator=(const PropertiesCache &) = delete;

  const cache::PropertyValue *get(std::string_view key) const;
  void insert(std::string_view key, cache::PropertyValue value);
  // Posts a set request for the key's property (the cache is unchanged
  // until the GObject reports back). A posting failure is logged, not
  // returned.
  wuk::Result<wuk::Ok, std::string> send_property_update(std::string_view key, cache::PropertyValue value);
  const std::string &class_name() const noexcept { return class_name_; }

 private:
  struct Notifier;
  PropertiesCache() = default;
  std::string class_name_;
  ZulCocoaConnectionProxyHandle *proxy_ = nullptr;
  std::map<std::string, cache::PropertyValue, std::less<>> values_;
  std::shared_ptr<Notifier> notifier_;
};

// --- Observable objects ---

using ObserverToken = std::uint64_t;
// `prior` is true for will-change, false for did-change.
using ObserverCallback = std::function<void(const std::string &key, bool prior)>;

// An object whose properties are read through its class's accessors and
// observed by key. Main thread only.
class ZUL_API ObservableObject : public std::enable_shared_from_this<ObservableObject> {
 public:
  explicit ObservableObject(const platform::RuntimeClass &cls) : class_(&cls) {}
  virtual ~ObservableObject();
  ObservableObject(const ObservableObject &) = delete;
  ObservableObject &operator=(const ObservableObject &) = delete;

  const platform::RuntimeClass &runtime_class() const noexcept { return *class_; }
  // Runs the object as an instance of a subclass made at run time.
  void set_runtime_class(const platform::RuntimeClass &cls) noexcept { class_ = &cls; }

  ObserverToken addObserver(std::string key, ObserverCallback callback);
  void removeObserver(ObserverToken token);
  void willChangeValueForKey(const std::string &key);
  void didChangeValueForKey(const std::string &key);

  // Key-value coding through the installed accessors: the error names the
  // selector the class does not answer.
  wuk::Result<cache::PropertyValue, std::string> valueForKey(std::string_view key);
  wuk::Result<wuk::Ok, std::string> setValueForKey(std::string_view key, cache::PropertyValue value);

  // The "cache" instance variable (null until the object has one).
  PropertiesCache *cache() const noexcept { return cache_.get(); }

 protected:
  // Creates the cache under the class's own name, with the change block
  // that notifies this object (held weakly).
  void create_cache(std::string_view class_name, ZulCocoaConnectionProxyHandle *proxy);
  void create_cache(std::string_view class_name, ZulCocoaConnectionProxyHandle *proxy, ChangeBlock block);
  void free_cache() { cache_.reset(); }
  // The standard change block step: will-change, store, did-change.
  void store_and_notify(const std::string &key, cache::PropertyValue value);

  // Typed reads for the thin accessors of the classes.
  bool bool_value(std::string_view key);
  double double_value(std::string_view key);
  std::uint32_t uint_value(std::string_view key);
  cache::PropertyValue object_value(std::string_view key);

 private:
  void notify(const std::string &key, bool prior);
  const platform::RuntimeClass *class_;
  std::unique_ptr<PropertiesCache> cache_;
  struct Observer {
    ObserverToken token;
    std::string key;
    std::shared_ptr<ObserverCallback> callback;
  };
  std::vector<Observer> observers_;
  ObserverToken next_token_ = 1;
};

}  // namespace zul::cocoa::properties
