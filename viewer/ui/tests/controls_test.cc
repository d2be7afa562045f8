#include <gtest/gtest.h>

#include "ui/model/controls.hpp"
#include "ui/model/icons.hpp"
#include "ui/model/navigation_history.hpp"
#include "ui/model/one_shot.hpp"

namespace zul::viewer::ui {
namespace {

using namespace std::chrono_literals;

TEST(ShownText, LongRunsWithoutABlankAreShortenedInTheMiddle) {
  const std::string host(3000, 'a');
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"Cannot reach \u201chost\u201d: no route.", "Cannot reach \u201chost\u201d: no route."},
      {std::string(8, 'x'), std::string(8, 'x')},
      {std::string(9, 'x'), "xxx\u2026xxx"},
      {"go " + std::string(9, 'y') + " now", "go yyy\u2026yyy now"},
      {std::string(5, 'x') + " " + std::string(8, 'z'), std::string(5, 'x') + " " + std::string(8, 'z')},
      // Characters, not bytes: the euro sign is three bytes.
      {std::string("\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"), "\u20ac\u20ac\u20ac\u2026\u20ac\u20ac\u20ac"},
  };
  for (const auto &c : cases) EXPECT_EQ(shown_text(c.text, 8), c.shown) << c.text;
  const std::string shown = shown_text("Error resolving \u201c" + host + ".example\u201d: Name or service not known.");
  EXPECT_LT(shown.size(), 200u);
  EXPECT_NE(shown.find("\u2026"), std::string::npos);
  EXPECT_NE(shown.find(".example\u201d: Name or service not known."), std::string::npos);
  EXPECT_EQ(shown_text(host + "\xff"), host + "\xff");  // not UTF-8: as it is
}

TEST(DialogSheet, WidthAndExitCommand) {
  DialogSheetModel sheet;
  sheet.title = "Title";
  EXPECT_EQ(sheet.total_width(), 308);
  sheet.width = 320;
  EXPECT_EQ(sheet.total_width(), 368);
  EXPECT_FALSE(sheet.exit_command());  // without a completion: nothing
  int exits = 0;
  sheet.completion = [&] { ++exits; };
  EXPECT_TRUE(sheet.exit_command());
  EXPECT_TRUE(sheet.exit_command());
  EXPECT_EQ(exits, 2);  // once per Escape
}

TEST(DialogActions, DisabledConfirmIgnoresPressesButCancelStillAnswers) {
  int confirms = 0, cancels = 0;
  DialogActionsModel actions{"Cancel", "Disconnect", true, [&] { ++cancels; }, [&] { ++confirms; }};
  EXPECT_FALSE(actions.press_confirm());
  EXPECT_TRUE(actions.press_cancel());
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(cancels, 1);
  actions.confirm_disabled = false;
  EXPECT_TRUE(actions.press_confirm());
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(actions.confirm_text(), "Disconnect");
}

TEST(OneShot, AnswersOnceAcrossCopies) {
  std::vector<bool> answers;
  OneShot<bool> answer([&](bool value) { answers.push_back(value); });
  auto copy = answer;
  EXPECT_TRUE(copy(true));
  EXPECT_FALSE(answer(false));
  EXPECT_TRUE(answer.answered());
  EXPECT_EQ(answers, std::vector<bool>{true});
  OneShot<> empty;
  EXPECT_FALSE(empty());
}

TEST(SelectionList, SelectionFollowsRowsAndMayNameNoRow) {
  SelectionListModel<std::string> list({"a", "b", "c"}, [](const std::string &s) { return "row " + s; }, "a");
  EXPECT_EQ(list.selected_row(), 0u);
  EXPECT_EQ(list.label(2), "row c");
  list.select_row(1);
  EXPECT_EQ(list.selection(), "b");
  list.select_row(7);  // no such row: unchanged
  EXPECT_EQ(list.selection(), "b");
  list.set_selection("z");
  EXPECT_FALSE(list.selected_row());
  SelectionListModel<int> empty({}, [](const int &i) { return std::to_string(i); }, 4);
  EXPECT_FALSE(empty.selected_row());
  EXPECT_EQ(empty.selection(), 4);
}

