// What the extension host's tests share: a scripted extension behind a
// manifest in a temporary folder, a stand-in API processor that records
// what it is asked, and waiting on the main context.
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.h"
#include "zul/zul-extensions-api.h"
#include "zul/zul-extensions-extension.h"
#include <zul/testing/main_loop.hpp>

namespace zul::features::extensions::test {

// One scripted extension: its manifest, script and report in `dir`.
struct ScriptedExtension {
  std::string manifest_path;
  std::string script_path;
  std::string report_path;

  ScriptedExtension(const zul::test::TempDir &dir, const std::string &name, const std::string &script,
                    const std::string &ns = "ns.example", const std::string &timeout = "0",
                    const std::string &executable = ZUL_TEST_EXTENSION) {
    manifest_path = dir / (name + ".json");
    script_path = dir / (name + ".script");
    report_path = dir / (name + ".report");
    std::ofstream(script_path) << script;
    std::ofstream(manifest_path) << R"({"name": ")" << name << R"(", "description": "test", "path": ")"
                                 << executable << R"(", "start_on_server": false, "start_on_client": true, )"
                                 << R"("virtual_channel_namespace": )" << (ns.empty() ? "null" : "\"" + ns + "\"")
                                 << R"(, "termination_timeout": )" << timeout << "}";
  }

  // The child reads these when it starts.
  void export_env() const {
    g_setenv("ZUL_TEST_EXTENSION_SCRIPT", script_path.c_str(), TRUE);
    g_setenv("ZUL_TEST_EXTENSION_REPORT", report_path.c_str(), TRUE);
  }

  ZulExtensionManifest *manifest() const {
    GError *error = nullptr;
    ZulExtensionManifest *m = zul_extension_manifest_from_path(manifest_path.c_str(), &error);
    EXPECT_NE(m, nullptr) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return m;
  }

  std::vector<std::string> report() const {
    std::vector<std::string> lines;
    std::ifstream in(report_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool has_line(const std::string &line) const {
    auto r = report();
    return std::find(r.begin(), r.end(), line) != r.end();
  }
  bool has_prefix(const std::string &prefix) const {
    for (const auto &l : report())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool wait_line(const std::string &line, int ms = 10000) const {
    return zul::testing::iterate_until([&] { return has_line(line); }, std::chrono::milliseconds(ms));
  }
  bool wait_prefix(const std::string &prefix, int ms = 10000) const {
    return zul::testing::iterate_until([&] { return has_prefix(prefix); }, std::chrono::milliseconds(ms));
  }
};

inline bool ext_has_log(zul::testing::LogCapture &logs, std::vector<zul::testing::CapturedRecord> &seen,
                        const std::string &target, const std::string &text) {
  for (auto &r : logs.take()) seen.push_back(r);
  return std::any_of(seen.begin(), seen.end(),
                     [&](const auto &r) { return r.target == target && r.message.find(text) != std::string::npos; });
}

}  // namespace zul::features::extensions::test

// A stand-in API processor: setups succeed with a fixed relay (or fail when
// asked to), closes succeed, streaming views come from a list.
G_DECLARE_FINAL_TYPE(ZulTestApiProcessor, zul_test_api_processor, ZUL, TEST_API_PROCESSOR, GObject)
ZulTestApiProcessor *zul_test_api_processor_new(void);
// The full names of the channels asked for, in order.
const std::vector<std::string> &zul_test_api_processor_setups(ZulTestApiProcessor *self);
const std::vector<std::string> &zul_test_api_processor_closes(ZulTestApiProcessor *self);
void zul_test_api_processor_fail_setups(ZulTestApiProcessor *self, bool fail);
// Holds setup completions until released.
void zul_test_api_processor_hold_setups(ZulTestApiProcessor *self, bool hold);
void zul_test_api_processor_release_setups(ZulTestApiProcessor *self);
void zul_test_api_processor_emit(ZulTestApiProcessor *self, const char *signal, guint connection_id,
                                 guint extension_id, const char *ns, const char *name);
