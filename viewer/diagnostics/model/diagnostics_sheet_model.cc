/*
 * Reads the controller's checks and info anew on each call and turns them into texts, symbols and
 * flags for display. The model keeps no copy of them, so a view has to ask again after a change.
 * The two actions go out through callbacks given at construction, and either may be empty.
 */
#include "diagnostics/model/diagnostics_sheet_model.hpp"

#include <fmt/format.h>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer {

CheckRowModel CheckRowModel::from(const DiagnosticCheck &check) {
  CheckRowModel row;
  switch (check.status) {
    case DiagnosticStatus::Pending:
    case DiagnosticStatus::Running:
      row.spinner = true;
      row.accessible_label = tr("In progress");
      break;
    case DiagnosticStatus::Success:
      row.symbol = "checkmark.circle.fill";
      row.accessible_label = tr("Passed");
      break;
    case DiagnosticStatus::Failure:
      row.symbol = "xmark.diamond.fill";
      row.failed = true;
      row.accessible_label = tr("Failed");
      break;
  }
  row.name = label(check.step);
  row.detail = check.detail;
  if (check.time_ms) row.time = fmt::format("{} ms", static_cast<long long>(*check.time_ms));
  return row;
}

DiagnosticsSheetModel::DiagnosticsSheetModel(std::shared_ptr<DiagnosticsController> controller,
                                             std::function<void()> completion, std::function<void()> generate_report)
    : controller_(std::move(controller)),
      completion_(std::move(completion)),
      generate_report_(std::move(generate_report)) {}

std::string DiagnosticsSheetModel::title() { return tr("Connection Diagnostics"); }
std::string DiagnosticsSheetModel::close_label() { return tr("Close"); }
std::string DiagnosticsSheetModel::report_label() { return tr("Generate Report\u2026"); }

std::optional<std::string> DiagnosticsSheetModel::heading() const {
  const auto &info = controller_->info();
  if (!info) return std::nullopt;
  // The translated format is known only at run time, while fmt otherwise checks format strings
  // during compilation; hence fmt::runtime.
  return fmt::format(fmt::runtime(tr("Diagnostics for {}")), wrappable(info->host));
}

std::vector<CheckRowModel> DiagnosticsSheetModel::rows() const {
  std::vector<CheckRowModel> out;
  for (const auto &check : controller_->checks()) {
    // Leaving out pending checks makes the rows appear one by one as the run moves on.
    if (check.status != DiagnosticStatus::Pending) out.push_back(CheckRowModel::from(check));
  }
  return out;
}

void DiagnosticsSheetModel::close() const {
  if (completion_) completion_();
}

bool DiagnosticsSheetModel::generate() const {
  // Tests the state again at the call, so a button left enabled by a stale view cannot report an
  // unfinished run.
  if (report_disabled()) return false;
  if (generate_report_) generate_report_();
  return true;
}

}  // namespace zul::viewer
