#include "diagnostics/model/diagnostic_model.hpp"

#include <stdexcept>

#include "platform/i18n.hpp"
#include "wuk/runtime/panic.h"
#include "zul/core/enum_text.hpp"

namespace zul::viewer {
namespace {

// The steps' identities, also their localisation keys.
constexpr auto kDiagnosticRawValues = zul::enum_texts<DiagnosticStep>({
    {DiagnosticStep::Network, "Network"},
    {DiagnosticStep::Internet, "Internet"},
    {DiagnosticStep::Dns, "DNS"},
    {DiagnosticStep::SystemProxy, "System Proxy"},
    {DiagnosticStep::HostResolution, "Host Resolution"},
    {DiagnosticStep::WebPort, "TCP Port"},
    {DiagnosticStep::Tls, "TLS Certificate"},
    {DiagnosticStep::QuicPort, "UDP Port"},
    {DiagnosticStep::Auth, "ZUL Authentication"},
    {DiagnosticStep::Connect, "ZUL Connection"},
    {DiagnosticStep::Streaming, "ZUL Streaming"},
});
static_assert(kDiagnosticRawValues.covers(DiagnosticStep::Network, DiagnosticStep::Streaming));

// A step outside the enumeration is a caller's fault, as an index past the
// end would be.
const char *diagnostic_raw_text(DiagnosticStep step) {
  const char *raw = kDiagnosticRawValues.c_str(step, nullptr);
  if (raw == nullptr) throw std::out_of_range("diagnostic step");
  return raw;
}

// The report's "status" of a check.
constexpr auto kDiagnosticStatusNames = zul::enum_texts<DiagnosticStatus>({
    {DiagnosticStatus::Pending, "pending"},
    {DiagnosticStatus::Running, "running"},
    {DiagnosticStatus::Success, "success"},
    {DiagnosticStatus::Failure, "failure"},
});
static_assert(kDiagnosticStatusNames.covers(DiagnosticStatus::Pending, DiagnosticStatus::Failure));

}  // namespace

std::string_view raw_value(DiagnosticStep step) { return diagnostic_raw_text(step); }

std::string label(DiagnosticStep step) { return tr(diagnostic_raw_text(step)); }

std::optional<DiagnosticStep> diagnostic_step_from_raw(std::string_view raw) { return kDiagnosticRawValues.parse(raw); }

std::string_view status_name(DiagnosticStatus status) { return kDiagnosticStatusNames.text(status, "pending"); }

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
