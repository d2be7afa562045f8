#include <gtest/gtest.h>

#include "ui/model/prompts.hpp"

namespace zul::viewer::ui {
namespace {

using namespace std::chrono_literals;

TEST(AuthenticationPrompt, LogInNeedsBothFieldsAndAnswersOnce) {
  Credentials credentials("ann", "");
  std::vector<bool> answers;
  AuthenticationPromptModel prompt({"b\xC3\xBC" "cher.example", &credentials, false, [&](bool v) { answers.push_back(v); }});
  EXPECT_EQ(prompt.host_text(), "xn--bcher-kva.example");
  EXPECT_FALSE(prompt.failure_text());
  EXPECT_FALSE(prompt.login_enabled());
  prompt.submit();  // Return with an empty password: nothing
  EXPECT_FALSE(prompt.log_in());
  EXPECT_TRUE(answers.empty());
  prompt.set_password("secret");
  EXPECT_TRUE(prompt.login_enabled());
  EXPECT_EQ(credentials.password(), "secret");  // edited in place
  prompt.submit();
  prompt.log_in();
  prompt.cancel();
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(AuthenticationPrompt, PastedLineBreaksAndBlanksAroundTheUserAreNotSent) {
  // {user typed or pasted, password, user sent, password sent, Log In on}
  const struct {
    const char *user, *password, *sent_user, *sent_password;
    bool enabled;
  } cases[] = {
      {"demo\n", "pw\n", "demo", "pw", true},
      {" demo \r\n", "pw\r\n", "demo", "pw", true},
      {"\tann smith ", " pass word ", "ann smith", " pass word ", true},  // a password's blanks are its own
      {"ann", "pw\n\n", "ann", "pw", true},
      {" \n", "pw", "", "pw", false},  // nothing but blanks is no user name
      {"ann", "\n", "ann", "", false},
      {"ann", "p\nw", "ann", "p\nw", true},  // only the line break after it
  };
  for (const auto &c : cases) {
    Credentials credentials;
    AuthenticationPromptModel prompt({"10.0.0.1", &credentials, false, [](bool) {}});
    prompt.set_username(c.user);
    prompt.set_password(c.password);
    EXPECT_EQ(credentials.username(), c.sent_user) << c.user;
    EXPECT_EQ(credentials.password(), c.sent_password) << c.password;
    EXPECT_EQ(prompt.login_enabled(), c.enabled) << c.user << " / " << c.password;
  }
}

TEST(AuthenticationPrompt, AfterARejectionTheLabelShowsAndThePasswordTakesFocus) {
  Credentials credentials("ann", "wrong");
  std::vector<bool> answers;
  AuthenticationPromptModel prompt({"10.0.0.1", &credentials, true, [&](bool v) { answers.push_back(v); }});
  EXPECT_EQ(prompt.host_text(), "10.0.0.1");
  EXPECT_EQ(prompt.failure_text(), "Incorrect username or password.");
  EXPECT_TRUE(prompt.focus_password());
  prompt.cancel();  // Escape
  prompt.cancel();
  EXPECT_EQ(answers, std::vector<bool>{false});
  AuthenticationPromptModel v6({"::1", &credentials, false, [](bool) {}});
  EXPECT_EQ(v6.host_text(), "::1");
}

// The first field without what it needs takes the focus: the password
// once the user name is known, and after a rejection.
TEST(AuthenticationPrompt, FocusGoesToTheFieldStillToFill) {
  struct Case {
    const char *user;
    bool failed;
    bool password_focused;
  };
  for (const Case c : {Case{"", false, false}, Case{"ann", false, true}, Case{"", true, true}, Case{"ann", true, true}}) {
    Credentials credentials(c.user, "");
    AuthenticationPromptModel prompt({"h", &credentials, c.failed, [](bool) {}});
    EXPECT_EQ(prompt.focus_password(), c.password_focused) << "user \"" << c.user << "\", failed " << c.failed;
  }
}

Certificate prompt_certificate() {
  Certificate c;
  c.sha1_fingerprint = "00112233445566778899aabbccddeeff00112233";
  c.sha256_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  c.subject = "CN=host";
  c.issuer = "CN=ca";
  c.not_before = 1600000000;
  c.not_after = 1650000000;
  return c;
}

TEST(CertificatePrompt, WarningPrecedence) {
  auto flags = [](std::initializer_list<bool CertificateFlags::*> set) {
    CertificateFlags f;
    for (auto member : set) f.*member = true;
    return f;
  };
  using F = CertificateFlags;
  const std::pair<CertificateFlags, std::optional<std::string>> cases[] = {
      {flags({&F::unknown_ca}), std::nullopt},
      {flags({&F::generic_error}), std::nullopt},
      {flags({&F::expired, &F::revoked}), "This certificate has expired."},
      {flags({&F::not_activated, &F::insecure}), "This certificate is not yet valid."},
      {flags({&F::insecure, &F::revoked, &F::bad_identity}), "This certificate uses insecure algorithms."},
      {flags({&F::revoked, &F::bad_identity}), "This certificate has been revoked."},
      {flags({&F::bad_identity, &F::unknown_ca}), "This certificate is not valid for this server name."},
  };
  for (const auto &[f, warning] : cases) {
    CertificatePromptModel prompt({"h", prompt_certificate(), f, [](bool) {}}, 1700000000);
    EXPECT_EQ(prompt.warning(), warning) << (warning ? *warning : "none");
  }
}

// A certificate other than the one trusted before: its own title, a warning
// with the date, both fingerprints, and no trust until the user confirms.
TEST(CertificatePrompt, ChangedCertificateWarnsAndTakesTwoSteps) {
  std::vector<bool> answers;
  CertificatePromptState state{"host", prompt_certificate(), CertificateFlags{}, [&](bool v) { answers.push_back(v); }};
  state.previous = PreviousTrust{std::string(64, 'a'), "2026-11-02T10:00:00Z"};
  CertificatePromptModel prompt(state, 1700000000);
  EXPECT_EQ(prompt.shown_title(), "Certificate Changed");
  ASSERT_TRUE(prompt.change_warning().has_value());
  EXPECT_NE(prompt.change_warning()->find("on 2026-11-02"), std::string::npos);
  const auto rows = prompt.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2].label, "SHA-256");
  EXPECT_EQ(rows.back().label, "Trusted");
  EXPECT_EQ(rows.back().value, std::string(32, 'a') + "\n" + std::string(32, 'a'));
  EXPECT_FALSE(prompt.trust_enabled());
  prompt.trust();  // one click does nothing
  EXPECT_TRUE(answers.empty());
  prompt.set_confirmed(true);
  prompt.trust();
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(CertificatePrompt, RowsAndAnswers) {
  std::vector<bool> answers;
  CertificateFlags flags;
  flags.expired = true;
  CertificatePromptModel prompt({"host", prompt_certificate(), flags, [&](bool v) { answers.push_back(v); }}, 1700000000);
  auto rows = prompt.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].label, "Subject");
  EXPECT_EQ(rows[2].label, "Valid");
  EXPECT_TRUE(rows[2].expired_symbol);
  EXPECT_EQ(rows[3].label, "SHA-1");
  EXPECT_EQ(rows[3].value, "00-11-22-33-44-55-66-77-88-99-\nAA-BB-CC-DD-EE-FF-00-11-22-33");
  EXPECT_TRUE(rows[3].copyable);
  EXPECT_EQ(rows[4].label, "SHA-256");
  EXPECT_EQ(rows[4].value.size(), 65u);  // two lines of 32 hex digits
  EXPECT_EQ(rows[4].value.substr(0, 32) + rows[4].value.substr(33), prompt_certificate().sha256_fingerprint);
  EXPECT_TRUE(rows[4].copyable);
  EXPECT_FALSE(prompt.changed());
  prompt.cancel();
  prompt.trust();
  EXPECT_EQ(answers, std::vector<bool>{false});

