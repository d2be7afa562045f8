// The device object's request processing: the checks before any key work,
// the per-request state the user's answers reach the running request
// through (PIN, cancelled flag, registration confirmation, chosen
// credential), and the key work of each request as one blocking task on the
// shared runtime's blocking pool. Every request gets exactly one response
// text, success or error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/runtime/task.h>

#include "protocol/webauthn_messages.h"

namespace zul::features::webauthn {

class WebauthnDevice;

enum class TouchKind : int { DeviceSelection = 0, Verification = 1, Finish = 2 };

// What the running request tells the user; the component queues each one
// to the main context as its signal, in the order they came.
class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  virtual void touch_request(TouchKind kind, const std::string &name) = 0;
  virtual void pin_request(bool retry, std::uint64_t attempts) = 0;
  virtual void pin_setup() = 0;
  virtual void confirm_registration(const std::string &rp_name, const std::string &user_name) = 0;
  virtual void credential_selection(const std::vector<std::string> &names, const std::string &rp_id) = 0;
  virtual void complete_request() = 0;
  // The key takes no more PINs for now (the message says what the person
  // can do); the request ends with this message as its error.
  virtual void pin_blocked(const std::string &message) { (void)message; }
  // A wait for the person's answer (a PIN, a consent, a choice) ran out;
  // the message says what happened and what to do. The request then ends
  // with the step's error.
  virtual void timed_out(const std::string &message) { (void)message; }
  // The key went away (pulled out) while a request used it; the message
  // says what happened and what to do. The request ends with its error.
  virtual void removed(const std::string &message) { (void)message; }
};

// The key work of registration and authentication, run on a blocking-pool
// thread; it polls the device's state for the user's answers. The response
// text, or the error text the error response carries.
class KeyOperations {
 public:
  virtual ~KeyOperations() = default;
  virtual wuk::Result<std::string, std::string> run(WebauthnDevice &device, const Request &request) = 0;
};

class WebauthnDevice : public std::enable_shared_from_this<WebauthnDevice> {
 public:
  explicit WebauthnDevice(std::shared_ptr<KeyOperations> operations);

  // On the main context; completes when the request has been handled.
  wuk::rt::Task<std::string> process_request(std::string text, std::int32_t type, std::string request_id);

  // Ends the running request when its id is this one.
  void cancel_request(const std::string &request_id);

  // The user's answers (any thread). An empty PIN cancels.
  void set_pin(std::string pin);
  void clear_pin();
  std::optional<std::string> pin() const;
  void cancel_operation() { cancelled_ = true; }
  void confirm_registration() { registration_confirmed_ = true; }
  void set_selected_credential(std::int32_t index) { selected_credential_ = index; }

  bool cancelled() const noexcept { return cancelled_; }
  bool registration_confirmed() const noexcept { return registration_confirmed_; }
  std::int32_t selected_credential() const noexcept { return selected_credential_; }
  std::string processing_request_id() const;
  bool has_pin() const;

  // Set once, before the first request.
  void set_events(std::shared_ptr<DeviceEvents> events) { events_ = std::move(events); }
  DeviceEvents *events() const noexcept { return events_.get(); }

 private:
  std::shared_ptr<KeyOperations> operations_;
  std::shared_ptr<DeviceEvents> events_;
  mutable std::mutex mutex_;
  std::string pin_;  // overwritten with zeros before it is released
  bool has_pin_ = false;
  std::string processing_id_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> registration_confirmed_{false};
  std::atomic<std::int32_t> selected_credential_{-1};
};

// {"operation":"is-uvpaa","requestId":id,"response":{"isUvpaa":false}}: no
// user-verifying platform authenticator is offered.
std::string is_uvpaa_response(std::int32_t request_id);

}  // namespace zul::features::webauthn
