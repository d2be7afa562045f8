// The handler's shims against the test broker and the test shim program:
// spawn, environment and standard input, the trust check, respawns, the
// end with the last window, Super+H.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <support/log_capture.hpp>
#include <zul/seamless/shim_naming.hpp>

#include "seamless_fixture.hpp"
#include "shim_peers.hpp"

namespace {

namespace zs = zul::seamless;
using ::testing::Contains;
using ::testing::HasSubstr;

// The SHA-256 of a file in hexadecimal, as the trust list wants it. GLib allocates the text, so it
// is copied before being freed.
std::string shim_handler_sha256(const std::string &path) {
  const std::string data = zul::test::read_file(path);
  gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(data.data()), data.size());
  std::string out = sum;
  g_free(sum);
  return out;
}

class ShimHandlerTest : public seamless_test::SeamlessFixture {
 protected:
  void SetUp() override {
    SeamlessFixture::SetUp();
    ::unsetenv("ZUL_LOG_LEVEL");
    saved = zs::shim_settings();
    // The shim program installed under a prefix of its own, listed with its digest.
    prefix = home.path() + "/prefix";
    g_mkdir_with_parents((prefix + "/libexec").c_str(), 0755);
    shim_path = prefix + "/libexec/zul-shim";
    // A copy is used, so a test can alter the program without touching the one that was built.
    zul::test::write_file(shim_path, zul::test::read_file(ZUL_TEST_SHIM));
    ::chmod(shim_path.c_str(), 0755);
    // The list names the resolved path, because the temporary folder may itself be reached through
    // a link. realpath allocates the result here, hence the free below.
    char *real = ::realpath(shim_path.c_str(), nullptr);
    zul::test::write_file(home / "trusted-executables", shim_handler_sha256(shim_path) + "  " + real + "\n");
    std::free(real);
    zs::ShimSettings s;
    s.shim_executable = shim_path;
    s.trust.install_prefix = prefix;
    // The files made above belong to whoever runs the tests, so that user is given as the expected
    // owner.
    s.trust.library_owner = ::getuid();
    s.trust.trusted_list = home / "trusted-executables";
    // Respawn limits are measured on this counter, so tests step through seconds without waiting.
    // The lambda holds the fixture, so these settings must not outlive it.
    s.monotonic_ms = [this] { return monotonic; };
    zs::set_shim_settings(s);
    // The state owns this callback, so it holds the state weakly. A shared pointer would form a
    // cycle and the state would never be freed.
    state->shim_event_handler.set([st = std::weak_ptr<zs::ConnState>(state)](std::string n, std::uint64_t v,
                                                                              std::uint64_t p) {
      if (auto s = st.lock())
        zs::with_handler(s, [n = std::move(n), v, p](zs::MacosPlatformHandler &h) { h.handle_shim_event(n, v, p); });
    });
    // The broker has to listen before the first window, because creating that window starts a shim
    // and the link to the broker.
    broker = std::make_unique<shims_test::TestBroker>(zs::broker_socket_path(), home.path());
    layout_one_head();
  }
  void TearDown() override {
    // The base is torn down while the broker and the test settings are still in place; the
    // settings go back last.
    SeamlessFixture::TearDown();
    broker.reset();
    zs::set_shim_settings(saved);
  }
  zs::WindowData app_window(std::uint64_t id, const std::string &app = "notepad.exe",
                            const std::string &title = "Untitled - Notepad", std::uint32_t z = 0) {
    auto r = record(id, 100 + 10 * static_cast<std::int32_t>(id), 100, 400, 300, z);
    r.process_name = app;
    r.title = title;
    return r;
  }
  // Gives 0 for a key without a shim or whose shim has no process, so callers can compare pids
  // without looking the key up first.
  pid_t shim_pid(const std::string &key) {
    auto it = handler().shims.find(key);
    return it == handler().shims.end() || !it->second.child ? 0 : it->second.child->pid();
  }
  // The test shim writes what it sees to a file named after its pid; that file is how these tests
  // look inside the other process.
  std::string shim_record(pid_t pid) {
    return zul::test::read_file(home / ("zul-test-shim-" + std::to_string(pid) + ".rec"));
  }
  bool wait_record(pid_t pid, const std::string &text) {
    return shims_test::run_default_until([&] { return shim_record(pid).find(text) != std::string::npos; });
  }
  // Kills the key's shim and polls until the handler saw it go.
  void kill_and_poll(const std::string &key) {
    const pid_t pid = shim_pid(key);
    // Needed before the kill: kill with pid 0 would signal the whole process group, the test
    // included.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(shims_test::run_default_until([&] {
      handler().poll_shim_health();
      // True for a new pid after a respawn and also for 0 once the handler has given up, so both
      // endings are covered.
      return shim_pid(key) != pid;
    }));
  }
  // Matches whole messages and leaves the records in place, so several counts can be made on the
  // same log.
  std::size_t count(const std::string &text) {
    std::size_t n = 0;
    for (auto &r : logs.records())
      if (r.message == text) ++n;
    return n;
  }

  zul::testing::LogCapture logs{zul::log::Level::Debug};
  zs::ShimSettings saved;
  std::string prefix, shim_path;
  // Any starting value would do, since the tests rely on the steps added to it.
  std::uint64_t monotonic = 1'000'000;
  std::unique_ptr<shims_test::TestBroker> broker;
};

