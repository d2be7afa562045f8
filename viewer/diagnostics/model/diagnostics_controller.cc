#include "diagnostics/model/diagnostics_controller.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "app/log_manager.hpp"
#include "platform/temp_dir.hpp"
#include "flow/auth_proxy_config.hpp"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/main_context.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kControllerLogTarget = "ZUL:viewer";

class LiveDiagnosticsClock final : public DiagnosticsClock {
 public:
  std::chrono::nanoseconds now() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  wuk::rt::Task<void> sleep(std::chrono::nanoseconds duration) override {
    // The runtime's timers run on the monotonic clock; the limit is checked
    // against the continuous one, so a sleep that the suspended computer
    // stretched still ends at the right moment of the continuous clock.
    const auto deadline = now() + duration;
    for (;;) {
      const auto left = deadline - now();
      if (left <= std::chrono::nanoseconds::zero()) co_return;
      auto timer = wuk::rt::sleep(left);
      co_await std::move(timer);
    }
  }
};

struct ControllerPlist {
  plist_t node = nullptr;
  ~ControllerPlist() {
    if (node) plist_free(node);
  }
};

}  // namespace

std::shared_ptr<DiagnosticsClock> live_diagnostics_clock() { return std::make_shared<LiveDiagnosticsClock>(); }

// ---- credentials -------------------------------------------------------------

std::string DiagnosticsCredentialStore::service() {
  static const std::string value = bundle_id() + ".diagnostics";
  return value;
}

std::string DiagnosticsCredentialStore::encode(const std::vector<std::string> &texts) {
  ControllerPlist root{plist_new_array()};
  for (const auto &text : texts) plist_array_append_item(root.node, plist_new_string(text.c_str()));
  char *bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.node, &bin, &length);
  if (!bin) return {};
  gchar *b64 = g_base64_encode(reinterpret_cast<const guchar *>(bin), length);
  plist_to_bin_free(bin);
  std::string out = b64;
  g_free(b64);
  return out;
}

void DiagnosticsCredentialStore::store(const std::string &username, const std::string &password) const {
  const std::string data = encode({username, password});
  if (data.empty()) {
    LogManager::write(3, LogManager::kDefaultDomain, "Failed to serialize credentials, skipping persistence");
    return;
  }
  remove();
  if (!store_) {
    LogManager::write(2, LogManager::kDefaultDomain,
                      fmt::format("Failed to store diagnostics credentials: {} (no keyring)", kNotAvailable));
    return;
  }
  auto stored = store_->set(account_, data);
  if (!stored) {
    LogManager::write(2, LogManager::kDefaultDomain,
                      fmt::format("Failed to store diagnostics credentials: {} ({})", kNotAvailable, stored.error()));
  }
}

void DiagnosticsCredentialStore::remove() const {
  if (!store_) return;
  auto removed = store_->remove(account_);
  if (!removed) {
    LogManager::write(2, LogManager::kDefaultDomain,
                      fmt::format("Failed to delete diagnostics credentials: {} ({})", kNotAvailable, removed.error()));
  }
}

wuk::Result<std::pair<std::string, std::string>, DiagnosticError> DiagnosticsCredentialStore::load() const {
  auto unavailable = [](int status) {
    return wuk::err(DiagnosticError{fmt::format("Credentials not available (keychain: {})", status)});
  };
  if (!store_) return unavailable(kNotAvailable);
  auto got = store_->get(account_);
  if (!got) return unavailable(kNotAvailable);
  if (!got.value() || got.value()->empty()) return unavailable(kItemNotFound);
  const DiagnosticError parsing{"Credentials parsing failed"};
  gsize length = 0;
  guchar *raw = g_base64_decode(got.value()->c_str(), &length);
  std::string bytes(reinterpret_cast<const char *>(raw), length);
  g_free(raw);
  ControllerPlist root;
  if (bytes.size() < 8 || bytes.compare(0, 6, "bplist") != 0) return wuk::err(parsing);
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root.node);
  if (!root.node || plist_get_node_type(root.node) != PLIST_ARRAY || plist_array_get_size(root.node) != 2) {
    return wuk::err(parsing);
  }
  std::string texts[2];
  for (uint32_t i = 0; i < 2; ++i) {
    plist_t item = plist_array_get_item(root.node, i);
    if (plist_get_node_type(item) != PLIST_STRING) return wuk::err(parsing);
    char *value = nullptr;
    plist_get_string_val(item, &value);
    if (value) texts[i] = value;
    free(value);
  }
  return std::make_pair(std::move(texts[0]), std::move(texts[1]));
}

