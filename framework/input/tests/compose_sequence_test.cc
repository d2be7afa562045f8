// Compose sequences over the common (en_US.UTF-8) compose table: what each
// key press of a sequence is (held back, the composed character, cancelled,
// or an ordinary key), and that only the Compose key starts one: a dead key
// alone is left to the keyboard translation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "keys/compose_sequence.hpp"

namespace zul::input::keys {
namespace {

using Step = ComposeSequence::Step;

// The text defaults to empty, so a row that leaves it out also checks that a Held, Pass or
// Cancelled step returns no text.
struct Press {
  std::uint32_t keysym;
  Step step;
  std::string text = {};
};

struct Case {
  const char *label;
  std::vector<Press> presses;
};

// The presses after a sequence ends show what state it left. After Compose and q the sequence is
// cancelled, so the second q is an ordinary Pass. After the composed ü a further u passes too.
const Case kCases[] = {
    {"Compose ' e", {{XKB_KEY_Multi_key, Step::Held}, {XKB_KEY_apostrophe, Step::Held}, {XKB_KEY_e, Step::Composed, "é"}}},
    {"Shift inside the sequence passes",
     {{XKB_KEY_Multi_key, Step::Held},
      {XKB_KEY_apostrophe, Step::Held},
      {XKB_KEY_Shift_L, Step::Pass},
      {XKB_KEY_E, Step::Composed, "É"}}},
    {"Compose Escape, then a key", {{XKB_KEY_Multi_key, Step::Held}, {XKB_KEY_Escape, Step::Cancelled}, {XKB_KEY_a, Step::Pass}}},
    {"Compose q: no such sequence", {{XKB_KEY_Multi_key, Step::Held}, {XKB_KEY_q, Step::Cancelled}, {XKB_KEY_q, Step::Pass}}},
    {"ordinary keys", {{XKB_KEY_apostrophe, Step::Pass}, {XKB_KEY_e, Step::Pass}}},
    {"a dead key alone", {{XKB_KEY_dead_acute, Step::Pass}, {XKB_KEY_e, Step::Pass}}},
    {"two sequences in a row",
     {{XKB_KEY_Multi_key, Step::Held},
      {XKB_KEY_o, Step::Held},
      {XKB_KEY_c, Step::Composed, "©"},
      {XKB_KEY_Multi_key, Step::Held},
      {XKB_KEY_quotedbl, Step::Held},
      {XKB_KEY_u, Step::Composed, "ü"},
      {XKB_KEY_u, Step::Pass}}},
};

TEST(ComposeSequenceTest, PressesOfSequences) {
  for (const Case &c : kCases) {
    // A new object for each row keeps a half-finished sequence from leaking into the next one.
    ComposeSequence compose("en_US.UTF-8");
    ASSERT_TRUE(compose.has_table()) << "no compose table for en_US.UTF-8 (Debian: libx11-data)";
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const auto got = compose.press(c.presses[i].keysym);
      // Compared as ints so that a mismatch prints two numbers, with the row and press index
      // beside them.
      EXPECT_EQ(static_cast<int>(got.step), static_cast<int>(c.presses[i].step)) << c.label << ", press " << i;
      EXPECT_EQ(got.text, c.presses[i].text) << c.label << ", press " << i;
    }
  }
}

TEST(ComposeSequenceTest, ResetForgetsTheSequence) {
  ComposeSequence compose("en_US.UTF-8");
  EXPECT_EQ(compose.press(XKB_KEY_Multi_key).step, Step::Held);
  EXPECT_TRUE(compose.active());
  compose.reset();
  EXPECT_FALSE(compose.active());
  // After Multi_key this apostrophe would be Held and the e below would compose é, as in the first
  // row of the table. Two Pass results show that reset dropped the prefix itself and did not
  // merely clear the active flag.
  EXPECT_EQ(compose.press(XKB_KEY_apostrophe).step, Step::Pass);
  EXPECT_EQ(compose.press(XKB_KEY_e).step, Step::Pass);
}

}  // namespace
}  // namespace zul::input::keys
