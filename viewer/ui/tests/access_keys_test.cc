#include "ui/model/access_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

namespace zul::viewer::ui {
namespace {

// No two controls of a screen share a letter (GTK takes Alt+letter case
// blind, and two controls with one letter cycle the focus between them and
// press neither), and each letter is in its control's label, where the
// label shows it underlined. Every control has its row.
TEST(AccessKeys, EachScreensLettersAreItsOwnAndInTheirLabels) {
  std::map<AccessScreen, std::set<char>> taken;
  std::set<AccessControl> controls;
  for (const AccessKey &key : access_keys()) {
    const std::string label = key.label();
    SCOPED_TRACE(label);
    EXPECT_NE(label.find(key.letter), std::string::npos) << "the letter " << key.letter << " is not in its label";
    const char folded = static_cast<char>(std::tolower(static_cast<unsigned char>(key.letter)));
    EXPECT_TRUE(taken[key.screen].insert(folded).second) << "the letter " << key.letter << " is taken on its screen";
    EXPECT_TRUE(controls.insert(key.control).second) << "a control with two rows";
  }
  for (int c = 0; c <= static_cast<int>(AccessControl::SessionCancel); ++c)
    EXPECT_NO_THROW(access_key(static_cast<AccessControl>(c))) << "control " << c;
}

}  // namespace
}  // namespace zul::viewer::ui
