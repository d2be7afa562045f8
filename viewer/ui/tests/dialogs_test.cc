#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "ui/model/about.hpp"
#include "ui/model/dialogs.hpp"

namespace zul::viewer::ui {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmDisconnect, EscapeCancelAndDisconnectAnswerOnce) {
  std::vector<bool> answers;
  ConfirmDisconnectModel dialog({"ab", [&](bool v) { answers.push_back(v); }});
  EXPECT_EQ(dialog.sheet().title, "Disconnection Requested");
  EXPECT_EQ(dialog.sheet().total_width(), 308);
  EXPECT_EQ(dialog.question(), "Are you sure you want to disconnect from a\u200Bb?");
  EXPECT_TRUE(dialog.sheet().exit_command());
  dialog.actions().press_cancel();
  dialog.actions().press_confirm();
  EXPECT_EQ(answers, std::vector<bool>{false});

  ConfirmDisconnectModel confirm({"", [&](bool v) { answers.push_back(v); }});
  EXPECT_EQ(confirm.question(), "Are you sure you want to disconnect from ?");
  confirm.actions().press_confirm();  // Return
  EXPECT_EQ(answers.back(), true);
  EXPECT_EQ(confirm.actions().confirm_text(), "Disconnect");
}

TEST(UnsafeDownloadPath, ThreeWaysOnAndNoEscape) {
  std::vector<std::optional<std::string>> answers;
  auto record = [&](std::optional<std::string> v) { answers.push_back(std::move(v)); };
  UnsafeDownloadPathModel notice({"/srv/resolved", record});
  EXPECT_FALSE(notice.sheet().exit_command());
  EXPECT_EQ(notice.select_folder_label(), "Select Folder\u2026");
  notice.folder_chosen(std::nullopt);  // chooser cancelled: still up
  EXPECT_FALSE(notice.answered());
  notice.folder_chosen("/tmp/elsewhere");  // used as chosen
  notice.use_anyway();
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"/tmp/elsewhere"}));

  UnsafeDownloadPathModel anyway({"/srv/resolved", record});
  anyway.use_anyway();
  EXPECT_EQ(answers.back(), "/srv/resolved");
  UnsafeDownloadPathModel downloads({"/srv/resolved", record});
  downloads.use_downloads();
  EXPECT_EQ(answers.back(), std::nullopt);
}

// A process table of our own: 40 -> 30 -> 20 -> 1.
struct ProcFixture : ::testing::Test {
  zul::test::TempDir dir;
  void process(int pid, int parent, const std::string &exe) {
    const auto folder = std::filesystem::path(dir.path()) / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "stat") << pid << " (a (b) c) S " << parent << " 1 1 0\n";
    if (!exe.empty()) std::filesystem::create_symlink(exe, folder / "exe");
  }
};

TEST_F(ProcFixture, TheAncestorBelowInitNamesThePrompt) {
  process(40, 30, "/opt/zul/bin/zulviewer");
  process(30, 20, "/usr/bin/bash");
  process(20, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal");
  EXPECT_EQ(responsible_process_name(40, dir.path()), "Terminal");
  process(50, 1, "/usr/bin/xterm");
  EXPECT_EQ(responsible_process_name(50, dir.path()), "/usr/bin/xterm");  // in no bundle: the path
  process(60, 1, "");  // no executable link: this process's name
  EXPECT_EQ(responsible_process_name(60, dir.path()), g_get_prgname() ? g_get_prgname() : "");
  EXPECT_FALSE(accessibility_process_name().empty());
}

TEST(AccessibilityPrompt, AGrantAnswersByItselfOnce) {
  ManualMainLoop loop;
  SwitchableTrust trust(false);
  RecordingUrlOpener opener;
  int answers = 0;
  AccessibilityPromptModel prompt({[&] { ++answers; }}, trust, opener, loop, "Terminal");
  EXPECT_EQ(prompt.sheet().total_width(), 368);
  EXPECT_FALSE(prompt.sheet().exit_command());  // Escape does nothing
  prompt.appear();
  prompt.open_settings();  // Return: the prompt stays
  EXPECT_EQ(opener.opened.size(), 1u);
  loop.advance(3s);
  EXPECT_EQ(answers, 0);
  trust.set_trusted(true);
  loop.advance(1s);
  EXPECT_EQ(answers, 1);
  loop.advance(5s);
  prompt.skip();
  EXPECT_EQ(answers, 1);
}

TEST(AccessibilityPrompt, SkipThenAGrantDoesNotAnswerTwice) {
  ManualMainLoop loop;
  SwitchableTrust trust(false);
  RecordingUrlOpener opener;
  int answers = 0;
  AccessibilityPromptModel prompt({[&] { ++answers; }}, trust, opener, loop, "x");
  prompt.appear();
  loop.advance(500ms);
  prompt.skip();
  trust.set_trusted(true);
  loop.advance(2s);  // the sheet is still shown until the coordinator clears it
  prompt.disappear();
  loop.advance(2s);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST(About, JsonHasSixStringKeysAndNoWhitespace) {
  SystemInfo info = SystemInfo::collect();
  EXPECT_EQ(info.version.size(), 40u);
  EXPECT_TRUE(info.os.starts_with("Linux"));
  EXPECT_TRUE(info.memory.ends_with(" GB"));
  info.build_number.clear();
  info.chip = "Chip \"quoted\"";
  const auto text = info.json();
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json.size(), 6u);
  for (const char *key : {"version", "sdkRevision", "os", "architecture", "chip", "memory"}) {
    ASSERT_TRUE(json.contains(key)) << key;
    EXPECT_TRUE(json[key].is_string()) << key;
  }
  EXPECT_EQ(json["version"], "");
  EXPECT_EQ(json["chip"], "Chip \"quoted\"");
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);  // compact
}

TEST(About, CopyLabelReturnsASecondAfterTheFirstPress) {
  ManualMainLoop loop;
  RecordingClipboard clipboard;
  RecordingUrlOpener opener;
  AboutModel about(SystemInfo::collect(), clipboard, opener, loop, "/res");
  EXPECT_EQ(about.copy_label(), "Copy");
  about.copy();
  EXPECT_EQ(about.copy_label(), "Copied");
  EXPECT_EQ(about.copy_symbol(), "doc.on.clipboard");
  loop.advance(600ms);
  about.copy();
  loop.advance(400ms);
  EXPECT_EQ(about.copy_label(), "Copy");
  EXPECT_EQ(clipboard.texts.size(), 2u);
  about.open_eula();
  about.open_third_party();
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"file:///res/license/EULA.txt", "file:///res/license/third-party-licenses.txt"}));
  auto rows = about.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "OS");
}

}  // namespace
}  // namespace zul::viewer::ui
