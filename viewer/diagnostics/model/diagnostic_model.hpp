// The values every part of the connection diagnostics shares: the eleven
// steps in their fixed order (the order a run executes them and the order
// the sheet shows them), the status of a step, the record of one step's
// outcome, what a check returns or fails with, and the one-shot guard the
// probes resume their waiting task through.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuk/runtime/result.h"

namespace zul::viewer {

enum class DiagnosticStep : std::uint8_t {
  Network,
  Internet,
  Dns,
  SystemProxy,
  HostResolution,
  WebPort,
  Tls,
  QuicPort,
  Auth,
  Connect,
  Streaming,
};

inline constexpr std::array<DiagnosticStep, 11> kAllDiagnosticSteps = {
    DiagnosticStep::Network,        DiagnosticStep::Internet, DiagnosticStep::Dns,      DiagnosticStep::SystemProxy,
    DiagnosticStep::HostResolution, DiagnosticStep::WebPort,  DiagnosticStep::Tls,      DiagnosticStep::QuicPort,
    DiagnosticStep::Auth,           DiagnosticStep::Connect,  DiagnosticStep::Streaming};

// "Network", "Internet", ... "ZUL Streaming": the step's identity.
std::string_view raw_value(DiagnosticStep step);
// The raw value looked up as a localisation key.
std::string label(DiagnosticStep step);
// Exactly the eleven raw values, case-sensitive.
std::optional<DiagnosticStep> diagnostic_step_from_raw(std::string_view raw);
constexpr std::size_t position(DiagnosticStep step) { return static_cast<std::size_t>(step); }

enum class DiagnosticStatus : std::uint8_t { Pending, Running, Success, Failure };
std::string_view status_name(DiagnosticStatus status);  // "pending", ... "failure"

struct DiagnosticCheck {
  DiagnosticStep step;
  DiagnosticStatus status = DiagnosticStatus::Pending;
  std::optional<std::string> detail;
  std::optional<std::int64_t> time_ms;
  // What a successful step hands to later steps; never shown.
  std::any result;

  explicit DiagnosticCheck(DiagnosticStep s) : step(s) {}
  std::string_view id() const { return raw_value(step); }
};

// The check of a step in a list holding one check per step in step order.
DiagnosticCheck &check_of(std::vector<DiagnosticCheck> &checks, DiagnosticStep step);
const DiagnosticCheck &check_of(const std::vector<DiagnosticCheck> &checks, DiagnosticStep step);
// Eleven pending checks.
std::vector<DiagnosticCheck> fresh_checks();

struct DiagnosticError {
  std::string message;
  std::string display() const { return message; }
};

// A successful check: nothing, or a result for later steps with the text
// shown beside the step.
struct DiagnosticOutcome {
  // Built from both parts only: as an aggregate whose first member is a
  // std::any it could be built from any one value, a CheckResult included,
  // which makes clang test CheckResult's converting constructor against
  // itself.
  DiagnosticOutcome(std::any result, std::optional<std::string> detail)
      : result(std::move(result)), detail(std::move(detail)) {}
  std::any result;
  std::optional<std::string> detail;
};
using CheckResult = wuk::Result<std::optional<DiagnosticOutcome>, DiagnosticError>;

inline CheckResult outcome(std::any result, std::optional<std::string> detail) {
  return std::optional<DiagnosticOutcome>(DiagnosticOutcome{std::move(result), std::move(detail)});
}
inline CheckResult no_outcome() { return std::optional<DiagnosticOutcome>(); }
inline CheckResult failure(std::string message) { return wuk::err(DiagnosticError{std::move(message)}); }

// Set once, never cleared: the first of several racing answers claims it.
class ResumeGuard {
 public:
  // True for the one caller that claimed the guard.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (resumed_) return false;
    resumed_ = true;
    return true;
  }
  bool resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  mutable std::mutex mutex_;
  bool resumed_ = false;
};

}  // namespace zul::viewer
