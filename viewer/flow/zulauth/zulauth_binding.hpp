// The viewer's side of the authentication library: the one-time set-up, the
// authenticator object, and the call protocol beneath them (buffers handed
// across, call statuses, futures polled through a continuation map).
//
// The library's functions are reached through a table: by default the
// shared library "libzulauth.so.1" loaded on first use; tests install a
// scripted table. Every entry first checks, once per table, that the
// library's contract version and interface checksums are the ones this
// binding was built with; a mismatch stops the viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow/zulauth/zulauth_contract.h"
#include "flow/zulauth/zulauth_records.hpp"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace zul::viewer::zulauth {

struct Api {
  uint32_t (*contract_version)();
  uint16_t (*checksum_func_init)();
  uint16_t (*checksum_authenticate)();
  uint16_t (*checksum_connect)();
  uint16_t (*checksum_https_status)();
  uint16_t (*checksum_constructor)();
  void (*func_init)(ZulauthFfiBuffer, ZulauthFfiBuffer, ZulauthFfiCallStatus *);
  uint64_t (*constructor_new)(ZulauthFfiBuffer);
  uint64_t (*method_connect)(uint64_t);
  uint64_t (*method_authenticate)(uint64_t, ZulauthFfiBuffer, ZulauthFfiBuffer);
  ZulauthFfiBuffer (*method_https_status)(uint64_t, ZulauthFfiCallStatus *);
  uint64_t (*clone_authenticator)(uint64_t, ZulauthFfiCallStatus *);
  void (*free_authenticator)(uint64_t, ZulauthFfiCallStatus *);
  ZulauthFfiBuffer (*buffer_from_bytes)(ZulauthFfiBytes, ZulauthFfiCallStatus *);
  void (*buffer_free)(ZulauthFfiBuffer, ZulauthFfiCallStatus *);
  void (*poll_u64)(uint64_t, ZulauthFutureContinuation, uint64_t);
  void (*poll_void)(uint64_t, ZulauthFutureContinuation, uint64_t);
  void (*poll_buffer)(uint64_t, ZulauthFutureContinuation, uint64_t);
  uint64_t (*complete_u64)(uint64_t, ZulauthFfiCallStatus *);
  void (*complete_void)(uint64_t, ZulauthFfiCallStatus *);
  ZulauthFfiBuffer (*complete_buffer)(uint64_t, ZulauthFfiCallStatus *);
  void (*free_u64)(uint64_t);
  void (*free_void)(uint64_t);
  void (*free_buffer)(uint64_t);
};

// Replaces the table (the readiness check runs again on next use).
void install_api(const Api &api);
// The library's table loaded from "libzulauth.so.1"; none when it cannot be
// loaded or lacks a function.
std::optional<Api> load_shared_library(const char *name = "libzulauth.so.1");

// The text the library's empty panic message stands for.
inline constexpr const char *kEmptyPanicText = "The authentication library panicked without a message";

// The process-wide set-up, once at start with the framework's SASL folders.
wuk::Result<wuk::Ok, BindingError> init(const std::optional<std::string> &sasl_plugin_dir,
                                        const std::optional<std::string> &sasl_config_dir);

// What the connect flow and the diagnostics use of an authenticator.
class AuthenticatorProtocol {
 public:
  virtual ~AuthenticatorProtocol() = default;
  // Absent values are not supplied.
  virtual wuk::rt::Task<wuk::Result<std::vector<SessionTarget>, BindingError>> authenticate(
      std::optional<std::string> username, std::optional<std::string> password) = 0;
  virtual wuk::rt::Task<wuk::Result<wuk::Ok, BindingError>> connect() = 0;
  virtual HttpStatus https_status() = 0;
};

class Authenticator final : public AuthenticatorProtocol, public std::enable_shared_from_this<Authenticator> {
 public:
  Authenticator() = default;
  explicit Authenticator(std::uint64_t handle) : handle_(handle) {}
  Authenticator(const Authenticator &) = delete;
  Authenticator &operator=(const Authenticator &) = delete;
  ~Authenticator() override;

  // The library's future gives handle A; the object lives on a clone B of
  // it, and A is dropped.
  static wuk::rt::Task<wuk::Result<std::shared_ptr<Authenticator>, BindingError>> create(AuthenticatorConfig config);

  wuk::rt::Task<wuk::Result<std::vector<SessionTarget>, BindingError>> authenticate(
      std::optional<std::string> username, std::optional<std::string> password) override;
  wuk::rt::Task<wuk::Result<wuk::Ok, BindingError>> connect() override;
  HttpStatus https_status() override;

  std::uint64_t handle() const { return handle_; }
  // A further reference to the same library object, consumed by the call
  // it is passed to.
  std::uint64_t clone_handle() const;

 private:
  std::uint64_t handle_ = 0;
};

// For tests: the library's continuation callback, and the handle the next
// stored continuation gets (1, 3, 5, ...).
void future_continuation_callback(std::uint64_t callback_data, std::int8_t poll_result);
std::uint64_t next_continuation_handle();

}  // namespace zul::viewer::zulauth
