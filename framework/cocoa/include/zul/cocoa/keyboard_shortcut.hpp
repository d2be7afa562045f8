// The viewer's faces of a keyboard shortcut: the plain values it lists keys
// with (a key item: a name and a location code; a shortcut: its items in
// order), the parsed and compared shortcut over its C handle, and the C
// functions between them. Location codes: 0 standard, 1 left, 2 right,
// 3 numeric keypad, 4 any location.
#pragma once

#include <zul/zul-export.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zul/cocoa/objc.hpp>

// (The class name is written without the t of Shortcut.)
class ZUL_API ZulCocoaShorcutKeyItem {
 public:
  static std::shared_ptr<ZulCocoaShorcutKeyItem> initWith(std::string key_name, int location);
  std::string keyName() const;
  void setKeyName(std::string name);
  int location() const;
  void setLocation(int location);

 private:
  mutable std::mutex lock_;  // atomic accessors
  std::string key_name_;
  int location_ = 4;
};

class ZUL_API ZulCocoaShortcut {
 public:
  using Keys = std::vector<std::shared_ptr<ZulCocoaShorcutKeyItem>>;
  static std::shared_ptr<ZulCocoaShortcut> initWith(Keys keys);
  Keys keys() const;
  void setKeys(Keys keys);

 private:
  mutable std::mutex lock_;
  Keys keys_;
};

// The C handle that owns one parsed or listed shortcut.
struct ZulCocoaKeyboardShortcutProxy;

// Names as given (invalid UTF-8 replaced), neither checked nor re-cased.
ZUL_API ZulCocoaKeyboardShortcutProxy *zul_cocoa_keyboard_shortcut_proxy_new(const ZulCocoaShortcut::Keys &items);
// Null on a parse error, which `error` (may be null) then receives as code 0
// with the parser's text.
ZUL_API ZulCocoaKeyboardShortcutProxy *zul_cocoa_keyboard_shortcut_proxy_parse(const char *accelerator,
                                                                      std::optional<zul::cocoa::ObjcError> *error);
extern "C" ZUL_API bool zul_cocoa_keyboard_shortcut_proxy_overlaps(const ZulCocoaKeyboardShortcutProxy *a,
                                                const ZulCocoaKeyboardShortcutProxy *b);
ZUL_API std::shared_ptr<ZulCocoaShortcut> zul_cocoa_keyboard_shortcut_proxy_resolve(const ZulCocoaKeyboardShortcutProxy *handle);
extern "C" ZUL_API void zul_cocoa_keyboard_shortcut_proxy_free(ZulCocoaKeyboardShortcutProxy *handle);

class ZUL_API ZulCocoaKeyboardShortcut {
 public:
  static std::shared_ptr<ZulCocoaKeyboardShortcut> initWith(const ZulCocoaShortcut::Keys &items);
  // Null when the text is no accelerator (the error through `error`).
  static std::shared_ptr<ZulCocoaKeyboardShortcut> newFromAccelerator(const std::string &accelerator,
                                                                      std::optional<zul::cocoa::ObjcError> *error);
  ~ZulCocoaKeyboardShortcut();
  ZulCocoaKeyboardShortcut(const ZulCocoaKeyboardShortcut &) = delete;
  ZulCocoaKeyboardShortcut &operator=(const ZulCocoaKeyboardShortcut &) = delete;
  bool overlaps(const ZulCocoaKeyboardShortcut &other) const;
  std::shared_ptr<ZulCocoaShortcut> newShortcut() const;

  explicit ZulCocoaKeyboardShortcut(ZulCocoaKeyboardShortcutProxy *proxy) : proxy_(proxy) {}

 private:
  ZulCocoaKeyboardShortcutProxy *proxy_ = nullptr;
};
