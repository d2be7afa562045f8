// A software FIDO2 authenticator behind libfido2's custom transport
// functions, for tests: getInfo, makeCredential (ES256 or EdDSA, "packed"
// self or full attestation, or "none"), getAssertion with allow lists, up and uv,
// getNextAssertion, clientPIN protocol 1 (key agreement, PIN token, set
// PIN, retries), scripted touches and the cancel of a wait for one. Keys through OpenSSL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fido.h>

#include "fido/webauthn_fido2.h"

namespace zul::test::fido2 {

struct SoftKeyConfig {
  std::string path = "soft:0";
  std::string product = "Soft Key";
  std::optional<std::string> pin;     // a PIN already set
  int pin_retries = 8;                // the PIN's retries left (0: blocked until the key is reset)
  bool uv = false;                    // built-in user verification
  std::vector<std::int32_t> algorithms{-7};
  std::uint64_t max_cred_list = 7;    // 0: not reported
  std::string format = "packed";      // or "none"
  // "packed" with the key's attestation certificate (x5c) rather than
  // self attestation.
  bool attestation_certificate = false;
  bool u2f_only = false;               // a U2F key: no CTAP2, register and authenticate APDUs
  int failed_opens = 0;                // opens refused before the first that works
};

struct SoftCredential {
  std::vector<std::uint8_t> id;
  std::string rp_id;
  std::vector<std::uint8_t> user_id;
  std::string user_name;
  bool resident = false;
  std::vector<std::uint8_t> public_key_der;  // SPKI, for the tests' checks
};

class SoftKey : public std::enable_shared_from_this<SoftKey> {
 public:
  explicit SoftKey(SoftKeyConfig config);
  ~SoftKey();

  const SoftKeyConfig &config() const { return config_; }
  // A touch the key sees at its next wait for one.
  void touch() { touches_ += 1; }
  // Every wait for a touch is answered at once.
  void set_always_touched(bool on) { always_touched_ = on; }
  std::vector<SoftCredential> credentials() const;
  std::optional<std::string> pin() const;
  int pin_retries() const;
  // Credential ids of the allow lists the key was asked with, per request.
  std::vector<std::vector<std::vector<std::uint8_t>>> allow_lists() const;
  // A credential made outside a request (for allow-list tests).
  SoftCredential add_credential(const std::string &rp_id, const std::string &user_name, bool resident);

  // Whether this open is let through (counts the refused ones down).
  bool accept_open() {
    int left = failed_opens_.load();
    while (left > 0)
      if (failed_opens_.compare_exchange_weak(left, left - 1)) return false;
    return true;
  }
  int opens_refused() const { return config_.failed_opens - failed_opens_.load(); }
  // Pulled out: every read and write fails from now on, as on a key that is
  // gone from the USB port, and a wait for a touch ends.
  void pull_out() { pulled_out_ = true; }

  // The transport: one request, then its answer.
  int tx(std::uint8_t cmd, const unsigned char *buf, std::size_t len);
  int rx(std::uint8_t cmd, unsigned char *buf, std::size_t len, int ms);

  struct Impl;

 private:
  static std::vector<std::uint8_t> soft_u2f(Impl &s, const std::vector<std::uint8_t> &apdu,
                                            const std::function<bool()> &touched);
  SoftKeyConfig config_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> touches_{0};
  std::atomic<bool> always_touched_{true};
  std::atomic<int> failed_opens_{0};
  // A cancel heard while a command runs: its wait for a touch ends.
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> pulled_out_{false};
};

// The keys a test has plugged in, as a device source for the component.
class SoftKeySource : public zul::features::webauthn::fido2::DeviceSource {
 public:
  void plug(std::shared_ptr<SoftKey> key);
  void unplug_all();
  int manifest(fido_dev_info_t *list, std::size_t capacity, std::size_t *filled) override;
};

// The key at a path (what libfido2's open hands back).
std::shared_ptr<SoftKey> soft_key_at(const std::string &path);

}  // namespace zul::test::fido2
