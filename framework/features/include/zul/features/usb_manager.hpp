// The USB manager's C++ operations. Main-context thread only (the session
// core and the user interface call them there); every operation may run
// the manager's handlers re-entrantly ("device-list-updated" among them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include <zul/zul-notification.h>
#include <zul/zul-usb-channel.h>
#include <zul/zul-usb-manager.h>

namespace zul::features::usb_manager {

// Time as the manager sees it: the monotonic clock of the last connection
// (a daemon that closes the data socket within a second is busy) and the
// one-shot timers of the reconnection. The default runs on the framework's
// main context; tests drive one of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_us() = 0;
  // Arms a one-shot timer; a non-zero id.
  virtual std::uint64_t start_timer(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // Disarms it (an id that fired or was cancelled is ignored).
  virtual void cancel_timer(std::uint64_t id) = 0;
};

// A new manager (one reference) on `clock` (the main context's when null).
ZulUsbManager *create(std::shared_ptr<Clock> clock = nullptr);

// Attaches the server's usb channel (null detaches it): the manager
// connects to the daemon while a channel is attached.
void set_usb_channel(ZulUsbManager *self, ZulUsbChannel *channel);
void set_notification_store(ZulUsbManager *self, ZulNotificationStore *store);
// Tears the daemon connection down without a notice.
void disconnect_daemon(ZulUsbManager *self);

bool is_daemon_connected(ZulUsbManager *self);
bool is_sharing_allowed(ZulUsbManager *self);
bool is_sharing_available(ZulUsbManager *self);
ZulUsbServiceStatus service_status(ZulUsbManager *self);

// The device list (a GListModel of ZulUsbDevice; a new reference).
GListModel *model(ZulUsbManager *self);
gulong connect_device_list_updated(ZulUsbManager *self, std::function<void()> handler);

// True when the daemon took the share command (the server's approval
// follows); a refusal posts its notice and gives false.
bool request_share_device(ZulUsbManager *self, const std::string &devname);
// True unless an unshare could not be sent to the daemon.
bool unshare_device(ZulUsbManager *self, const std::string &devname);
// The whole set of enrolled auto-share keys.
void set_auto_share_enrolled(ZulUsbManager *self, const std::vector<std::string> &keys);

}  // namespace zul::features::usb_manager
