// The diagnostics controller against scripted checks on a private main
// context and a manual clock: step order and records, the time limit,
// failures, cancelled runs and what their clean-up may touch, and the
// inputs the step dispatch hands each check.
#include <gtest/gtest.h>

#include <zul/testing/main_loop.hpp>

#include <map>

#include "diagnostics/model/diagnostics_controller.hpp"
#include "scripted_probes.hpp"

namespace zul::viewer {
namespace {

using namespace std::chrono_literals;
using testing_fake::FakeFlowClient;
using diagnostics_test::ManualClock;
using diagnostics_test::ScriptedProbes;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    probes_ = std::make_shared<ScriptedProbes>(*clock_);
    store_ = std::make_unique<CertificateStore>("/nonexistent/known_hosts.json");
    DiagnosticsController::Services s;
    s.context = main_.context();
    s.certificate_store = store_.get();
    s.secrets = &secrets_;
    s.probes = probes_;
    s.clock = clock_;
    controller_ = DiagnosticsController::create(s);
  }

  static DiagnosticInfo Info(std::string host = "desk.example") {
    DiagnosticInfo info;
    info.host = std::move(host);
    info.web_port = 443;
    info.quic_port = 443;
    return info;
  }

  // Runs the context until nothing is left to do at this moment.
  void Settle() {
    for (int i = 0; i < 1000; ++i) {
      if (!g_main_context_iteration(main_.context(), FALSE)) {
        if (!g_main_context_pending(main_.context())) return;
      }
    }
  }
  // Settles, moving the clock from deadline to deadline, until the run ends.
  void RunToEnd() {
    Settle();
    for (int i = 0; i < 100 && controller_->running(); ++i) {
      if (!clock_->advance_to_next()) break;
      Settle();
    }
  }

  std::vector<DiagnosticStatus> Statuses() const {
    std::vector<DiagnosticStatus> out;
    for (const auto &c : controller_->checks()) out.push_back(c.status);
    return out;
  }

  zul::testing::MainLoop main_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ScriptedProbes> probes_;
  std::unique_ptr<CertificateStore> store_;
  MemorySecretStore secrets_;
  std::shared_ptr<DiagnosticsController> controller_;
};

TEST_F(ControllerTest, StartsEmptyAndSetLoadsElevenPendingChecks) {
  EXPECT_TRUE(controller_->checks().empty());
  EXPECT_FALSE(controller_->info());
  EXPECT_FALSE(controller_->finished());
  EXPECT_EQ(controller_->id().size(), 36u);
  EXPECT_EQ(controller_->credentials().account(), controller_->id());
  controller_->run();  // no info: nothing
  EXPECT_FALSE(controller_->running());

  controller_->set(Info());
  ASSERT_EQ(controller_->checks().size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(controller_->checks()[i].step, kAllDiagnosticSteps[i]);
    EXPECT_EQ(controller_->checks()[i].status, DiagnosticStatus::Pending);
  }
  EXPECT_FALSE(controller_->finished());
}

TEST_F(ControllerTest, ElevenSuccessesWithTimesThenRunDoesNothing) {
  for (auto step : kAllDiagnosticSteps) probes_->scripts[step].delay = 5ms;
  probes_->scripts[DiagnosticStep::Connect].delay = 1500ms + 700us;
  controller_->set(Info());
  std::vector<std::string> fields;
  controller_->observe([&](std::string_view f) { fields.emplace_back(f); });
  controller_->run();
  EXPECT_TRUE(controller_->running());
  RunToEnd();
  EXPECT_FALSE(controller_->running());
  for (const auto &check : controller_->checks()) {
    EXPECT_EQ(check.status, DiagnosticStatus::Success) << check.id();
    ASSERT_TRUE(check.time_ms) << check.id();
  }
  EXPECT_EQ(*check_of(controller_->checks(), DiagnosticStep::Network).time_ms, 5);
  EXPECT_EQ(*check_of(controller_->checks(), DiagnosticStep::Connect).time_ms, 1500);  // truncated
  EXPECT_EQ(check_of(controller_->checks(), DiagnosticStep::Dns).detail, "dns.example\n192.0.2.80");
  // A step with no outcome records neither detail nor result.
  const auto &web = check_of(controller_->checks(), DiagnosticStep::WebPort);
  EXPECT_FALSE(web.detail);
  EXPECT_FALSE(web.result.has_value());
  EXPECT_TRUE(controller_->finished());
  EXPECT_EQ(fields.front(), "runTask");
  EXPECT_EQ(fields.back(), "runTask");

  const auto calls = probes_->calls.size();
  controller_->run();
  Settle();
  EXPECT_FALSE(controller_->running());
  EXPECT_EQ(probes_->calls.size(), calls);
  // The run's clean-up ended its client.
  ASSERT_EQ(probes_->clients.size(), 1u);
  EXPECT_EQ(probes_->clients[0]->calls.back(), "disconnect");
}

