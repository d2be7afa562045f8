/*
 * Feeds argument lists to command_line::parse and compares the outcome, which is either filled-in
 * options or an exit with a status, an output text and an error text. cli_run builds the call and
 * returns that variant untouched; cli_ok builds on it and unwraps the options, turning an
 * unexpected exit into a test failure. Both take the environment value as a parameter, so a case
 * can set it without touching the real environment. The overload that takes argc and argv ends the
 * process itself and is therefore run as a death test.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/command_line.hpp"

namespace zul::viewer {
namespace {

using CliExit = CommandLineOptions::Exit;

// A nullopt env stands for an unset variable and an empty string for one set to nothing. The
// parser treats them differently: the first gives no URL, the second an error when no URL argument
// is given.
std::variant<CommandLineOptions, CliExit> cli_run(std::vector<std::string> args,
                                                  std::optional<std::string> env = std::nullopt) {
  // The parser skips the first element as the program name, as in argv. Without this line the
  // first argument of each case would be skipped instead.
  args.insert(args.begin(), "/usr/bin/zul-viewer");
  return command_line::parse(args, env);
}

// ADD_FAILURE is used because the fatal gtest macros need a function that returns void. The test
// therefore goes on after an exit, with default options, and later expectations in it may fail as
// well.
CommandLineOptions cli_ok(std::vector<std::string> args, std::optional<std::string> env = std::nullopt) {
  auto r = cli_run(std::move(args), std::move(env));
  if (auto *e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "exited " << e->status << ": " << e->err;
    return {};
  }
  return std::get<CommandLineOptions>(r);
}

struct CliFailCase {
  // Status 1 and an empty output text hold for each row, so the loop checks them and the table
  // leaves them out.
  std::vector<std::string> args;
  const char *err;
};

TEST(ViewerCommandLine, ErrorsWithStatusAndExactBytes) {
  // A missing value is reported as ''. Port numbers pass two checks: first the text must be a
  // non-negative integer, which -1, 0x10 and the twenty-digit number fail, then it must lie in 1
  // to 65535. So -0 gets through the first check as zero and fails the second. An unknown long
  // option is named without its value (--nope), a short one with it (-v=1).
  const CliFailCase cases[] = {
      {{"--web-port"}, "Invalid value for --web-port: '' must be a non-negative integer\n"},
      {{"--web-port", "-1"}, "Invalid value for --web-port: '-1' must be a non-negative integer\n"},
      {{"--web-port=0x10"}, "Invalid value for --web-port: '0x10' must be a non-negative integer\n"},
      {{"--web-port", "99999999999999999999"},
       "Invalid value for --web-port: '99999999999999999999' must be a non-negative integer\n"},
      {{"--web-port", "80800"},
       "Invalid value for --web-port: '80800' is not a port: a port is a whole number from 1 to 65535\n"},
      {{"--web-port", "0"},
       "Invalid value for --web-port: '0' is not a port: a port is a whole number from 1 to 65535\n"},
      {{"--web-port", "-0"},
       "Invalid value for --web-port: '-0' is not a port: a port is a whole number from 1 to 65535\n"},
      {{"--quic-port=65536"},
       "Invalid value for --quic-port: '65536' is not a port: a port is a whole number from 1 to 65535\n"},
      {{"--transport", "QUIC"}, "Invalid value for --transport: 'QUIC' (expected auto|websocket|quic)\n"},
      {{"--log-level"}, "Invalid value for --log-level: '' (expected error|warning|info|debug)\n"},
      {{"--smooth-playback-buffer", "2147483648"},
       "Invalid value for --smooth-playback-buffer: '2147483648' (expected adaptive|0-2147483647)\n"},
      {{"--clipboard-sync=x"}, "Invalid value for --clipboard-sync: 'x' (expected on-focus|on-connection)\n"},
      {{"-x"}, "Unknown option: -x (see zulviewer --help for the options)\n"},
      {{"--"}, "Unknown option: -- (see zulviewer --help for the options)\n"},
      {{"-v=1"}, "Unknown option: -v=1 (see zulviewer --help for the options)\n"},
      {{"--nope=1"}, "Unknown option: --nope (see zulviewer --help for the options)\n"},
      {{"--bogus", "--help"}, "Unknown option: --bogus (see zulviewer --help for the options)\n"},
  };
  for (const auto &c : cases) {
    auto r = cli_run(c.args);
    // Fatal, because std::get below would throw if the parser had returned options.
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.args.front();
    const auto &e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 1) << c.args.front();
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.out, "");
  }
}

TEST(ViewerCommandLine, EmptyConnectUrlSaysWhatToSet) {
  // Two spaces count as empty too, so a blank value is not taken for a URL or a path.
  for (const char *value : {"", "  "}) {
    auto r = cli_run({}, std::string(value));
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const auto &e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err,
              "ZUL_CONNECT_URL is set but empty: set it to a connection URI (zul://host:port#session) or the path of "
              "a .zul file, or unset it\n");
  }
  // A URL given on the command line wins over the variable, empty or not.
  EXPECT_EQ(cli_ok({"zul://h:1#s"}, std::string("")).urls, std::vector<std::string>{"zul://h:1#s"});
}

std::string cli_stored_usage() {
  std::ifstream in(ZULVIEWER_TEST_DATA "/usage.txt");
  std::stringstream s;
  // If the file cannot be opened nothing is copied and the result is an empty string, which shows
  // up as a mismatch in the help test.
  s << in.rdbuf();
  return s.str();
}

TEST(ViewerCommandLine, HelpPrintsTheStoredUsageAndStops) {
  // Parsing stops at --help, so the two bad options after it are not reported. In the error table
  // --bogus comes before --help and wins.
  auto r = cli_run({"--help", "--bogus", "--web-port"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  const auto &e = std::get<CliExit>(r);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, cli_stored_usage());
  EXPECT_EQ(std::get<CliExit>(cli_run({"-h"})).out, cli_stored_usage());
  // The 30 characters are the 26 of the usage line, two line breaks and the first two letters of
  // the next section.
  EXPECT_EQ(command_line::usage({}).substr(0, 30), "Usage: zul [OPTIONS] [URI]\n\nAr");
}

TEST(ViewerCommandLine, HelpExitsTheProcess) {
  // Writable arrays, since argv takes char pointers to non-const text. The closing nullptr is not
  // counted in the 2.
  char prog[] = "zul-viewer";
  char help[] = "--help";
  char *argv[] = {prog, help, nullptr};
  EXPECT_EXIT(command_line::parse(2, argv), ::testing::ExitedWithCode(0), "");
  char bad[] = "--what";
  char *argv_bad[] = {prog, bad, nullptr};
  // The last argument is a pattern searched for in the child's stderr, so part of the message is
  // enough. The empty pattern above matches whatever is there.
  EXPECT_EXIT(command_line::parse(2, argv_bad), ::testing::ExitedWithCode(1), "Unknown option: --what");
}

TEST(ViewerCommandLine, Values) {
  EXPECT_EQ(cli_ok({"--web-port=443"}).web_port, 443);
  EXPECT_EQ(cli_ok({"--web-port", "443"}).web_port, 443);
  EXPECT_EQ(cli_ok({"--web-port", "+5"}).web_port, 5);
  // --alias without a value stays unset instead of failing, and it takes the next word even if
  // that looks like an option. Here --fullscreen becomes the alias and the window mode stays None.
  EXPECT_EQ(cli_ok({"--alias"}).alias, std::nullopt);
  const auto alias = cli_ok({"--alias", "--fullscreen"});
  EXPECT_EQ(alias.alias, "--fullscreen");
  EXPECT_EQ(alias.fullscreen_mode, FullscreenMode::None);
  // Log level and clipboard mode ignore case. The transport does not: QUIC in capitals is in the
  // error table.
  EXPECT_EQ(cli_ok({"--log-level", "DEBUG"}).log_level, LogLevel::Debug);
  EXPECT_EQ(cli_ok({"--clipboard-sync", "On-Connection"}).clipboard_sync_mode, ClipboardSyncMode::OnConnection);
  EXPECT_EQ(cli_ok({"--transport", "quic"}).transport, Transport::Quic);
  // adaptive is stored as 0, and 2147483647 is the highest value accepted.
  EXPECT_EQ(cli_ok({"--smooth-playback-buffer", "adaptive"}).smooth_playback_buffer, 0);
  EXPECT_EQ(cli_ok({"--smooth-playback-buffer", "2147483647"}).smooth_playback_buffer, 2147483647);
  // All monitors wins over plain fullscreen in either order.
  EXPECT_EQ(cli_ok({"--use-all-monitors", "--fullscreen"}).fullscreen_mode, FullscreenMode::AllMonitors);
  EXPECT_EQ(cli_ok({"--fullscreen", "--use-all-monitors"}).fullscreen_mode, FullscreenMode::AllMonitors);
  EXPECT_EQ(cli_ok({"--fullscreen"}).fullscreen_mode, FullscreenMode::Fullscreen);
  // --version does not exit as --help does, and a value attached to it is kept as a URL.
  const auto version = cli_ok({"--version=zul://h"});
  EXPECT_TRUE(version.version);
  EXPECT_EQ(version.urls, std::vector<std::string>{"zul://h"});
  EXPECT_EQ(cli_ok({"--disable-qu"}).enable_qu, false);
  EXPECT_EQ(cli_ok({"--enable-datagrams-display"}).enable_datagrams_display, true);
  EXPECT_TRUE(cli_ok({"-s"}).standalone);
  EXPECT_EQ(cli_ok({"--proxy", "-"}).proxy, "-");
  const auto none = cli_ok({});
  EXPECT_FALSE(none.seamless_windows || none.enable_qu || none.alias);
}

// What a start that hands its entries over cannot carry: each option once,
// by its long name, in order; --standalone (which hands nothing over) and
// the entries are not among them, nor an option's value.
TEST(ViewerCommandLine, OptionsGivenNamedOnce) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(cli_ok({"a.zul"}).given, Names{});
  EXPECT_EQ(cli_ok({"-s", "--standalone", "a.zul"}).given, Names{});
  // The second --fullscreen adds nothing, and --auth-token is listed without its =t. The expected
  // list stands in parentheses because the macro would otherwise split it at the comma.
  EXPECT_EQ(cli_ok({"--fullscreen", "--auth-token=t", "a.zul", "--fullscreen"}).given,
            (Names{"--fullscreen", "--auth-token"}));
  EXPECT_EQ(cli_ok({"-s", "--alias", "--fullscreen"}).given, Names{"--alias"});
}

TEST(ViewerCommandLine, ConnectUrlFromEnvironment) {
  // The variable counts only when no URL argument is given; the two are not merged.
  EXPECT_EQ(cli_ok({}, "zul://env").urls, std::vector<std::string>{"zul://env"});
  EXPECT_EQ(cli_ok({"zul://arg"}, "zul://env").urls, std::vector<std::string>{"zul://arg"});
  EXPECT_TRUE(cli_ok({}).urls.empty());
}

}  // namespace
}  // namespace zul::viewer