TEST_F(ShimHandlerTest, AShimStartsWithItsEnvironmentAndLinesAndGetsItsMenu) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  const pid_t pid = shim_pid("notepad.exe");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(handler().broker_connected);
  // The record grows while the shim runs. Waiting for this word makes sure the lines before it are
  // complete.
  ASSERT_TRUE(wait_record(pid, "joined"));
  const std::string token = handler().shim_children.at("notepad.exe");
  // The handler id and the token arrive on standard input. argc 1 shows that nothing is passed as
  // an argument, where a process listing would reveal the token. The display name comes from the
  // end of the title, "Notepad".
  EXPECT_EQ(shim_record(pid).substr(0, shim_record(pid).find("joined")),
            "stdin1 " + handler().handler_id + "\nstdin2 " + token + "\nargc 1\n"
            "env ZUL_APP_NAME=notepad.exe\nenv ZUL_DISPLAY_NAME=ZUL: Notepad\nenv ZUL_WINDOW_ID=1\n"
            "env HOME=" + std::string(std::getenv("HOME")) + "\nenv XDG_RUNTIME_DIR=" + home.path() +
            "\nenv ZUL_LOG_DIR=" + home.path() + "\n");
  // The mirrored window carries the shim's bundle identifier as its class.
  const auto &shim = handler().shims.at("notepad.exe");
  EXPECT_EQ(window_of(1)->window_class, shim.names.bundle_identifier);
  EXPECT_EQ(shim.names.bundle_identifier, "com.belvar.shim.notepad-exe-" + zs::fnv1a64_hex("notepad.exe") + "-c" +
                                              std::to_string(state->id()));
  EXPECT_TRUE(zul::test::exists(shim.bundle_path + "/Contents/Info.plist"));
  // Windows made again after a layout change keep it.
  handler().recreate_windows_after_display_change();
  EXPECT_EQ(window_of(1)->window_class, shim.names.bundle_identifier);
  // A second window only joins the running shim.
  handler().create_or_update_window(app_window(2, "notepad.exe", "b.txt - Notepad", 1), zs::kUpdateFullMask);
  EXPECT_EQ(shim_pid("notepad.exe"), pid);
  // Shims are kept per application key, so the second window is added to the list and no process
  // is started.
  EXPECT_EQ(handler().shims.at("notepad.exe").window_ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(count("Reusing existing shim for app 'notepad.exe', adding window 2"), 1u);
  // shim_ready through the broker: the menu goes to the shim.
  ASSERT_TRUE(zul::test::exists(home / "broker.ready"));
  // The script is in place before calc.exe gets its window, and with it the shim that sends this
  // event. The menu then travels from the handler through the broker into that shim's record.
  zul::test::write_file(home / "zul-test-shim.script", "shim_ready\n");
  handler().create_or_update_window(app_window(3, "calc.exe", "Calculator"), zs::kUpdateFullMask);
  const pid_t calc = shim_pid("calc.exe");
  ASSERT_TRUE(wait_record(calc, "recv set_window_menu active=3 items=3:Calculator:0\n"));
}