TEST_F(ControllerTest, AFailedTlsStepLeavesTheFourAfterItPending) {
  probes_->scripts[DiagnosticStep::Tls].result = failure("Certificate requires manual approval");
  controller_->set(Info());
  controller_->run();
  RunToEnd();
  const auto &tls = check_of(controller_->checks(), DiagnosticStep::Tls);
  EXPECT_EQ(tls.status, DiagnosticStatus::Failure);
  EXPECT_EQ(tls.detail, "Certificate requires manual approval");
  EXPECT_FALSE(tls.time_ms);
  EXPECT_FALSE(tls.result.has_value());
  for (auto step : {DiagnosticStep::QuicPort, DiagnosticStep::Auth, DiagnosticStep::Connect,
                    DiagnosticStep::Streaming}) {
    EXPECT_EQ(check_of(controller_->checks(), step).status, DiagnosticStatus::Pending);
  }
  EXPECT_TRUE(controller_->finished());
}

TEST_F(ControllerTest, TheThirtySecondLimit) {
  struct Case {
    std::chrono::nanoseconds delay;
    DiagnosticStatus status;
    std::optional<std::string> detail;
    std::optional<std::int64_t> time_ms;
  };
  for (const Case &c : {Case{31s, DiagnosticStatus::Failure, "Timed out", std::nullopt},
                        Case{29500ms, DiagnosticStatus::Success, "Skipped", 29500},
                        Case{30s + 1ns, DiagnosticStatus::Failure, "Timed out", std::nullopt}}) {
    probes_->scripts[DiagnosticStep::QuicPort].delay = c.delay;
    controller_->set(Info());
    controller_->run();
    RunToEnd();
    const auto &quic = check_of(controller_->checks(), DiagnosticStep::QuicPort);
    EXPECT_EQ(quic.status, c.status) << c.delay.count();
    EXPECT_EQ(quic.detail, c.detail);
    EXPECT_EQ(quic.time_ms, c.time_ms);
    EXPECT_EQ(check_of(controller_->checks(), DiagnosticStep::Auth).status,
              c.status == DiagnosticStatus::Success ? DiagnosticStatus::Success : DiagnosticStatus::Pending);
  }
}

TEST_F(ControllerTest, RunTwiceStartsOneRun) {
  probes_->scripts[DiagnosticStep::Network].delay = 1s;
  controller_->set(Info());
  controller_->run();
  controller_->run();
  RunToEnd();
  EXPECT_EQ(std::count(probes_->calls.begin(), probes_->calls.end(), "Network"), 1);
}

TEST_F(ControllerTest, SetMidRunReplacesTheChecksAndTheOldRunTouchesNothingNew) {
  probes_->scripts[DiagnosticStep::Connect].delay = 10s;
  controller_->set(Info());
  controller_->set_credentials("ann", "pw");
  controller_->run();
  Settle();
  ASSERT_EQ(check_of(controller_->checks(), DiagnosticStep::Connect).status, DiagnosticStatus::Running);
  ASSERT_EQ(probes_->clients.size(), 1u);
  auto first = probes_->clients[0];

  // A new attempt: everything of the first run goes at once.
  controller_->set(Info("other.example"));
  EXPECT_FALSE(controller_->running());
  for (auto s : Statuses()) EXPECT_EQ(s, DiagnosticStatus::Pending);
  EXPECT_EQ(controller_->info()->host, "other.example");
  EXPECT_EQ(first->calls.back(), "disconnect");
  EXPECT_EQ(secrets_.size(), 0u);

  // The new attempt signs in and runs before the old run has wound down.
  controller_->set_credentials("bob", "pw2");
  probes_->scripts[DiagnosticStep::Connect].delay = 20s;
  controller_->run();
  Settle();
  clock_->advance(10s);  // the old step's time passes
  Settle();
  ASSERT_EQ(probes_->clients.size(), 2u);
  auto second = probes_->clients[1];
  EXPECT_EQ(check_of(controller_->checks(), DiagnosticStep::Connect).status, DiagnosticStatus::Running);
  EXPECT_TRUE(controller_->running());
  EXPECT_EQ(secrets_.size(), 1u);  // the new credentials stay
  EXPECT_TRUE(std::find(second->calls.begin(), second->calls.end(), "disconnect") == second->calls.end());
  auto stored = controller_->credentials().load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value().first, "bob");

  RunToEnd();
  EXPECT_TRUE(controller_->finished());
  EXPECT_EQ(second->calls.back(), "disconnect");
  EXPECT_EQ(secrets_.size(), 0u);
}

