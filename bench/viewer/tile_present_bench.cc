// Tile arrival to presented frame: `zulviewer` as users run it (a private
// XDG home with the demo server's certificate pinned, `--standalone
// --metrics jsonlogfile URL`) beside the bare display program
// (`zul-demo-view`, one window per head over the same render system) on the
// same stream: one `zul-demo-server --pattern jpeg` (a moving 1280 x 720
// JPEG head, 10 frames a second) serves both in turn. Runs alternate between
// the two programs, kRounds each, kSeconds per run, under a private Xvfb
// (llvmpipe) unless DISPLAY is set.
//
// Both programs report the display's "frame_latency" histogram (a frame's
// time from its first tile's arrival to the swap that shows it) once a
// second in their metrics report; the first kWarmReports reports of a run
// (connection, first GL draw) are left out.
//
// Counters: viewer_/bare_ mean_ms and frames, and ratio (viewer over bare;
// goal at most 1.1).
#include <benchmark/benchmark.h>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 4, kSeconds = 6, kWarmReports = 2;

struct TilePresentTotals {
  double sum_us = 0;
  std::uint64_t count = 0;
};

std::string tile_present_read(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The frame_latency samples of one metrics report file after the first
// `skip` reports that hold any.
TilePresentTotals tile_present_parse(const std::string &text, int skip) {
  static const std::regex record(
      R"re("MetricName":"frame_latency"[^{]*"StatisticValues":\{"SampleCount":(\d+),"Sum":([0-9.eE+-]+))re");
  TilePresentTotals out;
  int seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
    const std::uint64_t n = std::stoull((*it)[1].str());
    if (n == 0) continue;
    if (seen++ < skip) continue;
    out.count += n;
    out.sum_us += std::stod((*it)[2].str());
  }
  return out;
}

void tile_present_write(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(path) << text;
}

// A temporary folder removed with the object.
struct TilePresentDir {
  fs::path path;
  TilePresentDir() {
    gchar *p = g_dir_make_tmp("zul-tile-present-XXXXXX", nullptr);
    path = p != nullptr ? p : "";
    g_free(p);
  }
  ~TilePresentDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

GSubprocess *tile_present_spawn(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env,
                                const fs::path &output) {
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
  for (const auto &[k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
  std::vector<const char *> args;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError *error = nullptr;
  GSubprocess *p = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  if (error) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
  }
  g_object_unref(launcher);
  return p;
}

void tile_present_stop(GSubprocess *p) {
  if (p == nullptr) return;
  g_subprocess_send_signal(p, SIGTERM);
  g_subprocess_wait(p, nullptr, nullptr);
  g_object_unref(p);
}

const std::vector<std::pair<std::string, std::string>> kTilePresentGtkEnv = {
    {"GDK_BACKEND", "x11"}, {"GTK_A11Y", "none"}, {"NO_AT_BRIDGE", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    {"LIBGL_ALWAYS_SOFTWARE", "1"}};

// zulviewer in a fresh private home: the certificate pinned in its known
// hosts, a metrics report each second; run for kSeconds, then SIGTERM.
TilePresentTotals tile_present_viewer(int port, const std::string &fingerprint) {
  TilePresentDir home;
  std::vector<std::pair<std::string, std::string>> env = kTilePresentGtkEnv;
  env.emplace_back("HOME", home.path.string());
  for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const fs::path dir = home.path / var;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    env.emplace_back(var, dir.string());
  }
  // The pin dated now: one older than the certificate does not hold.
  GDateTime *now = g_date_time_new_now_utc();
  gchar *date = g_date_time_format(now, "%Y-%m-%dT%H:%M:%SZ");
  tile_present_write(home.path / "XDG_DATA_HOME" / "com.belvar.zul" / "known_hosts.json",
                     std::string("{\"127.0.0.1\": {\"date\": \"") + date + "\", \"fingerprint\": \"" + fingerprint +
                         "\"}}\n");
  g_free(date);
  g_date_time_unref(now);
  tile_present_write(home.path / "XDG_CONFIG_HOME" / "com.belvar.zul" / "defaults.ini",
                     "[defaults]\nmetricsJsonReportInterval=i:1\nmetricsJsonMaxReports=i:1000000\n");
  const std::string url =
      "zul://127.0.0.1:" + std::to_string(port) + "?authToken=demo-token&transport=websocket#demo";
  GSubprocess *p = tile_present_spawn({ZULVIEWER_PATH, "--standalone", "--metrics", "jsonlogfile", url}, env,
                                      home.path / "viewer.out");
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  tile_present_stop(p);
  return tile_present_parse(
      tile_present_read(home.path / "XDG_STATE_HOME" / "com.belvar.zul" / "logs" / "viewer-metrics.json"), kWarmReports);
}

// The bare display program for the same time.
TilePresentTotals tile_present_bare(int port, const std::string &fingerprint) {
  TilePresentDir dir;
  GSubprocess *p = tile_present_spawn({ZUL_DEMO_VIEW_PATH, "wss://127.0.0.1:" + std::to_string(port) + "/ws",
                                       "--fingerprint", fingerprint, "--seconds", std::to_string(kSeconds),
                                       "--metrics-folder", dir.path.string()},
                                      kTilePresentGtkEnv, dir.path / "view.out");
  if (p != nullptr) {
    g_subprocess_wait(p, nullptr, nullptr);
    g_object_unref(p);
  }
  return tile_present_parse(tile_present_read(dir.path / "viewer-metrics.json"), kWarmReports);
}

void BM_TileToPresentViewerBesideBareDisplay(benchmark::State &state) {
  zul::testing::TestDisplay display;
  if (!display.ok()) {
    state.SkipWithError(display.reason().c_str());
    return;
  }
  TilePresentDir scratch;
  const fs::path server_out = scratch.path / "server.out";
  GSubprocess *server = tile_present_spawn({ZUL_DEMO_SERVER_PATH, "--pattern", "jpeg"}, {}, server_out);
  static const std::regex listening(R"(listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64}))");
  std::smatch found;
  std::string text;
  for (int i = 0; i < 200 && !std::regex_search(text, found, listening); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = tile_present_read(server_out);
  }
  if (found.empty()) {
    tile_present_stop(server);
    state.SkipWithError(("the demo server did not start: " + text).c_str());
    return;
  }
  const int port = std::stoi(found[1].str());
  const std::string fingerprint = found[2].str();
  TilePresentTotals viewer, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Which program goes first alternates too.
      for (int k = 0; k < 2; ++k) {
        const bool viewer_turn = (round + k) % 2 == 0;
        const TilePresentTotals t = viewer_turn ? tile_present_viewer(port, fingerprint) : tile_present_bare(port, fingerprint);
        TilePresentTotals &into = viewer_turn ? viewer : bare;
        into.sum_us += t.sum_us;
        into.count += t.count;
      }
    }
  }
  tile_present_stop(server);
  if (viewer.count == 0 || bare.count == 0) {
    state.SkipWithError("a program presented no frame (no frame_latency in its metrics report)");
    return;
  }
  const double viewer_ms = viewer.sum_us / static_cast<double>(viewer.count) / 1000.0;
  const double bare_ms = bare.sum_us / static_cast<double>(bare.count) / 1000.0;
  state.counters["viewer_mean_ms"] = viewer_ms;
  state.counters["bare_mean_ms"] = bare_ms;
  state.counters["viewer_frames"] = static_cast<double>(viewer.count);
  state.counters["bare_frames"] = static_cast<double>(bare.count);
  state.counters["ratio"] = viewer_ms / bare_ms;
}

}  // namespace

BENCHMARK(BM_TileToPresentViewerBesideBareDisplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
