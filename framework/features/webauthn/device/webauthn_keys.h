// The key work behind `KeyOperations` on libfido2: finding and selecting a
// key by touch, PIN entry and set-up, registration and authentication.
// Everything here runs on the request's blocking-pool thread; it sees the
// user's answers through the device object's state and reaches the user
// only through the device's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/webauthn_device.h"
#include "fido/webauthn_fido2.h"

namespace zul::features::webauthn {

// The time the waits and the device search count against, and their
// pauses: the steady clock and real sleeps, or a test's clock.
class KeyClock {
 public:
  virtual ~KeyClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<KeyClock> steady_key_clock();

// The keys the component's requests look for: the live enumeration unless
// a test put its own source in place (looked up at every pass).
std::shared_ptr<fido2::DeviceSource> current_device_source();
void set_device_source(std::shared_ptr<fido2::DeviceSource> source);

class Fido2Keys : public KeyOperations {
 public:
  Fido2Keys(std::shared_ptr<fido2::DeviceSource> source, std::shared_ptr<KeyClock> clock);

  wuk::Result<std::string, std::string> run(WebauthnDevice &device, const Request &request) override;

  // The services registration and authentication share.
  std::unique_ptr<fido2::Device> find_device(WebauthnDevice &device, const std::string &name, bool select_single);
  wuk::Result<wuk::Ok, std::string> handle_device_pin(WebauthnDevice &device, fido2::Device &key);
  wuk::Result<wuk::Ok, std::string> set_device_pin(WebauthnDevice &device, fido2::Device &key);

 private:
  wuk::Result<std::string, std::string> run_request(WebauthnDevice &device, const Request &request);
  wuk::Result<std::string, std::string> register_credential(WebauthnDevice &device, const Rp &rp, const User &user,
                                                            const std::vector<PubKeyCredParam> &params,
                                                            const std::optional<AuthenticatorSelection> &selection,
                                                            const std::string &client_data, std::int32_t request_id);
  wuk::Result<std::string, std::string> authenticate(
      WebauthnDevice &device, const std::string &rp_id,
      const std::optional<std::vector<PublicKeyCredentialDescriptor>> &allow,
      const std::optional<std::string> &user_verification, const std::optional<nlohmann::json> &extensions,
      const std::string &client_data, std::int32_t request_id);
  // Waits until `done` holds, the request is cancelled, or more than 20
  // whole seconds have passed; true when `done` held.
  template <typename Done>
  bool wait_for(WebauthnDevice &device, Done done);
  bool timed_out(std::chrono::steady_clock::time_point start);
  // Whether a key at `path` is plugged in (listed by the source).
  bool listed(const std::string &path);

  std::shared_ptr<fido2::DeviceSource> source_;
  std::shared_ptr<KeyClock> clock_;
  // The path of the key the running request chose, once chosen.
  std::optional<std::string> in_use_;
};

// COSE algorithms libfido2 can create: -7, -8, -35, -257.
bool libfido2_creates(std::int32_t algorithm);
// The first of the relying party's algorithms (its order) that libfido2
// creates and the key lists.
std::optional<std::int32_t> negotiate_cred_algorithm(const std::vector<std::int32_t> &rp,
                                                     const std::vector<std::int32_t> &key);
// The choice for a key: U2F-only keys are ES256; a key that lists its
// algorithms is negotiated against that list; else ES256 when offered,
// then the first the library creates.
std::optional<std::int32_t> select_cred_algorithm(bool is_fido2, const fido2::CoseAlgorithmSupport &support,
                                                  const std::vector<std::int32_t> &rp);

}  // namespace zul::features::webauthn
