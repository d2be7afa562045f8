#include "diagnostics/model/diagnostic_model.hpp"

#include "platform/i18n.hpp"
#include "wuk/runtime/panic.h"

namespace zul::viewer {
namespace {

constexpr std::array<const char *, 11> kDiagnosticRawValues = {
    "Network",  "Internet", "DNS", "System Proxy", "Host Resolution", "TCP Port", "TLS Certificate",
    "UDP Port", "ZUL Authentication", "ZUL Connection", "ZUL Streaming"};

}  // namespace

std::string_view raw_value(DiagnosticStep step) { return kDiagnosticRawValues.at(position(step)); }

std::string label(DiagnosticStep step) { return tr(kDiagnosticRawValues.at(position(step))); }

std::optional<DiagnosticStep> diagnostic_step_from_raw(std::string_view raw) {
  for (auto step : kAllDiagnosticSteps) {
    if (raw_value(step) == raw) return step;
  }
  return std::nullopt;
}

std::string_view status_name(DiagnosticStatus status) {
  switch (status) {
    case DiagnosticStatus::Pending: return "pending";
    case DiagnosticStatus::Running: return "running";
    case DiagnosticStatus::Success: return "success";
    case DiagnosticStatus::Failure: return "failure";
  }
  return "pending";
}

DiagnosticCheck &check_of(std::vector<DiagnosticCheck> &checks, DiagnosticStep step) {
  if (checks.size() != kAllDiagnosticSteps.size() || checks[position(step)].step != step) {
    wuk::panic("diagnostics: checks are not one per step in step order");
  }
  return checks[position(step)];
}

const DiagnosticCheck &check_of(const std::vector<DiagnosticCheck> &checks, DiagnosticStep step) {
  if (checks.size() != kAllDiagnosticSteps.size() || checks[position(step)].step != step) {
    wuk::panic("diagnostics: checks are not one per step in step order");
  }
  return checks[position(step)];
}

std::vector<DiagnosticCheck> fresh_checks() {
  std::vector<DiagnosticCheck> out;
  out.reserve(kAllDiagnosticSteps.size());
  for (auto step : kAllDiagnosticSteps) out.emplace_back(step);
  return out;
}

}  // namespace zul::viewer
