// The local USB devices of a session window as the views read them: the
// framework's list with each device's share state, the sharing service's
// state, whether the session allows sharing, and the devices enrolled for
// automatic sharing (kept in the user defaults, shared by every window, and
// merged from there at each change). It also keeps the share requests in
// flight, which decide when a device that reached "shared" is remembered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow/flow_client.hpp"
#include "platform/observable.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer::devices {

inline constexpr const char *kUsbEnrolledKey = "usbAutoShareEnrolled";

struct UsbDevice {
  explicit UsbDevice(UsbDeviceInfo raw) : raw_item(std::move(raw)) {}
  UsbDeviceInfo raw_item;
  const std::string &id() const { return raw_item.device_spec; }
  const std::string &name() const { return raw_item.name; }
  std::uint32_t status() const { return raw_item.status; }
  bool is_on() const { return status() == 2 || status() == 3; }
  bool is_busy() const { return status() == 2 || status() == 4; }
  bool is_shareable() const { return status() != 0; }
  // Same device in the same state; names and other fields are not compared.
  friend bool operator==(const UsbDevice &a, const UsbDevice &b) { return a.id() == b.id() && a.status() == b.status(); }
};

class UsbDevices {
 public:
  explicit UsbDevices(UserDefaults &defaults);

  const std::vector<UsbDevice> &devices() const { return devices_.get(); }
  bool session_allows_sharing() const { return session_allows_sharing_.get(); }
  bool sharing_available() const { return sharing_available_.get(); }
  std::uint32_t service_status() const { return service_status_.get(); }
  const std::set<std::string> &enrolled() const { return enrolled_.get(); }
  const std::map<std::string, bool> &pending_shares() const { return pending_shares_.get(); }

  void set_devices(std::vector<UsbDevice> v) { devices_.set(std::move(v)); }
  void set_session_allows_sharing(bool v) { session_allows_sharing_.set(v); }
  void set_sharing_available(bool v) { sharing_available_.set(v); }
  void set_service_status(std::uint32_t v) { service_status_.set(v); }
  void set_pending_shares(std::map<std::string, bool> v) { pending_shares_.set(std::move(v)); }

  std::vector<UsbDevice> shareable_devices() const;
  std::vector<UsbDevice> forbidden_devices() const;
  bool has_devices() const { return sharing_available() && !devices().empty(); }
  bool sharing_allowed() const { return session_allows_sharing() && service_status() != 0; }
  // Why this computer's USB devices cannot be shared, and what to do: none
  // while they can.
  struct ServiceProblem {
    std::string what;  // "USB service isn't installed"
    std::string todo;  // a sentence: what a person does about it, short enough for a menu line
  };
  std::optional<ServiceProblem> service_problem() const;
  // A notice's text for a service that is installed but cannot share now
  // (the problem and what to do); none otherwise.
  std::optional<std::string> unavailable_reason() const;

  // Enrols (true) or removes the device; true when `enrolled` changed.
  bool set_enrolled(bool enrol, const UsbDevice &device);

  // The bookkeeping of share requests: a request starts, fails, or the
  // device list moved on. `remembered` is called for each device that
  // reached "shared" and was newly enrolled.
  void share_requested(const UsbDevice &device);
  void share_failed(const UsbDevice &device);
  void reconcile(const std::function<void(const UsbDevice &)> &remembered);
  // The automatic-sharing switch; true when the enrolment changed.
  bool auto_share_switched(bool on, const UsbDevice &device);

  const Observable<std::vector<UsbDevice>> &devices_property() const { return devices_; }
  const Observable<std::set<std::string>> &enrolled_property() const { return enrolled_; }
  const Observable<std::uint32_t> &service_status_property() const { return service_status_; }
  const Observable<bool> &session_allows_sharing_property() const { return session_allows_sharing_; }

 private:
  std::set<std::string> stored_enrolment() const;
  UserDefaults &defaults_;
  Observable<std::vector<UsbDevice>> devices_;
  Observable<bool> session_allows_sharing_{false};
  Observable<bool> sharing_available_{false};
  Observable<std::uint32_t> service_status_{1};
  Observable<std::set<std::string>> enrolled_;
  Observable<std::map<std::string, bool>> pending_shares_;
};

}  // namespace zul::viewer::devices
