/*
 * Exercises the application's temporary folder on the real file system, and the viewer's text
 * helpers against fixed strings. The folder tests point XDG_RUNTIME_DIR at a fresh directory
 * before setup, then check where the folder landed, its mode and what is left after teardown. The
 * crash case and the foreign-owner case run in a forked child, which reports through a pipe or its
 * exit status, so the parent can go on to judge the result. The helper tests need no folder; the
 * date checks pin the time zone first.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "platform/temp_dir.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

// lstat does not follow a final symlink, so a dangling link still counts as existing. Any lstat
// failure, not just a missing path, reads as false.
bool tmp_exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Cleans up first, then restores the default action and raises the signal again, so the process
// still dies by that signal and the parent sees it in the wait status. Without the reset the
// second raise would lead back into this handler.
void tmp_crash_handler(int sig) {
  AppTempDir::crash_teardown();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Each test runs in its own process: AppTempDir is set up once per test.
TEST(ViewerTempDir, RuntimeFolderAndRegistry) {
  zul::test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  AppTempDir::setup();
  ASSERT_TRUE(AppTempDir::path());
  const std::string dir = *AppTempDir::path();
  // rfind with position 0 can match only at the start, so 0 means the path begins with this prefix
  // and npos means it does not.
  EXPECT_EQ(dir.rfind(runtime.path() + "/" + bundle_id() + "/", 0), 0u);
  // The last part of the path is 36 characters long, the length that random_uuid gives below.
  EXPECT_EQ(dir.size(), runtime.path().size() + 1 + bundle_id().size() + 1 + 36);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dir + "/f" + std::to_string(i));
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is registered.
    std::ofstream(files.back()) << i;
    AppTempDir::register_file(files.back());
  }
  EXPECT_EQ(AppTempDir::slot_capacity(), 8u);
  EXPECT_EQ(AppTempDir::slot_count(), 5u);
  AppTempDir::unregister_file(files[0]);
  EXPECT_FALSE(tmp_exists(files[0]));
  // The last entry moved into the freed slot: with f0 gone, slot 0 holds f4 and slot 4 is null, so
  // the entries still fill slots 0 to 3 without a gap.
  EXPECT_STREQ(AppTempDir::slot(0), files[4].c_str());
  EXPECT_EQ(AppTempDir::slot(4), nullptr);
  const std::string stray = dir + "/stray";
  std::ofstream(stray) << "x";
  AppTempDir::unregister_file(stray);  // never registered: deleted, registry unchanged
  EXPECT_FALSE(tmp_exists(stray));
  EXPECT_EQ(AppTempDir::slot_count(), 4u);
  AppTempDir::teardown();
  EXPECT_FALSE(tmp_exists(dir));
  AppTempDir::crash_teardown();  // everything already gone: silent
}

TEST(ViewerTempDir, CrashedChildLeavesNothing) {
  zul::test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The pipe has to exist before the fork so that both processes share it; the child sends the
  // folder's path through it because the parent cannot work out the random part.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. It ends by the re-raised signal; the _exit(0)
  // at its end would show up as a normal exit and fail the WIFSIGNALED check.
  if (child == 0) {
    ::close(pipe_fds[0]);
    AppTempDir::setup();
    // If setup gives no path, nothing is written and the parent's read returns 0, which the check
    // on n reports.
    const std::string dir = AppTempDir::path().value_or("");
    for (int i = 0; i < 6; ++i) {
      const std::string f = dir + "/known_" + std::to_string(i);
      std::ofstream(f) << i;
      AppTempDir::register_file(f);
    }
    (void)!::write(pipe_fds[1], dir.data(), dir.size());
    ::close(pipe_fds[1]);
    ::signal(SIGSEGV, tmp_crash_handler);
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[512];
  // The parent has closed its own write end, so this read ends with 0 instead of blocking if the
  // child dies before writing. One read takes the child's single write, as long as the path fits
  // in 512 bytes.
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_GT(n, 0);
  const std::string dir(buffer, static_cast<std::size_t>(n));
  EXPECT_FALSE(dir.empty());
  EXPECT_FALSE(tmp_exists(dir));
}

TEST(ViewerTempDir, SymlinkedParentIsRefused) {
  zul::test::TempDir runtime;
  zul::test::TempDir elsewhere;
  // The link takes the name under which setup would otherwise make its parent folder.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (runtime / bundle_id()).c_str()), 0);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  AppTempDir::setup();
  ASSERT_TRUE(AppTempDir::path());
  EXPECT_EQ(AppTempDir::path()->rfind(runtime.path(), 0), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(AppTempDir::path()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // rmdir fails on a folder that has entries, so its success is the proof.
  EXPECT_EQ(::rmdir(elsewhere.path().c_str()), 0);  // nothing was made through the link
  AppTempDir::teardown();
}

TEST(ViewerTempDir, ForeignOrOpenParentIsRefused) {
  zul::test::TempDir runtime;
  const std::string parent = runtime / bundle_id();
  ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask; chmod makes sure the folder really is open to everyone.
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  AppTempDir::setup();
  ASSERT_TRUE(AppTempDir::path());
  EXPECT_EQ(AppTempDir::path()->rfind(runtime.path(), 0), std::string::npos);
  AppTempDir::teardown();
  // The open-mode half has already run at this point; the skip concerns just the ownership half.
  if (::getuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  // With the mode back at 0700, the foreign owner is the one reason left to refuse the folder.
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  pid_t child = ::fork();
  if (child == 0) {
    AppTempDir::setup();
    // Setup must still have found a folder elsewhere: having no path at all counts as a failure
    // here, not as a refusal.
    const bool refused = AppTempDir::path() && AppTempDir::path()->rfind(runtime.path(), 0) == std::string::npos;
    AppTempDir::teardown();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ViewerHelpers, Hosts) {
  EXPECT_TRUE(is_ip_address("192.168.0.1"));
  EXPECT_TRUE(is_ip_address("::1"));
  EXPECT_TRUE(is_ip_address("[fe80::1]"));
  EXPECT_FALSE(is_ip_address("host.local"));
  EXPECT_FALSE(is_ip_address("[host]"));
  EXPECT_EQ(short_host("ws1.corp.local"), "ws1");
  EXPECT_EQ(short_host("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(short_host("plain"), "plain");
  EXPECT_EQ(punycode_host("10.0.0.5"), "10.0.0.5");
  // The literal is split because the c after \xBC would otherwise be read as another hex digit of
  // the escape.
  EXPECT_EQ(punycode_host("b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
  // E2 80 8B is the zero-width space U+200B. It goes between characters, not after the last one,
  // and the two-byte character below is kept whole.
  EXPECT_EQ(wrappable("abc"), "a\xE2\x80\x8B" "b\xE2\x80\x8B" "c");
  EXPECT_EQ(wrappable(""), "");
  EXPECT_EQ(wrappable("\xC3\xA9x"), "\xC3\xA9\xE2\x80\x8Bx");
}

TEST(ViewerHelpers, TextsAndStamps) {
  // At most three names are kept and the rest are counted: five lines give three names and an
  // overflow of 2.
  auto five = format_transfer_names("a\nb\nc\nd\ne");
  EXPECT_EQ(five.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(five.overflow, 2u);
  // A trailing newline starts another, empty name, so this counts as two.
  auto two = format_transfer_names("a\n");
  EXPECT_EQ(two.names, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(two.overflow, 0u);
  ProxyConfig proxy;
  proxy.type = 3;
  proxy.host = "h";
  proxy.port = 3128;
  EXPECT_EQ(proxy_label(proxy), "HTTP (h:3128)");
  // Without a host the port is left out as well, although it is still 3128.
  proxy.host = "";
  EXPECT_EQ(proxy_label(proxy), "HTTP");
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1741064767123456));
  EXPECT_EQ(utc_timestamp(when), "2025-03-04T05:06:07.123456Z");
  // The password and the values of the two token parameters are masked; user, host, x and fragment
  // stay. The next check shows that a parameter name has to match as a whole.
  EXPECT_EQ(loggable_url("zul://u:secret@h:1/p?authToken=t1&x=1&gatewayToken=g#s"),
            "zul://u:***@h:1/p?authToken=***&x=1&gatewayToken=***#s");
  EXPECT_EQ(loggable_url("zul://u@h?myauthToken=keep"), "zul://u@h?myauthToken=keep");
  EXPECT_EQ(loggable_url("zul://h#a:b@c"), "zul://h#a:b@c");
  EXPECT_EQ(loggable_url("u:p@h"), "u:***@h");
  // Links mistyped as paths keep their secrets out too.
  EXPECT_EQ(loggable_url("zul//u:secret@h:1?authToken=t"), "zul//u:***@h:1?authToken=***");
  EXPECT_EQ(loggable_url("zul:/u:secret@h"), "zul:/u:***@h");
  EXPECT_EQ(loggable_url("zul//h:1/x"), "zul//h:1/x");
  EXPECT_EQ(format_file_size(0), "Zero bytes");
  EXPECT_EQ(format_file_size(1500), "1.5\xC2\xA0kB");  // GLib keeps number and unit together
  EXPECT_EQ(format_file_size(3000000), "3.0\xC2\xA0MB");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto noon = std::chrono::system_clock::time_point(std::chrono::seconds(1741089600));  // 2025-03-04 12:00
  EXPECT_EQ(format_file_date(noon - std::chrono::hours(2), noon), "Today, 10:00");
  EXPECT_EQ(format_file_date(noon - std::chrono::hours(24), noon), "Yesterday, 12:00");
  EXPECT_EQ(format_file_date(noon - std::chrono::hours(72), noon), "Mar 1, 2025, 12:00");
  // 3725 s is 1 h, 2 min and 5 s: seconds are dropped once there are hours. Zero minutes are left
  // out too, so 3601 gives "1h left", and fractions are cut, not rounded.
  EXPECT_EQ(format_eta(3725), "1h 2m left");
  EXPECT_EQ(format_eta(3600), "1h left");
  EXPECT_EQ(format_eta(59.6), "59s left");
  EXPECT_EQ(format_eta(3601), "1h left");
  EXPECT_EQ(format_eta(61), "1m 1s left");
  EXPECT_EQ(transport_label(1), "QUIC");
  EXPECT_EQ(transport_label(7), "TCP");
  EXPECT_EQ(network_status_label(2), "Offline");
  EXPECT_EQ(network_status_label(9), "Healthy");
  EXPECT_EQ(network_status_description(1), "Your network connection may cause some issues.");
  EXPECT_EQ(network_status_icon(0), "checkmark.circle");
  EXPECT_EQ(virtual_channel_status_label(0), "Waiting");
  const std::string uuid = random_uuid();
  EXPECT_EQ(uuid.size(), 36u);
  // Hex letters have to be upper case; a value made up of digits alone would pass as well.
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zul::viewer
