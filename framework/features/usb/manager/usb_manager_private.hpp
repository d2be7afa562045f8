// The USB manager's instance state and the operations its three parts share:
// the daemon connection and service status (usb_manager.cc), the local
// device records, the list model and automatic sharing
// (usb_manager_devices.cc), the shares and the request-block relay
// (usb_manager_sessions.cc). Main-context thread only; no operation holds a
// reference into the state across a call that may re-enter the manager.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/bytes.h>
#include <zul/channel/channel_handle.hpp>
#include <zul/features/usb_device_info.hpp>
#include <zul/features/usb_manager.hpp>

#include "daemon/usb_daemon_client.hpp"
#include "protocol/usb_daemon_wire.hpp"

namespace zul::features::usb::manager {

inline constexpr const char *kUsbManagerLogTarget = "ZUL:usb-manager";
inline constexpr std::size_t kMaxSessions = 14;
inline constexpr std::uint16_t kFirstPort = 7700;
inline constexpr int kNotInstalledRecheckSeconds = 60;

enum class SessionState : std::uint8_t { Unconfirmed = 0, Pending = 1, Active = 2 };

struct DeviceSession {
  UsbDeviceInfo info;
  std::string spec;
  std::int32_t device_id = 0;
  SessionState state = SessionState::Unconfirmed;
};

using daemon::LocalUsbDevice;

// "BaseClass=8,SubClass=6,VendorId=1234,ProductId=22136,Protocol=80".
std::string auto_share_key(const LocalUsbDevice &record);
// False for an empty devname; true when the spec holds the devname as a
// whole comma-delimited field after the first.
bool spec_contains_devname(const std::string &spec, const std::string &devname);
bool session_matches_devname(const std::string &spec, const std::string &devname);
bool wants_auto_share(const LocalUsbDevice &record, const std::vector<UsbDeviceInfo> &allowlist,
                      const std::vector<std::string> &session_specs, const std::string &devname,
                      const std::set<std::string> &enrolled_keys);

class Manager {
 public:
  Manager(ZulUsbManager *self, std::shared_ptr<usb_manager::Clock> clock);
  ~Manager();

  // ---- daemon connection and service status ----
  void set_usb_channel(ZulUsbChannel *channel);
  void set_notification_store(ZulNotificationStore *store);
  void try_connect_daemon();
  void schedule_reconnect();
  void note_connect_failure(const std::string &message);
  void arm_reconnect_timer();
  void on_control_readable();
  void on_data_readable();
  void disconnect_daemon_internal(bool notify);
  ZulUsbServiceStatus compute_service_status(bool connected) const;
  void update_derived_properties();
  void handle_daemon_notification(daemon::DaemonNotification notification);
  void dispose();
  bool channel_attached() const { return channel_.is_set(); }
  // A new reference, or null.
  ZulUsbChannel *channel() const { return channel_.channel(); }
  std::vector<UsbDeviceInfo> allowlist() const;

  // ---- devices, model, automatic sharing ----
  std::vector<std::pair<LocalUsbDevice, ZulUsbDeviceStatus>> devices_with_status();
  ZulUsbDeviceStatus device_status(const LocalUsbDevice &record, const std::vector<UsbDeviceInfo> &allowlist);
  void update_model();
  std::string display_name_for(const std::string &devname) const;
  void set_auto_share_enrolled(const std::vector<std::string> &keys);
  void auto_share_known_devices();
  void handle_allowlist_updated();
  void on_device_added(const daemon::DeviceAdded &n);
  void on_device_info(const daemon::DeviceInfoReport &n);
  void on_plugged_eol();
  void on_device_removed(const daemon::DeviceRemoved &n);
  void on_shared(const daemon::Shared &n);
  void on_unshared(const daemon::Unshared &n);
  void on_released(const daemon::Released &n);
  void arrival_check(const std::string &devname);
  // The first record that a spec names (its devname, its share spec, or a
  // devname the spec contains).
  LocalUsbDevice *record_for_spec(const std::string &spec);

  // ---- shares and the relay ----
  bool request_share_device(const std::string &devname);
  std::uint16_t choose_port();
  void on_acquired(const daemon::Acquired &n);
  void handle_add_device_response(std::int32_t id, std::int32_t success, const std::string &message);
  bool unshare_device(const std::string &devname);
  bool start_unshare(const std::string &devname);
  void start_next_unshare();
  void start_next_server_removal();
  void handle_remove_device_response(std::int32_t id, std::int32_t success, const std::string &message);
  void release_from_daemon(std::int32_t id);
  void unshare_spec_from_daemon(const std::string &spec);
  void abandon_session_for(const std::string &devname);
  void handle_share_refused(const std::string &devname);
  void handle_share_denied(const std::string &devname);
  // Daemon loss; the number of Active sessions there were.
  std::size_t teardown_sessions();
  void handle_daemon_messages(std::vector<daemon::DataMessage> messages);
  void handle_channel_data_packet(std::int32_t id, const wuk::Bytes &payload);
  void report_share_failure(const std::string &device_name, const std::string &text);
  void post_stopped_notice(std::size_t active);
  // The first session belonging to the devname, or null.
  DeviceSession *session_for_devname(const std::string &devname);
  DeviceSession *session_for_id(std::int32_t id);

  ZulUsbManager *self_;
  std::shared_ptr<usb_manager::Clock> clock_;
  GListStore *model_ = nullptr;
  ZulNotificationStore *store_ = nullptr;
  zul::channel::ChannelHandle<ZulUsbChannel> channel_;
  std::optional<daemon::ControlClient> control_;
  std::optional<daemon::DataClient> data_;
  GSource *control_watch_ = nullptr;
  GSource *data_watch_ = nullptr;
  std::optional<std::int64_t> connected_at_;
  std::map<std::string, LocalUsbDevice> records_;
  std::set<std::string> enrolled_keys_;
  std::map<std::int32_t, DeviceSession> sessions_;
  std::deque<std::string> unshare_queue_;
  std::optional<std::int32_t> removal_in_flight_;
  std::deque<std::int32_t> pending_server_removals_;
  std::uint64_t blocked_count_ = 0;
  std::set<std::string> awaiting_info_;
  std::map<std::string, std::string> declined_auto_share_;
  std::uint64_t retry_timer_ = 0;
  std::uint32_t failed_attempts_ = 0;
  std::uint32_t next_share_id_ = 1;
  ZulUsbServiceStatus status_ = ZUL_USB_SERVICE_STATUS_NOT_RUNNING;
  std::uint16_t next_port_ = kFirstPort;
  bool retry_armed_ = false;
  bool unauthorized_ = false;
  bool unauthorized_logged_ = false;  // the socket group refusal, said once until it changes
  bool in_use_ = false;
  bool in_use_logged_ = false;
  bool disposing_ = false;
  bool daemon_connected_ = false;
  bool sharing_allowed_ = false;
  bool sharing_available_ = false;
};

Manager &manager_of(ZulUsbManager *self);
void emit_device_list_updated(ZulUsbManager *self);
void notify_property(ZulUsbManager *self, int which);
enum { USB_MANAGER_PROP_0, USB_MANAGER_PROP_SERVICE_STATUS, USB_MANAGER_PROP_SHARING_ALLOWED,
       USB_MANAGER_PROP_SHARING_AVAILABLE, USB_MANAGER_N_PROPS };

// For tests: the manager's local records and their statuses.
std::vector<LocalUsbDevice> local_devices(ZulUsbManager *self);
std::vector<std::pair<LocalUsbDevice, ZulUsbDeviceStatus>> devices_with_status(ZulUsbManager *self);

}  // namespace zul::features::usb::manager
