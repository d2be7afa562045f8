// The table's click rules over a manual main loop: double clicks open,
// a click on the only selected row renames 0.7 s later unless another press
// comes first, and a change of the item under rename names its rows.
#include <gtest/gtest.h>

#include "storage/model/table_interaction.hpp"

namespace zul::viewer::storage {
namespace {

struct Row {
  std::string key;
  const std::string &id() const { return key; }
};

struct TableInteractionFixture : ::testing::Test {
  TableInteractionFixture() {
    table.on_double_click = [this](const Row &r) { opened.push_back(r.key); };
    table.on_click_selected = [this](const Row &r) { renamed.push_back(r.key); };
    table.update(rows, std::nullopt);
  }
  void wait(std::chrono::milliseconds by) {
    loop.advance(by);
    loop.run_posted();
  }
  ManualMainLoop loop;
  std::vector<Row> rows{{"a"}, {"b"}, {"c"}};
  TableInteraction<Row> table{loop};
  std::vector<std::string> opened, renamed;
};

TEST_F(TableInteractionFixture, DoubleAndTripleClicksOpenAndCancelTheRename) {
  // On the only selected row: the first press starts a rename, the second
  // opens the row and cancels it; a third opens again.
  table.mouse_down({1, 1, false, true});
  EXPECT_TRUE(table.rename_pending());
  table.mouse_down({1, 2, false, true});
  table.mouse_down({1, 3, false, true});
  wait(std::chrono::seconds(2));
  EXPECT_EQ(opened, (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(renamed.empty());
}

TEST_F(TableInteractionFixture, WhichSingleClicksStartARename) {
  struct Case {
    const char *what;
    TablePress press;
    bool renames;
  } cases[] = {
      {"the only selected row", {0, 1, false, true}, true},
      {"a row not selected alone", {0, 1, false, false}, false},
      {"Command or Shift held", {0, 1, true, true}, false},
      {"below the last row", {std::nullopt, 1, false, true}, false},
      {"a row beyond the items", {3, 1, false, true}, false},
      {"no click count", {0, 0, false, true}, false},
  };
  for (const Case &c : cases) {
    renamed.clear();
    table.mouse_down(c.press);
    wait(std::chrono::milliseconds(699));
    EXPECT_TRUE(renamed.empty()) << c.what << ": not before 0.7 s";
    wait(std::chrono::milliseconds(1));
    EXPECT_EQ(renamed.size(), c.renames ? 1u : 0u) << c.what;
    if (c.renames) { EXPECT_EQ(renamed.front(), "a"); }
    EXPECT_TRUE(opened.empty()) << c.what;
  }
}

TEST_F(TableInteractionFixture, AnyPressCancelsAndTheSelectionIsAskedAgain) {
  // A press elsewhere (no row) within the delay cancels.
  table.mouse_down({2, 1, false, true});
  wait(std::chrono::milliseconds(300));
  table.mouse_down({std::nullopt, 1, false, false});
  wait(std::chrono::seconds(1));
  EXPECT_TRUE(renamed.empty());

  // The rename goes to the row clicked, and only while it is still the one
  // selection when the delay ends.
  bool still = true;
  table.still_only_selected = [&](const Row &r) { return still && r.key == "c"; };
  table.mouse_down({2, 1, false, true});
  wait(std::chrono::seconds(1));
  EXPECT_EQ(renamed, std::vector<std::string>{"c"});
  still = false;
  table.mouse_down({2, 1, false, true});
  wait(std::chrono::seconds(1));
  EXPECT_EQ(renamed, std::vector<std::string>{"c"}) << "the selection moved on meanwhile";
}

TEST_F(TableInteractionFixture, EditingChangesNameTheRowsToRebind) {
  using Rows = std::vector<std::size_t>;
  EXPECT_EQ(table.update(rows, std::string("b")), Rows{1});
  EXPECT_EQ(table.update(rows, std::string("b")), Rows{}) << "the same again";
  EXPECT_EQ(table.update(rows, std::string("c")), (Rows{1, 2}));
  EXPECT_EQ(table.update(rows, std::nullopt), Rows{2});
  EXPECT_EQ(table.update(rows, std::string("zzz")), Rows{}) << "no such item";
  // The rows are taken in the order given, which need not be sorted.
  std::vector<Row> shuffled{{"c"}, {"a"}, {"zzz"}};
  EXPECT_EQ(table.update(shuffled, std::string("a")), (Rows{1, 2}));
  table.mouse_down({0, 2, false, false});
  EXPECT_EQ(opened, std::vector<std::string>{"c"});
}

TEST(TableInteraction, ARenameDueAfterTheTableIsGoneDoesNothing) {
  ManualMainLoop loop;
  std::vector<Row> rows{{"a"}};
  int calls = 0;
  {
    TableInteraction<Row> table(loop);
    table.on_click_selected = [&](const Row &) { ++calls; };
    table.update(rows, std::nullopt);
    table.mouse_down({0, 1, false, true});
  }
  loop.advance(std::chrono::seconds(1));
  loop.run_posted();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zul::viewer::storage