  Certificate bare = prompt_certificate();
  bare.subject.reset();
  bare.issuer.reset();
  CertificatePromptModel plain({"host", bare, {}, [](bool) {}}, 1600000001);
  rows = plain.rows();
  ASSERT_EQ(rows.size(), 3u);  // validity and both fingerprints
  EXPECT_EQ(rows[0].label, "Valid");
  EXPECT_FALSE(rows[0].expired_symbol);  // not yet past its end
  bare.not_before.reset();
  EXPECT_EQ(CertificatePromptModel({"host", bare, {}, [](bool) {}}, 0).rows().size(), 2u);
}

TEST(SessionPrompt, FirstIsSelectedAndAnswersAreOnce) {
  std::vector<std::optional<std::string>> answers;
  auto record = [&](std::optional<std::string> v) { answers.push_back(std::move(v)); };
  SessionPromptModel prompt({"host", {"s1", "s2", "s3"}, record});
  EXPECT_EQ(prompt.list().selection(), "s1");
  prompt.list().select_row(1);
  prompt.connect();
  prompt.cancel();
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"s2"}));

  SessionPromptModel cancelled({"host", {"s1"}, record});
  cancelled.cancel();
  EXPECT_EQ(answers.back(), std::nullopt);  // no value, not the empty text

  SessionPromptModel empty({"host", {}, record});
  EXPECT_FALSE(empty.list().selected_row());
  empty.connect();
  EXPECT_EQ(answers.back(), std::string());
}

