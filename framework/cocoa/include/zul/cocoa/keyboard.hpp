// ZulCocoaKeyboard: the keyboard feature object of a connection (the
// secure-attention and lock-session statuses, the key-mode and keyboard
// commands) and the system-wide key grab. Main thread only.
#pragma once

#include <zul/zul-export.h>

#include <functional>
#include <memory>

#include <zul/cocoa/feature_objects.hpp>
#include <zul/cocoa/keyboard_shortcut.hpp>
#include <zul/cocoa/platform/key_grab.hpp>

class ZUL_API ZulCocoaKeyboard final : public ZulCocoaFeatureObject  {
 public:
  static std::shared_ptr<ZulCocoaKeyboard> initPrivate(ZulCocoaConnectionProxyHandle *proxy);
  ~ZulCocoaKeyboard() override;
  std::uint32_t sasStatus() { return uint_value("sasStatus"); }
  std::uint32_t lockSessionStatus() { return uint_value("lockSessionStatus"); }
  void setCommandKeyMode(int mode);
  void setOptionKeyMode(int mode);
  void sendSAS();
  void sendLockSession();
  // The viewer's shortcuts on the connection's input: `handler` runs on the
  // main queue each time the shortcut's keys are held in a display view
  // (they are not sent); a trigger types the keys into the session.
  bool registerShortcut(const ZulCocoaShortcut &shortcut, std::function<void()> handler);
  bool unregisterShortcut(const ZulCocoaShortcut &shortcut);
  void triggerShortcut(const ZulCocoaShortcut &shortcut);
  // YES when the grab is in the state asked for; NO (and off) when it
  // cannot be had. A grab the desktop ends by itself reads off.
  bool setGrabAllKeys(bool grab);
  bool grabAllKeys() const noexcept { return grab_all_keys_; }

 private:
  friend class ZulCocoaFeatureObject;
  ZulCocoaKeyboard();
  void grab_lost();
  std::unique_ptr<zul::cocoa::platform::KeyGrab> grab_;
  bool grab_all_keys_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