TEST_F(ShimHandlerTest, TheLastWindowEndsItsShim) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  handler().create_or_update_window(app_window(2), zs::kUpdateFullMask);
  const pid_t pid = shim_pid("notepad.exe");
  ASSERT_TRUE(wait_record(pid, "joined"));
  const std::string bundle = handler().shims.at("notepad.exe").bundle_path;
  const std::string token = handler().shim_children.at("notepad.exe");
  auto gone = app_window(1);
  // A window is closed by an ordinary update that carries the destroyed state.
  gone.state = zs::kStateDestroyed;
  handler().create_or_update_window(gone, zs::kUpdateFullMask);
  // Window 2 is still listed, so the shim keeps running with the same pid.
  EXPECT_EQ(shim_pid("notepad.exe"), pid);
  gone.window_id = 2;
  handler().create_or_update_window(gone, zs::kUpdateFullMask);
  EXPECT_EQ(handler().shims.count("notepad.exe"), 0u);
  EXPECT_EQ(handler().shim_children.count("notepad.exe"), 0u);
  // The path was noted earlier because the record that held it is gone by now.
  EXPECT_FALSE(zul::test::exists(bundle));
  EXPECT_EQ(count("Terminating shim for 'notepad.exe' (no windows left)"), 1u);
  EXPECT_EQ(count("Sending 'terminate' to shim"), 1u);
  // Signal 0 only asks whether the process exists. A dead child that has not been reaped still
  // counts, so this waits for the reaping too.
  ASSERT_TRUE(shims_test::run_default_until([&] { return ::kill(pid, 0) != 0; }));
  // The broker's log proves that the message was routed to this shim's token and not merely queued
  // by the handler.
  ASSERT_TRUE(shims_test::run_default_until([&] { return broker->log().find("route terminate -> " + token) != std::string::npos; }));
}

TEST_F(ShimHandlerTest, TheBrokerLinkEndsWithItsHandler) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  // A shared copy keeps the client alive past the handler, so its end can be checked after the
  // shutdown.
  auto client = handler().broker_client;
  ASSERT_TRUE(client);
  ASSERT_TRUE(shims_test::run_default_until([&] { return broker->log().find("register " + handler().handler_id) != std::string::npos; }));
  // Path and pid are read now, as the handler that knows them is about to go.
  const std::string bundles = *zs::shims_dir(state->id());
  const pid_t pid = shim_pid("notepad.exe");
  ASSERT_TRUE(wait_record(pid, "joined"));
  // Cleared so that the counts below cover the shutdown alone.
  logs.clear();
  zs::shutdown_handler(state);
  shims_test::drain_default();
  // Every registered shim is told to end, and the log says which.
  EXPECT_EQ(count("Terminating shim for 'notepad.exe' (cleanup)"), 1u);
  EXPECT_EQ(count("Sending 'terminate' to shim"), 1u);
  EXPECT_TRUE(client->finished());
  // The folder of the whole connection goes, not just the bundle of one application.
  EXPECT_FALSE(zul::test::exists(bundles));
  ASSERT_TRUE(shims_test::run_default_until([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ShimHandlerTest, FourCrashesWithinNineSecondsAreGivenUp) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  const std::string bundle = handler().shims.at("notepad.exe").bundle_path;
  // The crashes fall at 0, 3, 6 and 9 s, all inside the 10 s window. The first three are answered
  // with a respawn and the fourth ends the attempts.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    kill_and_poll("notepad.exe");
    EXPECT_EQ(count("Respawning shim 'notepad.exe' (attempt " + std::to_string(attempt) + "/3, 1 windows)"), 1u);
    EXPECT_GT(shim_pid("notepad.exe"), 0);
    monotonic += 3000;  // 0, 3, 6, then 9 s
  }
  kill_and_poll("notepad.exe");
  // Giving up drops the record and deletes the bundle, although window 1 is still open.
  EXPECT_EQ(handler().shims.count("notepad.exe"), 0u);
  EXPECT_EQ(count("Shim 'notepad.exe' crashed too many times within 10s; giving up (no more respawns)"), 1u);
  EXPECT_FALSE(zul::test::exists(bundle));
  EXPECT_THAT(logs.take_messages("ZUL:seamless_macos"),
              Contains(::testing::StartsWith("Shim 'notepad.exe' exited unexpectedly (signal: 9); will respawn")));
  // A new window starts a fresh shim.
  handler().create_or_update_window(app_window(5), zs::kUpdateFullMask);
  // The crash count went with the old record, so the application is not barred for good.
  EXPECT_GT(shim_pid("notepad.exe"), 0);
}

