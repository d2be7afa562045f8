// What the diagnostics sheet and its rows show, decided without a toolkit:
// the heading for the diagnosed host, one row per started check in step
// order (spinner or symbol, colour, accessible label, name, detail, time),
// and the two buttons ("Close" always, "Generate Report…" once the run has
// finished).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostics_controller.hpp"

namespace zul::viewer {

struct CheckRowModel {
  bool spinner = false;           // pending or running
  std::string symbol;             // "checkmark.circle.fill" or "xmark.diamond.fill"
  bool failed = false;            // red texts and symbol; else secondary (green symbol)
  std::string accessible_label;   // "In progress", "Passed", "Failed"
  std::string name;
  std::optional<std::string> detail;  // at most two lines
  std::optional<std::string> time;    // "<n> ms"
  static CheckRowModel from(const DiagnosticCheck &check);
};

class DiagnosticsSheetModel {
 public:
  static constexpr double kWidth = 320;

  DiagnosticsSheetModel(std::shared_ptr<DiagnosticsController> controller, std::function<void()> completion,
                        std::function<void()> generate_report);

  static std::string title();         // "Connection Diagnostics"
  static std::string close_label();   // "Close"
  static std::string report_label();  // "Generate Report…"
  // "Diagnostics for <host>" with the host wrappable anywhere; none without input.
  std::optional<std::string> heading() const;
  std::vector<CheckRowModel> rows() const;
  bool report_disabled() const { return !controller_->finished(); }
  void close() const;
  // Writes and opens the report once the run has finished; false otherwise.
  bool generate() const;
  const std::shared_ptr<DiagnosticsController> &controller() const { return controller_; }

 private:
  std::shared_ptr<DiagnosticsController> controller_;
  std::function<void()> completion_;
  std::function<void()> generate_report_;
};

}  // namespace zul::viewer
