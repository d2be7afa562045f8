// The shortcut values of the viewer's interface and their C handle.
#include <zul/cocoa/keyboard_shortcut.hpp>

#include <zul/core/fatal.hpp>

#include "keys/shortcut.hpp"

namespace keys = zul::input::keys;

struct ZulCocoaKeyboardShortcutProxy {
  keys::Shortcut shortcut;
};

std::shared_ptr<ZulCocoaShorcutKeyItem> ZulCocoaShorcutKeyItem::initWith(std::string key_name, int location) {
  auto item = std::make_shared<ZulCocoaShorcutKeyItem>();
  item->key_name_ = std::move(key_name);
  item->location_ = location;
  return item;
}
std::string ZulCocoaShorcutKeyItem::keyName() const {
  std::lock_guard lock(lock_);
  return key_name_;
}
void ZulCocoaShorcutKeyItem::setKeyName(std::string name) {
  std::lock_guard lock(lock_);
  key_name_ = std::move(name);
}
int ZulCocoaShorcutKeyItem::location() const {
  std::lock_guard lock(lock_);
  return location_;
}
void ZulCocoaShorcutKeyItem::setLocation(int location) {
  std::lock_guard lock(lock_);
  location_ = location;
}

std::shared_ptr<ZulCocoaShortcut> ZulCocoaShortcut::initWith(Keys keys) {
  auto shortcut = std::make_shared<ZulCocoaShortcut>();
  shortcut->keys_ = std::move(keys);
  return shortcut;
}
ZulCocoaShortcut::Keys ZulCocoaShortcut::keys() const {
  std::lock_guard lock(lock_);
  return keys_;
}
void ZulCocoaShortcut::setKeys(Keys keys) {
  std::lock_guard lock(lock_);
  keys_ = std::move(keys);
}

ZulCocoaKeyboardShortcutProxy *zul_cocoa_keyboard_shortcut_proxy_new(const ZulCocoaShortcut::Keys &items) {
  std::vector<keys::ShortcutKey> list;
  list.reserve(items.size());
  for (const auto &item : items) {
    ZUL_REQUIRE_NON_NULL(item.get());
    const std::string name = item->keyName();
    // Codes outside 0 to 3 stand for any location, as 4 does.
    list.push_back(keys::ShortcutKey{zul::cocoa::string_from_bytes(name.data(), name.size()).value_or(std::string()),
                                     keys::location_from_code(item->location())});
  }
  return new ZulCocoaKeyboardShortcutProxy{keys::Shortcut(std::move(list))};
}

ZulCocoaKeyboardShortcutProxy *zul_cocoa_keyboard_shortcut_proxy_parse(const char *accelerator,
                                                                      std::optional<zul::cocoa::ObjcError> *error) {
  ZUL_REQUIRE_NON_NULL(accelerator);
  auto parsed = keys::Shortcut::from_str(*zul::cocoa::string_from_cstring(accelerator));
  if (parsed.is_err()) {
    if (error != nullptr) *error = zul::cocoa::ObjcError::from_code_and_message(0, parsed.error());
    return nullptr;
  }
  return new ZulCocoaKeyboardShortcutProxy{std::move(parsed).value()};
}

bool zul_cocoa_keyboard_shortcut_proxy_overlaps(const ZulCocoaKeyboardShortcutProxy *a,
                                                const ZulCocoaKeyboardShortcutProxy *b) {
  ZUL_REQUIRE_NON_NULL(a);
  ZUL_REQUIRE_NON_NULL(b);
  return a->shortcut.overlaps(b->shortcut);
}

std::shared_ptr<ZulCocoaShortcut> zul_cocoa_keyboard_shortcut_proxy_resolve(const ZulCocoaKeyboardShortcutProxy *handle) {
  ZUL_REQUIRE_NON_NULL(handle);
  ZulCocoaShortcut::Keys items;
  for (const auto &key : handle->shortcut.keys())
    items.push_back(ZulCocoaShorcutKeyItem::initWith(key.name, key.location_code()));
  return ZulCocoaShortcut::initWith(std::move(items));
}

void zul_cocoa_keyboard_shortcut_proxy_free(ZulCocoaKeyboardShortcutProxy *handle) {
  ZUL_REQUIRE_NON_NULL(handle);
  delete handle;
}

std::shared_ptr<ZulCocoaKeyboardShortcut> ZulCocoaKeyboardShortcut::initWith(const ZulCocoaShortcut::Keys &items) {
  return std::make_shared<ZulCocoaKeyboardShortcut>(zul_cocoa_keyboard_shortcut_proxy_new(items));
}

std::shared_ptr<ZulCocoaKeyboardShortcut> ZulCocoaKeyboardShortcut::newFromAccelerator(
    const std::string &accelerator, std::optional<zul::cocoa::ObjcError> *error) {
  ZulCocoaKeyboardShortcutProxy *proxy = zul_cocoa_keyboard_shortcut_proxy_parse(accelerator.c_str(), error);
  if (proxy == nullptr) return nullptr;
  return std::make_shared<ZulCocoaKeyboardShortcut>(proxy);
}

ZulCocoaKeyboardShortcut::~ZulCocoaKeyboardShortcut() {
  if (proxy_ != nullptr) zul_cocoa_keyboard_shortcut_proxy_free(proxy_);
}

bool ZulCocoaKeyboardShortcut::overlaps(const ZulCocoaKeyboardShortcut &other) const {
  return zul_cocoa_keyboard_shortcut_proxy_overlaps(proxy_, other.proxy_);
}

std::shared_ptr<ZulCocoaShortcut> ZulCocoaKeyboardShortcut::newShortcut() const {
  return zul_cocoa_keyboard_shortcut_proxy_resolve(proxy_);
}