TEST_F(ShimHandlerTest, ACrashAfterTheWindowOpensANewOne) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  kill_and_poll("notepad.exe");  // 0 s: attempt 1
  monotonic += 5000;
  kill_and_poll("notepad.exe");  // 5 s: attempt 2
  monotonic += 7000;
  // Only 7 s have passed since the second crash but 12 s since the first, so the window is
  // measured from the crash that opened it.
  kill_and_poll("notepad.exe");  // 12 s: a new window, attempt 1
  // The first and the third crash both count as attempt 1.
  EXPECT_EQ(count("Respawning shim 'notepad.exe' (attempt 1/3, 1 windows)"), 2u);
  EXPECT_EQ(count("Respawning shim 'notepad.exe' (attempt 2/3, 1 windows)"), 1u);
  EXPECT_EQ(handler().shims.at("notepad.exe").respawn_count, 1u);
}

TEST_F(ShimHandlerTest, ATamperedShimNeverStarts) {
  // One added byte is enough to change the digest, while the list still holds that of the
  // unchanged program.
  zul::test::write_file(shim_path, zul::test::read_file(ZUL_TEST_SHIM) + "x");
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  EXPECT_EQ(handler().shims.count("notepad.exe"), 0u);
  const auto lines = logs.take_messages("ZUL:seamless_macos");
  char *real = ::realpath(shim_path.c_str(), nullptr);
  const std::string why = "'" + std::string(real) + "' does not match its listed SHA-256";
  std::free(real);
  EXPECT_THAT(lines, Contains("Failed to ensure shim for notepad.exe: shim failed signature verification: " + why));
  // Matched in two pieces, because the text between them is not fixed by this test.
  EXPECT_THAT(lines, Contains(::testing::AllOf(::testing::StartsWith("REJECTED shim launch \""),
                                               HasSubstr("— signature verification failed: " + why))));
  // The check comes before the spawn, so the log has no sign of a start.
  EXPECT_EQ(count("Spawning shim for 'notepad.exe'"), 0u);
  // The window is there, without a shim; Super+H still hides it.
  ASSERT_NE(window_of(1), nullptr);
}

TEST_F(ShimHandlerTest, SuperHHidesTheApplicationsWindowsAndMinimisesThem) {
  handler().create_or_update_window(app_window(1), zs::kUpdateFullMask);
  handler().create_or_update_window(app_window(2, "notepad.exe", "b - Notepad", 1), zs::kUpdateFullMask);
  handler().create_or_update_window(app_window(3, "calc.exe", "Calculator"), zs::kUpdateFullMask);
  // The windows must be on screen before hiding them can prove anything, so the clock is moved on
  // and the next line checks it.
  clock->advance(2000);
  ASSERT_TRUE(window_of(1)->visible && window_of(3)->visible);
  take_commands();
  // The key event as the borderless window raises it.
  zs::NativeEvent h;
  h.type = zs::NativeEvent::KeyDown;
  h.key.key_code = zs::kKeyCodeH;
  h.key.modifier_flags = zs::kCommandFlag;
  // The key goes to window 2 alone, yet window 1 is hidden too: the window only tells which
  // application is meant. calc.exe stays visible.
  handler().native(2)->window->send_event(h);
  shims_test::drain_default();
  EXPECT_FALSE(window_of(1)->visible);
  EXPECT_FALSE(window_of(2)->visible);
  EXPECT_TRUE(window_of(3)->visible);
  EXPECT_EQ(take_commands(), (std::vector<seamless_test::SentCommand>{{zs::kWindowMinimize, 1, std::nullopt},
                                                                       {zs::kWindowMinimize, 2, std::nullopt}}));
  // The local record is marked minimised at once, without waiting for the server to confirm the
  // command.
  EXPECT_EQ(handler().window_manager.windows.at(1).state, zs::kStateMinimized);
  EXPECT_EQ(count("hide_app_windows: hiding 2 windows for 'notepad.exe'"), 1u);
}

}  // namespace
