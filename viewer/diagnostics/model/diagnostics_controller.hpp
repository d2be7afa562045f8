// The connection diagnostics of one session window. Every connection
// attempt loads its description (`set`), which resets the eleven checks; a
// run (`run`) executes the steps in order on the window's main context, each
// under the same 30-second limit of the injected clock, records each outcome,
// stops at the first failure, and finally releases what it used: the
// diagnostics client, the stored credentials and the temporary certificate
// store file.
//
// A run removes only what its own generation created: a run cancelled by a
// new `set` has had its things removed by that `set`, and its late clean-up
// leaves alone whatever the next attempt or run has set up since.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/model/diagnostic_model.hpp"
#include "flow/flow_client.hpp"
#include "flow/session_coordinator.hpp"
#include "flow/zulauth/zulauth_binding.hpp"
#include "model/certificate.hpp"
#include "platform/secret_store.hpp"
#include "wuk/runtime/task.h"

namespace zul::viewer {

// The continuous clock of the time limit and of the steps' durations: live,
// CLOCK_BOOTTIME (a computer asleep during a step counts the sleep); tests
// move a manual one.
class DiagnosticsClock {
 public:
  virtual ~DiagnosticsClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
  virtual wuk::rt::Task<void> sleep(std::chrono::nanoseconds duration) = 0;
};
std::shared_ptr<DiagnosticsClock> live_diagnostics_clock();

// The user name and password of the window's last sign-in, kept only in the
// secret store (service "<bundle id>.diagnostics", one item per window under
// the controller's id) as a binary property list of the two texts.
class DiagnosticsCredentialStore {
 public:
  // The statuses the authentication step reports.
  static constexpr int kItemNotFound = -25300;
  static constexpr int kNotAvailable = -25291;

  DiagnosticsCredentialStore(SecretStore *store, std::string account)
      : store_(store), account_(std::move(account)) {}
  static std::string service();
  const std::string &account() const { return account_; }

  // Replaces the item; failures are only logged.
  void store(const std::string &username, const std::string &password) const;
  void remove() const;
  // The stored pair, or the step's failure ("Credentials not available
  // (keychain: N)", "Credentials parsing failed").
  wuk::Result<std::pair<std::string, std::string>, DiagnosticError> load() const;
  // Serialised form (base64 of the binary property list), for tests.
  static std::string encode(const std::vector<std::string> &texts);

 private:
  SecretStore *store_;
  std::string account_;
};

// What the TLS step returns to later steps.
struct TlsStepResult {
  std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator;
  std::string fingerprint;  // SHA-256 of the accepted certificate
};

// What the authentication step returns to the connect and streaming steps.
struct AuthStepResult {
  std::shared_ptr<FlowClient> client;
  zulauth::SessionTarget target;
};

struct TlsStepInput {
  std::string address;  // what host resolution returned
  std::string configured_host;
  std::uint16_t port = 0;
  std::optional<zulauth::ProxyConfig> proxy;
  std::optional<std::string> stored_fingerprint;  // for the configured host
  CertificatePolicy policy = CertificatePolicy::AskUser;
  std::optional<std::string> cert_path;
};

struct AuthStepInput {
  std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator;
  DiagnosticsCredentialStore credentials;
  DiagnosticInfo info;
  std::optional<std::string> cert_path;
};

// The checks behind the steps. Every failure is a DiagnosticError; a
// check ends promptly when its task is dropped (the time limit, a cancelled
// run).
class DiagnosticProbes {
 public:
  virtual ~DiagnosticProbes() = default;
  virtual std::string dns_name() const = 0;
  virtual wuk::rt::Task<CheckResult> check_network() = 0;
  virtual wuk::rt::Task<CheckResult> check_internet() = 0;
  virtual wuk::rt::Task<wuk::Result<std::string, DiagnosticError>> resolve(std::string host) = 0;
  virtual wuk::rt::Task<CheckResult> check_system_proxy(std::optional<std::uint32_t> proxy_type) = 0;
  virtual wuk::rt::Task<CheckResult> check_host_resolution(std::string host) = 0;
  virtual wuk::rt::Task<CheckResult> check_tcp_port(std::string address, std::uint16_t port) = 0;
  virtual wuk::rt::Task<CheckResult> check_tls(TlsStepInput input) = 0;
  virtual wuk::rt::Task<CheckResult> check_udp_port(std::string address, std::uint16_t port,
                                                    std::uint32_t transport_selection, std::string fingerprint) = 0;
  virtual wuk::rt::Task<CheckResult> check_auth(AuthStepInput input) = 0;
  virtual wuk::rt::Task<CheckResult> check_connect(std::shared_ptr<FlowClient> client,
                                                   zulauth::SessionTarget target) = 0;
  virtual wuk::rt::Task<CheckResult> check_streaming(std::shared_ptr<FlowClient> client) = 0;
};

class DiagnosticsController final : public Diagnostics, public std::enable_shared_from_this<DiagnosticsController> {
 public:
  static constexpr std::chrono::seconds kStepLimit{30};

  struct Services {
    GMainContext *context = nullptr;  // where runs execute
    const CertificateStore *certificate_store = nullptr;
    SecretStore *secrets = nullptr;  // the diagnostics service's store
    std::shared_ptr<DiagnosticProbes> probes;
    std::shared_ptr<DiagnosticsClock> clock;  // none: the live one
  };
  static std::shared_ptr<DiagnosticsController> create(Services services);

  const std::string &id() const { return id_; }
  const std::optional<std::string> &connect_cert_path() const { return connect_cert_path_; }
  const DiagnosticsCredentialStore &credentials() const { return credentials_; }

  void set(const DiagnosticInfo &info) override;
  void set_credentials(const std::string &username, const std::string &password) override;
  // Starts a run unless one is in progress, the last one finished, or no
  // info is set.
  void run();

  bool running() const { return run_ != nullptr; }
  const std::vector<DiagnosticCheck> &checks() const { return checks_; }
  const std::optional<DiagnosticInfo> &info() const { return info_; }
  // Some check succeeded or failed and none is running.
  bool finished() const;
  std::uint64_t generation() const { return generation_; }

  // Told after every change with the field's name: "checks", "info" or
  // "runTask". Returns a token for `unobserve`.
  std::uint64_t observe(std::function<void(std::string_view)> observer);
  void unobserve(std::uint64_t token);

  // Deletes every item of the diagnostics service (start-up and reset).
  static void reset(SecretStore &store);

 private:
  struct RunState;
  explicit DiagnosticsController(Services services);
  static wuk::rt::Task<void> run_loop(std::shared_ptr<DiagnosticsController> self, std::shared_ptr<RunState> run,
                                      DiagnosticInfo info);
  wuk::rt::Task<CheckResult> execute(DiagnosticStep step, const DiagnosticInfo &info);
  void cleanup();
  void notify(std::string_view field);

  Services s_;
  std::string id_;
  DiagnosticsCredentialStore credentials_;
  std::optional<std::string> connect_cert_path_;
  std::shared_ptr<RunState> run_;
  std::vector<DiagnosticCheck> checks_;
  std::optional<DiagnosticInfo> info_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_observer_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(std::string_view)>>> observers_;
};

}  // namespace zul::viewer
