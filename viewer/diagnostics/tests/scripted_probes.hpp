// Scripted checks for the diagnostics tests: each step's outcome and how
// long it takes on a manual clock that the test moves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostics_controller.hpp"
#include "tests/fake_flow_client.hpp"
#include "wuk/runtime/sync.h"

namespace zul::viewer::diagnostics_test {

using namespace std::chrono_literals;
using testing_fake::FakeFlowClient;

// Fills in the host alone; the other values keep their defaults.
inline ClientParams ScriptedClientParams(std::string host) {
  ClientParams params;
  params.host = std::move(host);
  return params;
}

// Time stands still until a test moves it, so a sleeping step stays in progress for as long as the
// test wants to look at it.
class ManualClock final : public DiagnosticsClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  wuk::rt::Task<void> sleep(std::chrono::nanoseconds duration) override {
    // A zero or negative duration returns without waiting, so it needs no `advance`.
    if (duration <= 0ns) co_return;
    auto [tx, rx] = wuk::rt::oneshot<int>();
    // The sender is shared because `advance` works on a copy of the list, and both copies must
    // reach the same waiter.
    sleepers_.push_back(Sleeper{now_ + duration, std::make_shared<wuk::rt::OneshotSender<int>>(std::move(tx))});
    (void)co_await rx;
  }
  // Moves to the earliest deadline still waited on; false when none is.
  bool advance_to_next() {
    // Sleepers whose waiting side has gone, as after a dropped run, are removed first. Otherwise
    // time would move to a deadline nobody waits for.
    std::erase_if(sleepers_, [](const Sleeper &s) { return s.tx->is_closed(); });
    if (sleepers_.empty()) return false;
    // With sleepers due in 5 s and 3 s this moves 3 s, wakes the second and leaves the first with
    // 2 s to go.
    auto next = sleepers_.front().deadline;
    for (const auto &s : sleepers_) next = std::min(next, s.deadline);
    advance(next - now_);
    return true;
  }
  // Moves the time, then wakes what is due, a deadline equal to the new time included. A step that
  // sleeps again counts from the new time: after one move of 3 s, a 1 s sleeper that goes on to
  // sleep 2 s is due at second 5, so chained delays need one move each.
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    auto due = sleepers_;
    // The due sleepers leave the list before any is woken, so a woken step may add a new sleep
    // while the loop runs over the copy.
    std::erase_if(sleepers_, [this](const Sleeper &s) { return s.deadline <= now_; });
    for (auto &s : due) {
      if (s.deadline <= now_) (void)s.tx->send(1);
    }
  }

 private:
  struct Sleeper {
    std::chrono::nanoseconds deadline;
    std::shared_ptr<wuk::rt::OneshotSender<int>> tx;
  };
  // Starts at 1000 s, so a reading is not mistaken for an unset zero.
  std::chrono::nanoseconds now_{1'000'000'000'000};
  std::vector<Sleeper> sleepers_;
};

// The two fields are independent: a delay alone still ends in the step's usual success.
struct Script {
  std::optional<CheckResult> result;  // none: the step's usual success
  std::chrono::nanoseconds delay{0};
};

// Each check notes the arguments a test may ask about, then leaves outcome and timing to
// `scripted`. Tests fill `scripts` beforehand and read the notes afterwards.
class ScriptedProbes final : public DiagnosticProbes {
 public:
  explicit ScriptedProbes(ManualClock &clock) : clock_(clock) {}
  std::map<DiagnosticStep, Script> scripts;
  // In the order of the calls. A step is added before its delay, so one still in progress is
  // already listed.
  std::vector<std::string> calls;
  std::optional<TlsStepInput> tls_input;
  std::optional<std::string> web_port_address, quic_fingerprint;
  // The outer optional is empty until the check is called; the inner one is empty when it was
  // called without a type.
  std::optional<std::optional<std::uint32_t>> proxy_type;
  std::vector<std::shared_ptr<FakeFlowClient>> clients;

  std::string dns_name() const override { return "dns.example"; }
  wuk::rt::Task<CheckResult> check_network() override {
    auto awaited_future = scripted(DiagnosticStep::Network, outcome({}, "Ethernet"));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_internet() override {
    auto awaited_future = scripted(DiagnosticStep::Internet, outcome({}, "192.0.2.53"));
    co_return co_await std::move(awaited_future);
  }
  // Only a scripted failure gets through here. A scripted success value is ignored, and the answer
  // is the fixed address.
  wuk::rt::Task<wuk::Result<std::string, DiagnosticError>> resolve(std::string) override {
    auto r_future = scripted(DiagnosticStep::Dns, no_outcome());
    auto r = co_await std::move(r_future);
    if (!r) co_return wuk::err(r.error());
    co_return std::string("192.0.2.80");
  }
  wuk::rt::Task<CheckResult> check_system_proxy(std::optional<std::uint32_t> type) override {
    proxy_type = type;
    auto awaited_future = scripted(DiagnosticStep::SystemProxy, outcome({}, "Skipped"));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_host_resolution(std::string host) override {
    // Differs from the address `resolve` gives, so `web_port_address` shows which of the two a
    // port check received.
    auto awaited_future = scripted(DiagnosticStep::HostResolution, outcome(std::string("198.51.100.4"), host));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_tcp_port(std::string address, std::uint16_t) override {
    web_port_address = address;
    auto awaited_future = scripted(DiagnosticStep::WebPort, no_outcome());
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_tls(TlsStepInput in) override {
    tls_input = in;
    auto awaited_future = scripted(DiagnosticStep::Tls, outcome(TlsStepResult{nullptr, "ab12"}, "AB-12"));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_udp_port(std::string, std::uint16_t, std::uint32_t,
                                            std::string fingerprint) override {
    quic_fingerprint = fingerprint;
    auto awaited_future = scripted(DiagnosticStep::QuicPort, outcome({}, "Skipped"));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_auth(AuthStepInput in) override {
    // The client is recorded before the scripted wait, so `clients` holds it even when the step
    // then fails or is dropped.
    auto client = std::make_shared<FakeFlowClient>(ScriptedClientParams(in.info.host));
    clients.push_back(client);
    auto awaited_future = scripted(DiagnosticStep::Auth, outcome(AuthStepResult{client, {"s1", "t1"}}, "s1"));
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_connect(std::shared_ptr<FlowClient>, zulauth::SessionTarget) override {
    auto awaited_future = scripted(DiagnosticStep::Connect, no_outcome());
    co_return co_await std::move(awaited_future);
  }
  wuk::rt::Task<CheckResult> check_streaming(std::shared_ptr<FlowClient>) override {
    auto awaited_future = scripted(DiagnosticStep::Streaming, no_outcome());
    co_return co_await std::move(awaited_future);
  }

 private:
  wuk::rt::Task<CheckResult> scripted(DiagnosticStep step, CheckResult usual) {
    calls.emplace_back(raw_value(step));
    Script script;
    // Looked up with `find`, which adds no entry for an unscripted step, and copied, so later
    // changes to `scripts` do not affect a step already waiting.
    if (auto it = scripts.find(step); it != scripts.end()) script = it->second;
    if (script.delay > 0ns) {
      auto sleep_future = clock_.sleep(script.delay);
      co_await std::move(sleep_future);
    }
    co_return script.result ? *script.result : usual;
  }
  // Not owned: the clock must outlive the probes.
  ManualClock &clock_;
};

}  // namespace zul::viewer::diagnostics_test
