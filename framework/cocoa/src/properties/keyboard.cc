// The keyboard feature object and its key grab.
#include <zul/cocoa/keyboard.hpp>

#include <glib.h>

#include <zul/cocoa/connection_proxy.hpp>
#include <zul/zul-shortcut-record.h>

using zul::cocoa::kCocoaLogDomain;

ZulCocoaKeyboard::ZulCocoaKeyboard()
    : ZulCocoaFeatureObject(zul_cocoa_runtime_class("ZulCocoaKeyboard"), "Disposing keyboard object") {}

std::shared_ptr<ZulCocoaKeyboard> ZulCocoaKeyboard::initPrivate(ZulCocoaConnectionProxyHandle *proxy) {
  return make<ZulCocoaKeyboard>(proxy);
}

ZulCocoaKeyboard::~ZulCocoaKeyboard() {
  *alive_ = false;
  (void)setGrabAllKeys(false);
}

void ZulCocoaKeyboard::setCommandKeyMode(int mode) { zul_cocoa_connection_proxy_set_command_key_mode(proxy(), mode); }
void ZulCocoaKeyboard::setOptionKeyMode(int mode) { zul_cocoa_connection_proxy_set_option_key_mode(proxy(), mode); }
void ZulCocoaKeyboard::sendSAS() { zul_cocoa_connection_proxy_send_sas(proxy()); }
void ZulCocoaKeyboard::sendLockSession() { zul_cocoa_connection_proxy_send_lock_session(proxy()); }

namespace {
// The plain record of a shortcut's key items, alive as long as this value.
class KeyboardShortcutRecord {
 public:
  explicit KeyboardShortcutRecord(const ZulCocoaShortcut &shortcut) {
    for (const auto &item : shortcut.keys()) {
      names_.push_back(item ? item->keyName() : std::string());
      locations_.push_back(item ? item->location() : 4);
    }
    items_.resize(names_.size());
    pointers_.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      items_[i] = ZulShortcutKeyRecord{names_[i].data(), locations_[i]};
      pointers_[i] = &items_[i];
    }
    record_ = ZulShortcutRecord{pointers_.size(), pointers_.empty() ? nullptr : pointers_.data()};
  }
  const ZulShortcutRecord *get() const noexcept { return &record_; }

 private:
  std::vector<std::string> names_;
  std::vector<int> locations_;
  std::vector<ZulShortcutKeyRecord> items_;
  std::vector<ZulShortcutKeyRecord *> pointers_;
  ZulShortcutRecord record_{};
};
}  // namespace

bool ZulCocoaKeyboard::registerShortcut(const ZulCocoaShortcut &shortcut, std::function<void()> handler) {
  KeyboardShortcutRecord record(shortcut);
  return zul_cocoa_connection_proxy_register_keyboard_shortcut(proxy(), record.get(), std::move(handler));
}
bool ZulCocoaKeyboard::unregisterShortcut(const ZulCocoaShortcut &shortcut) {
  KeyboardShortcutRecord record(shortcut);
  return zul_cocoa_connection_proxy_unregister_keyboard_shortcut(proxy(), record.get());
}
void ZulCocoaKeyboard::triggerShortcut(const ZulCocoaShortcut &shortcut) {
  KeyboardShortcutRecord record(shortcut);
  zul_cocoa_connection_proxy_trigger_keyboard_shortcut(proxy(), record.get());
}

bool ZulCocoaKeyboard::setGrabAllKeys(bool grab) {
  if (grab == grab_all_keys_) return true;
  if (grab) {
    auto g = zul::cocoa::platform::make_key_grab();
    if (!g || !g->start()) {
      g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "Failed to create the keyboard grab");
      return false;
    }
    std::weak_ptr<bool> alive = alive_;
    g->set_lost_handler([this, alive] {
      if (auto a = alive.lock(); a && *a) grab_lost();
    });
    grab_ = std::move(g);
    grab_all_keys_ = true;
    g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Keyboard grab enabled");
    return true;
  }
  grab_all_keys_ = false;
  if (grab_) {
    grab_->stop();
    grab_.reset();
    g_log(kCocoaLogDomain, G_LOG_LEVEL_INFO, "Keyboard grab disabled");
  }
  return true;
}

void ZulCocoaKeyboard::grab_lost() {
  // The desktop ended the grab (a time-out or the user's gesture): it is
  // off, and is not claimed any longer.
  g_log(kCocoaLogDomain, G_LOG_LEVEL_WARNING, "Keyboard grab: ended by the desktop, grab off");
  grab_all_keys_ = false;
  if (grab_) {
    auto g = std::move(grab_);
    // Released later: this runs inside the grab's own notification.
    zul::cocoa::dispatch_to_main([held = std::shared_ptr<zul::cocoa::platform::KeyGrab>(std::move(g))] {});
  }
}
