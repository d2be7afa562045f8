// The report of a finished diagnostics run: one compact JSON object with
// facts about this computer, the connection that was diagnosed, the server
// (when the connect step passed) and every finished check, written 0600 into
// the viewer's log folder as "zul-diagnostics-<local date and time>.json" and
// then opened with the desktop's application for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "diagnostics/model/diagnostics_controller.hpp"
#include "ui/model/about.hpp"

namespace zul::viewer {

struct ReportServices {
  std::string log_directory;  // empty: the viewer's default log folder
  std::function<ui::SystemInfo()> system_info;  // none: collected now
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(const std::string &uri)> open;  // none: the desktop's default application
};

std::string diagnostics_report_json(const DiagnosticsController &controller, const ui::SystemInfo &system);
// "zul-diagnostics-yyyy-MM-dd_HHmmss.json" in local time.
std::string diagnostics_report_file_name(std::chrono::system_clock::time_point when);
// Writes and opens the report; never fails (problems are logged). Returns
// the file's path.
std::string generate_report(const DiagnosticsController &controller, const ReportServices &services = {});

}  // namespace zul::viewer