TEST_F(ControllerTest, TheDispatchFeedsEachStepFromEarlierOnes) {
  store_->add("desk.example", "feedface");
  auto info = Info();
  info.proxy = std::make_shared<ProxyConfig>();
  info.proxy->type = 3;
  info.proxy->host = "proxy.example";
  info.proxy->port = 3128;
  info.policy = CertificatePolicy::AcceptUntrusted;
  controller_->set(info);
  controller_->run();
  RunToEnd();
  ASSERT_TRUE(probes_->proxy_type);
  EXPECT_EQ(*probes_->proxy_type, 3u);
  EXPECT_EQ(probes_->web_port_address, "198.51.100.4");
  ASSERT_TRUE(probes_->tls_input);
  EXPECT_EQ(probes_->tls_input->address, "198.51.100.4");
  EXPECT_EQ(probes_->tls_input->configured_host, "desk.example");
  EXPECT_EQ(probes_->tls_input->stored_fingerprint, "feedface");
  EXPECT_EQ(probes_->tls_input->policy, CertificatePolicy::AcceptUntrusted);
  ASSERT_TRUE(probes_->tls_input->proxy);
  EXPECT_EQ(probes_->tls_input->proxy->type, zulauth::ProxyType::Http);
  EXPECT_EQ(probes_->quic_fingerprint, "ab12");

  // Without a proxy object the system-proxy check gets no type.
  controller_->set(Info());
  controller_->run();
  RunToEnd();
  EXPECT_FALSE(*probes_->proxy_type);
}

TEST_F(ControllerTest, ResetDeletesEveryItemOfTheService) {
  controller_->set_credentials("ann", "pw");
  DiagnosticsCredentialStore other(&secrets_, "OTHER");
  other.store("bob", "pw");
  EXPECT_EQ(secrets_.size(), 2u);
  DiagnosticsController::reset(secrets_);
  EXPECT_EQ(secrets_.size(), 0u);
}

TEST(DiagnosticsCredentials, StoreLoadAndTheFailures) {
  MemorySecretStore secrets;
  DiagnosticsCredentialStore store(&secrets, "A");
  auto missing = store.load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Credentials not available (keychain: -25300)");

  store.store("ann", "first");
  store.store("ann", "second");
  EXPECT_EQ(secrets.size(), 1u);
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), std::make_pair(std::string("ann"), std::string("second")));
  // The secret is a property list, not the password in clear.
  EXPECT_EQ(secrets.get("A").value()->find("second"), std::string::npos);

  for (const std::string &bad : {DiagnosticsCredentialStore::encode({"a", "b", "c"}),
                                 DiagnosticsCredentialStore::encode({"a"}), std::string("bm90IGEgcGxpc3Q="),
                                 std::string("!!!")}) {
    ASSERT_TRUE(secrets.set("A", bad));
    auto parsed = store.load();
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message, "Credentials parsing failed");
  }

  secrets.refuse = true;
  auto refused = store.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Credentials not available (keychain: -25291)");
  DiagnosticsCredentialStore none(nullptr, "A");
  none.store("x", "y");  // only logged
  EXPECT_FALSE(none.load());
}

TEST(DiagnosticModel, StepsStatusesAndLookups) {
  EXPECT_EQ(raw_value(DiagnosticStep::WebPort), "TCP Port");
  EXPECT_EQ(diagnostic_step_from_raw("TCP Port"), DiagnosticStep::WebPort);
  EXPECT_EQ(diagnostic_step_from_raw("ZUL Streaming"), DiagnosticStep::Streaming);
  for (const char *bad : {"tcp port", "TCP", "", "TCP Port ", "zul streaming"}) {
    EXPECT_FALSE(diagnostic_step_from_raw(bad)) << bad;
  }
  EXPECT_EQ(label(DiagnosticStep::QuicPort), "UDP Port");
  for (auto step : kAllDiagnosticSteps) EXPECT_EQ(diagnostic_step_from_raw(raw_value(step)), step);

  DiagnosticCheck check(DiagnosticStep::Dns);
  EXPECT_EQ(check.status, DiagnosticStatus::Pending);
  EXPECT_FALSE(check.detail);
  EXPECT_FALSE(check.time_ms);
  EXPECT_FALSE(check.result.has_value());
  EXPECT_EQ(check.id(), "DNS");

  auto checks = fresh_checks();
  EXPECT_EQ(&check_of(checks, DiagnosticStep::Streaming), &checks.back());
  EXPECT_EQ(&check_of(checks, DiagnosticStep::Network), &checks.front());
  checks.pop_back();
  EXPECT_THROW(check_of(checks, DiagnosticStep::Network), wuk::Panic);

  ResumeGuard guard;
  EXPECT_FALSE(guard.resumed());
  EXPECT_TRUE(guard.claim());
  EXPECT_FALSE(guard.claim());
  EXPECT_TRUE(guard.resumed());
}

}  // namespace
}  // namespace zul::viewer