TEST(NavigationHistory, BackTwiceThenPushDropsTheForwardEntries) {
  NavigationHistory<std::string> history("A");
  EXPECT_FALSE(history.can_go_back());
  EXPECT_FALSE(history.can_go_forward());
  int changes = 0;
  history.changed = [&] { ++changes; };
  history.push("B");
  history.push("C");
  history.go_back();
  history.push(history.current());  // the owner's echo, swallowed
  history.go_back();
  history.push(history.current());
  EXPECT_EQ(history.current(), "A");
  EXPECT_TRUE(history.can_go_forward());
  history.push("D");
  EXPECT_EQ(history.entries(), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(history.current(), "D");
  EXPECT_FALSE(history.can_go_forward());
  EXPECT_TRUE(history.can_go_back());

  const int before = changes;
  history.push("D");  // already current: no entry, no notification
  EXPECT_EQ(changes, before);
  EXPECT_EQ(history.entries().size(), 2u);
}

TEST(NavigationHistory, FirstPushAfterAMoveIsSwallowedWhateverItsValue) {
  NavigationHistory<int> history(1);
  history.push(2);
  history.go_back();
  history.push(9);  // swallowed
  EXPECT_EQ(history.current(), 1);
  EXPECT_EQ(history.entries(), (std::vector<int>{1, 2}));
  history.push(3);  // handled
  EXPECT_EQ(history.entries(), (std::vector<int>{1, 3}));

  // At the ends nothing moves, and no echo is awaited.
  NavigationHistory<int> single(5);
  single.go_back();
  single.go_forward();
  single.push(6);
  EXPECT_EQ(single.current(), 6);

  history.reset(7);
  EXPECT_EQ(history.entries(), (std::vector<int>{7}));
  EXPECT_FALSE(history.can_go_back());
  EXPECT_FALSE(history.can_go_forward());
  EXPECT_STREQ(kBackButton.symbol, "chevron.left");
  EXPECT_STREQ(kForwardButton.label, "Forward");
}

TEST(CopyableText, CopiesAndResetsASecondAfterTheFirstClick) {
  ManualMainLoop loop;
  RecordingClipboard clipboard;
  CopyableTextModel row("AB-CD-\nEF", clipboard, loop);
  EXPECT_EQ(row.symbol(), "doc.on.doc");
  EXPECT_FALSE(row.highlighted());
  row.activate();
  EXPECT_EQ(clipboard.texts, std::vector<std::string>{"AB-CD-\nEF"});
  EXPECT_TRUE(row.copied());
  EXPECT_EQ(row.symbol(), "doc.on.clipboard");
  loop.advance(500ms);
  row.activate();  // its own reset; the first one still runs
  loop.advance(500ms);
  EXPECT_FALSE(row.copied());
  EXPECT_EQ(clipboard.texts.size(), 2u);

  // Hover keeps the highlight while copied; leaving does not end it.
  row.set_hover(true);
  row.activate();
  row.set_hover(false);
  EXPECT_TRUE(row.highlighted());
  loop.advance(1000ms);
  EXPECT_FALSE(row.highlighted());

  CopyableTextModel empty("", clipboard, loop);
  empty.activate();
  EXPECT_EQ(clipboard.texts.back(), "");
  EXPECT_TRUE(empty.copied());
}

TEST(Badges, CountText) {
  const std::pair<std::int64_t, const char *> cases[] = {{9, "9"}, {10, "9+"}, {250, "9+"}, {0, "0"}, {-3, "-3"}, {1, "1"}};
  for (const auto &[count, text] : cases) EXPECT_EQ(badge_count_text(count), text) << count;
  EXPECT_EQ(BadgeGeometry::kCountOffsetY, -6);
  EXPECT_EQ(BadgeGeometry::kDotSize, 8);
}

TEST(Icons, EverySymbolOfTheScreensHasAnIcon) {
  for (const char *symbol : {"doc.on.doc", "doc.on.clipboard", "chevron.left", "chevron.right", "xmark.diamond.fill",
                             "exclamationmark.circle.fill", "exclamationmark.triangle.fill", "checkmark.circle.fill",
                             // the banners'
                             "xmark.circle", "exclamationmark.circle", "exclamationmark.triangle", "checkmark.circle",
                             "xmark.diamond", "network.slash", "person.badge.plus", "person.badge.minus", "clock",
                             "computermouse",
                             // the file-storage window's items
                             "folder.fill", "doc.fill", "doc.text.fill", "doc.richtext.fill", "tablecells.fill",
                             "rectangle.fill.on.rectangle.fill", "photo.fill", "film.fill", "music.note", "doc.zipper",
                             "terminal.fill", "chevron.left.forwardslash.chevron.right", "opticaldiscstorage.fill",
                             "app.fill"}) {
    EXPECT_TRUE(has_icon(symbol)) << symbol;
    EXPECT_TRUE(icon_name(symbol).ends_with("-symbolic")) << symbol;
  }
  EXPECT_EQ(icon_name("no.such.symbol"), "image-missing");
}

TEST(PasswordField, ReturnSubmitsAndIsAlwaysConsumed) {
  int submits = 0;
  PasswordFieldModel field;
  field.placeholder = "Password";
  EXPECT_TRUE(field.submit());  // no action: consumed, nothing happens
  field.on_submit = [&] { ++submits; };
  EXPECT_TRUE(field.submit());
  EXPECT_EQ(submits, 1);
}

}  // namespace
}  // namespace zul::viewer::ui