// ---- the controller ------------------------------------------------------------

struct DiagnosticsController::RunState {
  std::uint64_t generation = 0;
  wuk::rt::Event cancel;
  // The diagnostics client this run created (disconnected by its clean-up).
  std::shared_ptr<FlowClient> client;
};

std::shared_ptr<DiagnosticsController> DiagnosticsController::create(Services services) {
  return std::shared_ptr<DiagnosticsController>(new DiagnosticsController(std::move(services)));
}

DiagnosticsController::DiagnosticsController(Services services)
    : s_(std::move(services)), id_(random_uuid()), credentials_(s_.secrets, id_) {
  if (!s_.clock) s_.clock = live_diagnostics_clock();
  if (const auto &dir = AppTempDir::path()) connect_cert_path_ = *dir + "/zul_diag_certs_" + id_ + ".json";
}

std::uint64_t DiagnosticsController::observe(std::function<void(std::string_view)> observer) {
  const auto token = next_observer_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void DiagnosticsController::unobserve(std::uint64_t token) {
  std::erase_if(observers_, [token](const auto &entry) { return entry.first == token; });
}

void DiagnosticsController::notify(std::string_view field) {
  auto copy = observers_;
  for (auto &[token, observer] : copy) observer(field);
}

bool DiagnosticsController::finished() const {
  bool done = false;
  for (const auto &check : checks_) {
    if (check.status == DiagnosticStatus::Running) return false;
    if (check.status == DiagnosticStatus::Success || check.status == DiagnosticStatus::Failure) done = true;
  }
  return done;
}

void DiagnosticsController::set(const DiagnosticInfo &info) {
  cleanup();
  ++generation_;
  checks_ = fresh_checks();
  notify("checks");
  info_ = info;
  notify("info");
}

void DiagnosticsController::set_credentials(const std::string &username, const std::string &password) {
  credentials_.store(username, password);
}

void DiagnosticsController::reset(SecretStore &store) { (void)store.remove_all(); }

void DiagnosticsController::run() {
  if (run_ || finished()) return;
  if (!info_) return;
  auto run = std::make_shared<RunState>();
  run->generation = generation_;
  run_ = run;
  notify("runTask");
  wuk::rt::spawn_local(s_.context, run_loop(shared_from_this(), run, *info_));
}

void DiagnosticsController::cleanup() {
  if (run_) {
    run_->cancel.set();
    run_.reset();
    notify("runTask");
  }
  if (!checks_.empty()) {
    if (const auto *auth = std::any_cast<AuthStepResult>(&check_of(checks_, DiagnosticStep::Auth).result)) {
      if (auth->client) auth->client->disconnect();
    }
  }
  credentials_.remove();
  if (connect_cert_path_) AppTempDir::unregister_file(*connect_cert_path_);
}

wuk::rt::Task<void> DiagnosticsController::run_loop(std::shared_ptr<DiagnosticsController> self,
                                                    std::shared_ptr<RunState> run, DiagnosticInfo info) {
  const std::size_t bound = self->checks_.size();
  for (std::size_t at = 0; at < bound && !run->cancel.is_set(); ++at) {
    const DiagnosticStep step = self->checks_[at].step;
    self->checks_[at].status = DiagnosticStatus::Running;
    self->notify("checks");
    const auto started = self->s_.clock->now();
    // The cancellation is polled first: once a new attempt replaced the
    // checks, the old step is never polled again (and so writes nothing).
    auto step_future = self->execute(step, info);
    auto limit = self->s_.clock->sleep(kStepLimit);
    auto raced = wuk::rt::select(run->cancel.wait(), std::move(limit), std::move(step_future));
    auto which = co_await std::move(raced);
    if (run->cancel.is_set() || which.index() == 0) break;
    auto &check = self->checks_[at];
    if (which.index() == 1) {
      LogManager::write(2, LogManager::kDefaultDomain,
                        fmt::format("Diagnostics step timed out after {} seconds",
                                    static_cast<unsigned long long>(kStepLimit.count())));
      check.detail = "Timed out";
      check.status = DiagnosticStatus::Failure;
      self->notify("checks");
      break;
    }
    auto &result = std::get<2>(which);
    if (!result) {
      check.detail = result.error().message;
      check.status = DiagnosticStatus::Failure;
      self->notify("checks");
      break;
    }
    if (auto &out = result.value()) {
      check.result = std::move(out->result);
      check.detail = std::move(out->detail);
      if (const auto *auth = std::any_cast<AuthStepResult>(&check.result)) run->client = auth->client;
    } else {
      check.result.reset();
      check.detail.reset();
    }
    check.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(self->s_.clock->now() - started).count();
    check.status = DiagnosticStatus::Success;
    self->notify("checks");
  }
  if (self->run_ == run && run->generation == self->generation_) {
    self->cleanup();
  } else if (run->client) {
    // Superseded: the new attempt's `set` already removed this run's
    // credentials and file; only this run's own client is ours to end.
    run->client->disconnect();
  }
}

wuk::rt::Task<CheckResult> DiagnosticsController::execute(DiagnosticStep step, const DiagnosticInfo &info_ref) {
  // Inputs are copied before the first suspension: the checks may be
  // replaced while this step waits.
  auto self = shared_from_this();
  const DiagnosticInfo info = info_ref;
  auto &probes = *s_.probes;
  auto earlier = [&](DiagnosticStep s) -> const std::any & { return check_of(self->checks_, s).result; };
  switch (step) {
    case DiagnosticStep::Network: co_return co_await probes.check_network();
    case DiagnosticStep::Internet: co_return co_await probes.check_internet();
    case DiagnosticStep::Dns: {
      const std::string name = probes.dns_name();
      auto address_future = probes.resolve(name);
      auto address = co_await std::move(address_future);
      if (!address) co_return wuk::err(address.error());
      co_return outcome({}, name + "\n" + address.value());
    }
    case DiagnosticStep::SystemProxy: {
      std::optional<std::uint32_t> type;
      if (info.proxy) type = info.proxy->type;
      auto awaited_future = probes.check_system_proxy(type);
      co_return co_await std::move(awaited_future);
    }
    case DiagnosticStep::HostResolution: {
      auto step_future = probes.check_host_resolution(info.host);
      co_return co_await std::move(step_future);
    }
    case DiagnosticStep::WebPort: {
      const auto *address = std::any_cast<std::string>(&earlier(DiagnosticStep::HostResolution));
      auto awaited_future = probes.check_tcp_port(address ? *address : info.host, info.web_port);
      co_return co_await std::move(awaited_future);
    }
    case DiagnosticStep::Tls: {
      TlsStepInput in;
      const auto *address = std::any_cast<std::string>(&earlier(DiagnosticStep::HostResolution));
      in.address = address ? *address : info.host;
      in.configured_host = info.host;
      in.port = info.web_port;
      if (info.proxy) in.proxy = auth_proxy_config(*info.proxy);
      if (s_.certificate_store) in.stored_fingerprint = (*s_.certificate_store)[info.host];
      in.policy = info.policy;
      in.cert_path = connect_cert_path_;
      auto awaited_future = probes.check_tls(std::move(in));
      co_return co_await std::move(awaited_future);
    }
    case DiagnosticStep::QuicPort: {
      const auto *address = std::any_cast<std::string>(&earlier(DiagnosticStep::HostResolution));
      const auto *tls = std::any_cast<TlsStepResult>(&earlier(DiagnosticStep::Tls));
      auto step_future = probes.check_udp_port(address ? *address : info.host, info.quic_port,
                                               info.transport_selection, tls ? tls->fingerprint : std::string());
      co_return co_await std::move(step_future);
    }
    case DiagnosticStep::Auth: {
      const auto *tls = std::any_cast<TlsStepResult>(&earlier(DiagnosticStep::Tls));
      AuthStepInput in{tls ? tls->authenticator : nullptr, credentials_, info, connect_cert_path_};
      auto awaited_future = probes.check_auth(std::move(in));
      co_return co_await std::move(awaited_future);
    }
    case DiagnosticStep::Connect: {
      const auto *auth = std::any_cast<AuthStepResult>(&earlier(DiagnosticStep::Auth));
      if (!auth) co_return failure("No diagnostics client");
      auto awaited_future = probes.check_connect(auth->client, auth->target);
      co_return co_await std::move(awaited_future);
    }
    case DiagnosticStep::Streaming: {
      const auto *auth = std::any_cast<AuthStepResult>(&earlier(DiagnosticStep::Auth));
      if (!auth) co_return failure("No diagnostics client");
      auto awaited_future = probes.check_streaming(auth->client);
      co_return co_await std::move(awaited_future);
    }
  }
  co_return no_outcome();
}

}  // namespace zul::viewer
