/*
 * Turns the state of a diagnostics controller into one JSON document, names a file after the local
 * time and hands the file's URI to an opener. generate_report drives the other two functions: it
 * prepares the folder, fixes the time, collects the system facts, serialises, writes and opens.
 * Each problem on that path is logged and the next step still runs. The controller is only read,
 * and the server facts come from the client that the authentication step left in its check result.
 */
#include "diagnostics/model/diagnostics_report.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "app/log_manager.hpp"
#include "dashboard/model/dashboard_model.hpp"
#include "platform/private_file.hpp"

namespace zul::viewer {

std::string diagnostics_report_json(const DiagnosticsController &controller, const ui::SystemInfo &system) {
  nlohmann::json doc = nlohmann::json::object();
  doc["system"] = {{"os", system.os},
                   {"architecture", system.architecture},
                   {"chip", system.chip},
                   {"memory", system.memory},
                   {"sdk", system.version}};
  nlohmann::json input = nlohmann::json::object();
  const auto &info = controller.info();
  input["host"] = info ? info->host : std::string("unknown");
  if (info) {
    input["webPort"] = info->web_port;
    input["quicPort"] = info->quic_port;
    // 2 gives "QUIC" and 1 gives "WebSocket"; every other value, 0 included, falls through to
    // "Auto".
    input["transport"] = info->transport_selection == 2   ? "QUIC"
                         : info->transport_selection == 1 ? "WebSocket"
                                                          : "Auto";
    if (info->proxy && info->proxy->type != 0) input["proxy"] = proxy_label(*info->proxy);
    if (info->session) input["session"] = *info->session;
  }
  doc["input"] = input;
  const auto &checks = controller.checks();
  // The size is compared first, so check_of is asked for a step only when the list is complete.
  if (checks.size() == kAllDiagnosticSteps.size() &&
      check_of(checks, DiagnosticStep::Connect).status == DiagnosticStatus::Success) {
    // The pointer form of any_cast yields null instead of throwing when the result is empty or
    // holds another type; "server" is then simply left out.
    if (const auto *auth = std::any_cast<AuthStepResult>(&check_of(checks, DiagnosticStep::Auth).result)) {
      if (auth->client) {
        if (auto server = auth->client->server_info()) {
          auto dict = server_info_dict(*server);
          if (!dict.empty()) {
            nlohmann::json object = nlohmann::json::object();
            for (auto &[key, value] : dict) object[key] = value;
            doc["server"] = object;
          }
        }
      }
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto &check : checks) {
    // Two passed checks and a failed third give three entries; steps that were not reached do not
    // appear.
    if (check.status != DiagnosticStatus::Success && check.status != DiagnosticStatus::Failure) continue;
    nlohmann::json entry = {{"step", std::string(check.id())}, {"status", std::string(status_name(check.status))}};
    if (check.detail) entry["detail"] = *check.detail;
    if (check.time_ms) entry["timeMs"] = *check.time_ms;
    list.push_back(entry);
  }
  doc["checks"] = list;
  // The replace handler swaps invalid UTF-8 for U+FFFD. The default handler would throw, for
  // example on an error text in another encoding, and the whole report would be lost.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string diagnostics_report_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H%M%S", &local);
  return std::string("zul-diagnostics-") + buffer + ".json";
}

std::string generate_report(const DiagnosticsController &controller, const ReportServices &services) {
  const std::string dir = services.log_directory.empty() ? default_log_directory() : services.log_directory;
  if (auto made = make_private_dirs(dir); !made) {
    LogManager::write(2, LogManager::kDefaultDomain,
                      fmt::format("Failed to create diagnostics directory: {}", errno));
  }
  const auto now = services.now ? services.now() : std::chrono::system_clock::now();
  const std::string path = dir + "/" + diagnostics_report_file_name(now);
  const ui::SystemInfo system = services.system_info ? services.system_info() : ui::SystemInfo::collect();
  const std::string text = diagnostics_report_json(controller, system);
  if (auto written = write_private(path, text); !written) {
    LogManager::write(3, LogManager::kDefaultDomain, fmt::format("Failed to write diagnostics report: {}", errno));
  }
  // Escapes the path for use in a URI, so a space becomes %20. It returns null for a relative
  // path, and the plain concatenation then stands in.
  gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const std::string uri_text = uri ? uri : ("file://" + path);
  g_free(uri);
  if (services.open) {
    services.open(uri_text);
  } else {
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri_text.c_str(), nullptr, &error)) {
      LogManager::write(2, LogManager::kDefaultDomain,
                        fmt::format("Failed to open diagnostics report: {}", error ? error->message : "unknown"));
      g_clear_error(&error);
    }
  }
  return path;
}

}  // namespace zul::viewer