TEST(LoadingView, StatusPerStepAndTheWarningAfter20Seconds) {
  ManualMainLoop loop;
  int cancels = 0;
  LoadingViewModel view(LoadingViewModel::Step::Connecting, "ab", [&] { ++cancels; }, loop);
  EXPECT_EQ(view.title(), "Connecting to a\u200Bb\u2026");
  view.appear();
  EXPECT_EQ(view.status(), "Initializing connection\u2026");
  view.set_step(LoadingViewModel::Step::Authenticating);
  EXPECT_EQ(view.status(), "Authenticating user\u2026");
  view.set_step(LoadingViewModel::Step::Configuring);
  EXPECT_EQ(view.status(), "Configuring desktop\u2026");
  loop.advance(19999ms);
  EXPECT_FALSE(view.showing_warning());
  loop.advance(1ms);
  EXPECT_EQ(view.status(), "Taking longer than expected. Check your network or server.");
  view.set_step(LoadingViewModel::Step::Connecting);  // a new step keeps it
  EXPECT_TRUE(view.showing_warning());
  view.cancel();
  view.cancel();
  EXPECT_EQ(cancels, 1);

  // An accent written as a mark stays on its letter in the title.
  LoadingViewModel accented(LoadingViewModel::Step::Connecting, "Cafe\u0301", [] {}, loop);
  EXPECT_EQ(accented.title(), "Connecting to C\u200Ba\u200Bf\u200Be\u0301\u2026");

  EXPECT_EQ(LoadingViewModel::step_of(FlowState{ConfiguringState{"h"}}), LoadingViewModel::Step::Configuring);
  EXPECT_FALSE(LoadingViewModel::step_of(FlowState{StartState{}}));
  EXPECT_EQ(flow_state_id(FlowState{AuthenticatingState{"h"}}), flow_state_id(FlowState{ConfiguringState{"h"}}));
}

TEST(LoadingView, AScreenThatGoesBeforeTheTimeoutNeverWarns) {
  ManualMainLoop loop;
  {
    LoadingViewModel first(LoadingViewModel::Step::Connecting, "h", [] {}, loop);
    first.appear();
    loop.advance(10s);
    first.disappear();  // a prompt came up
  }
  EXPECT_EQ(loop.pending_timers(), 0u);
  LoadingViewModel second(LoadingViewModel::Step::Authenticating, "h", [] {}, loop);
  second.appear();
  loop.advance(60s - 1ms);  // the previous screen's time does not count
  EXPECT_TRUE(second.showing_warning());
  LoadingViewModel third(LoadingViewModel::Step::Authenticating, "h", [] {}, loop);
  third.appear();
  loop.advance(19s);
  EXPECT_FALSE(third.showing_warning());
}

}  // namespace
}  // namespace zul::viewer::ui
