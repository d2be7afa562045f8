// The application's notification centre as the connection proxies see it:
// named notifications (window resized, became or resigned key, moved;
// application became or resigned active) delivered on the main thread to
// every observer of the name. The toolkit's window and application signals
// post them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zul::cocoa::platform {

inline constexpr const char kWindowDidResize[] = "NSWindowDidResizeNotification";
inline constexpr const char kWindowDidBecomeKey[] = "NSWindowDidBecomeKeyNotification";
inline constexpr const char kWindowDidResignKey[] = "NSWindowDidResignKeyNotification";
inline constexpr const char kWindowDidMove[] = "NSWindowDidMoveNotification";
inline constexpr const char kApplicationDidBecomeActive[] = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char kApplicationDidResignActive[] = "NSApplicationDidResignActiveNotification";

using ObserverToken = std::uint64_t;

// Main thread only.
ObserverToken observe(const std::string &name, std::function<void(const std::string &name)> block);
void remove_observer(ObserverToken token);
// Delivers the notification to the observers of the name, in the order
// they registered.
void post(const std::string &name);
// Whether the application is active (the toolkit's window focus).
bool application_is_active();
void set_application_active(bool active);

}  // namespace zul::cocoa::platform
