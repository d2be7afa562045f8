// The microphone level of known buffers and the security key's PIN prompts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/model/device_prompts.hpp"

namespace zul::viewer::devices {
namespace {

TEST(MicrophoneLevel, PeaksOfTheFirstChannel) {
  // The expected levels fit 1 + log10(peak) / 2, held at 0 from below: 0.1 gives 0.5, 0.01 gives
  // 0, and 0.001 would give -0.5.
  struct Case {
    float peak;
    float level;
  } cases[] = {{1.0f, 1.0f}, {0.1f, 0.5f}, {0.01f, 0.0f}, {0.0f, 0.0f}, {0.001f, 0.0f}};
  for (const auto &c : cases) {
    // Three interleaved stereo frames. The first channel's peak is a negative sample, so the sign
    // must be ignored, and the 0.9 in the second channel must not count.
    std::vector<float> stereo = {0.0f, 0.9f, -c.peak, 0.9f, c.peak / 2, 0.0f};
    EXPECT_NEAR(microphone_level(stereo.data(), 3, 2), c.level, 1e-5) << c.peak;
  }
  std::vector<float> loud_second = {0.0f, 1.0f, 0.0f, -1.0f};
  EXPECT_EQ(microphone_level(loud_second.data(), 2, 2), 0.0f);
  EXPECT_EQ(microphone_level(nullptr, 0, 1), 0.0f);
  EXPECT_EQ(level_from_peak(std::nanf("")), 0.0f);
}

TEST(PinPrompt, AnswersOnlyANonEmptyPin) {
  std::vector<std::optional<std::string>> answers;
  PinPrompt p(true, 3, [&](std::optional<std::string> pin) { answers.push_back(pin); });
  EXPECT_EQ(p.retry_text(), "Incorrect PIN. 3 attempts remaining.");
  EXPECT_FALSE(p.next_enabled());
  // An empty PIN gives no answer but does not use up the prompt either: the same prompt answers
  // below.
  p.next();
  EXPECT_TRUE(answers.empty());
  p.pin() = "1";
  p.next();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "1");
  EXPECT_TRUE(p.pin().empty());  // wiped
  p.cancel();                    // answered once only
  EXPECT_EQ(answers.size(), 1u);
  PinPrompt q(false, 3, {});
  EXPECT_FALSE(q.retry_text());
}

TEST(PinSetupPrompt, LengthsAndMismatch) {
  struct Case {
    std::size_t length;
    bool enabled;
  } cases[] = {{5, false}, {6, true}, {63, true}, {64, false}};
  // Both ends of the accepted range are covered, 6 and 63, with the nearest length outside each.
  for (const auto &c : cases) {
    PinSetupPrompt p({});
    p.pin() = std::string(c.length, '7');
    EXPECT_EQ(p.next_enabled(), c.enabled) << c.length;
  }
  PinSetupPrompt wide({});
  // Counting bytes would let this through, as ten is above the minimum of 6.
  wide.pin() = "ééééé";  // five characters, ten bytes
  EXPECT_FALSE(wide.next_enabled());

  std::vector<std::optional<std::string>> answers;
  PinSetupPrompt p([&](std::optional<std::string> pin) { answers.push_back(pin); });
  p.pin() = "12345";
  p.confirm_pin() = "12345";
  // The two entries match but are too short, so there is neither an answer nor an error text.
  p.next();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(p.error_text(), "");
  p.pin() = "123456";
  p.confirm_pin() = "123457";
  p.next();
  EXPECT_EQ(p.error_text(), "PINs do not match.");
  EXPECT_TRUE(answers.empty());
  // Correcting the confirmation alone is enough, since a mismatch leaves the first entry in place.
  p.confirm_pin() = "123456";
  p.next();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "123456");
  EXPECT_TRUE(p.pin().empty());
  EXPECT_TRUE(p.confirm_pin().empty());
}

// Of two credentials the valid indices are 0 and 1, so index 2 gives no answer, just like no
// selection.
TEST(CredentialChoice, EmptyListAndOutOfRange) {
  EXPECT_FALSE((CredentialChoice{0, 0}).next_enabled());
  EXPECT_FALSE((CredentialChoice{2, 2}).answer());
  EXPECT_FALSE((CredentialChoice{2, std::nullopt}).answer());
  EXPECT_EQ((CredentialChoice{2, 1}).answer(), 1u);
}

}  // namespace
}  // namespace zul::viewer::devices
