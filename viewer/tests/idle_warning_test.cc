#include <gtest/gtest.h>

#include "flow/idle_warning.hpp"

namespace zul::viewer {
namespace {

TEST(IdleWarning, CountdownText) {
  EXPECT_EQ(idle_countdown_text(125.7), "2:05");
  EXPECT_EQ(idle_countdown_text(59.99), "0:59");
  EXPECT_EQ(idle_countdown_text(600), "10:00");
  EXPECT_EQ(idle_countdown_text(-3), "0:00");
}

TEST(IdleWarning, Decisions) {
  const std::int64_t now = 1'700'000'000'000'000;
  const std::int64_t deadline = now + 125'700'000;
  EXPECT_EQ(idle_warning_action(std::nullopt, now, true).kind, IdleWarningAction::Kind::Withdraw);
  EXPECT_EQ(idle_warning_action(std::nullopt, now, false).kind, IdleWarningAction::Kind::Withdraw);
  // A file transfer or a print job running: the user is not idle.
  EXPECT_EQ(idle_warning_action(deadline, now, true).kind, IdleWarningAction::Kind::ResetTimer);
  auto warn = idle_warning_action(deadline, now, false);
  EXPECT_EQ(warn.kind, IdleWarningAction::Kind::Warn);
  EXPECT_EQ(warn.countdown, "2:05");
  // Just under a whole second more stays in the second below.
  EXPECT_EQ(idle_warning_action(now + 59'999'999, now, false).countdown, "0:59");
  // A deadline already past reads 0:00.
  auto late = idle_warning_action(now - 3'200'000, now, false);
  EXPECT_EQ(late.kind, IdleWarningAction::Kind::Warn);
  EXPECT_EQ(late.countdown, "0:00");
}

}  // namespace
}  // namespace zul::viewer
