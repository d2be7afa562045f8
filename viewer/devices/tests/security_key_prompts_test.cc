// The security key's prompts in a window on a real display (DISPLAY, else a
// private Xvfb), answered with xdotool's synthetic keys where the keyboard
// is the point: a PIN typed and sent with Return, Escape cancelling, the
// new PIN's limits and mismatch, the credential choice. A screenshot of the
// PIN prompt stays in the test's build folder.
#include <gtest/gtest.h>
#include <gtkmm/object.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>
#include <gdk/x11/gdkx.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/gtk/security_key_prompts.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/gtk_pointer.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer::devices {
namespace {

// Both wait in the main loop (the shared helper's 20 ms tick looks at the
// condition again) instead of spinning it: a spin took a core from the X
// server and xdotool for the whole wait.
bool prompts_settle(const std::function<bool()> &done, int seconds = 10) {
  return zul::testing::pointer_settle(done, std::chrono::seconds(seconds));
}

// Lets GTK handle what the X server has queued: a round trip's worth.
void prompts_drain() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  zul::testing::pointer_settle([&] { return std::chrono::steady_clock::now() >= end; });
}

struct SecurityKeyPromptFixture : ::testing::Test {
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }

  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
    static bool initialised = false;
    if (!initialised) {
      g_setenv("GDK_BACKEND", "x11", TRUE);
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
  }

  void TearDown() override {
    if (window) {
      window->unset_child();
      window->destroy();
      window.reset();
      prompts_drain();
    }
  }

  // Shows the prompt in its own window, focused for the synthetic keys.
  void show(Gtk::Widget &prompt) {
    window = std::make_unique<Gtk::Window>();
    window->set_child(prompt);
    window->present();
    ASSERT_TRUE(prompts_settle([&] { return window->get_mapped() && prompt.get_width() > 0; }));
    const auto xid = gdk_x11_surface_get_xid(window->get_surface()->gobj());
    run_xdotool({"windowfocus", "--sync", std::to_string(xid)});
    ASSERT_TRUE(prompts_settle([&] { return window->is_active(); }));
    prompts_drain();
  }

  // xdotool runs while the main loop keeps turning (GTK must answer the
  // server while the keys arrive); GTK then handles the last of them.
  void run_xdotool(std::vector<std::string> args) { ASSERT_TRUE(zul::testing::run_xdotool(std::move(args))); }
  void type(const std::string &text) { run_xdotool({"type", "--delay", "10", text}); }
  void key(const std::string &name) { run_xdotool({"key", name}); }

  // The prompt belongs to the window, as a sheet belongs to its view: it
  // goes with the window at the end of the test.
  template <class Prompt, class... Args>
  Prompt &open(Args &&...args) {
    auto *prompt = Gtk::make_managed<Prompt>(std::forward<Args>(args)...);
    show(*prompt);
    return *prompt;
  }

  std::unique_ptr<Gtk::Window> window;
};

using Answer = std::optional<std::optional<std::string>>;

TEST_F(SecurityKeyPromptFixture, PinTypedAndReturnAnswersItOnceAndClearsTheField) {
  Answer answer;
  int answers = 0;
  auto &prompt = open<SecurityKeyPinPrompt>(false, 8, [&](std::optional<std::string> pin) {
    answer = pin;
    ++answers;
  });
  EXPECT_EQ(prompt.retry_line(), nullptr);
  EXPECT_EQ(prompt.field().property_placeholder_text().get_value(), "PIN");
  EXPECT_NE(gtk_widget_get_focus_child(GTK_WIDGET(prompt.field().gobj())), nullptr);
  EXPECT_FALSE(prompt.next_enabled());
  // Return on the empty field does nothing.
  key("Return");
  EXPECT_EQ(answers, 0);
  type("7");
  EXPECT_TRUE(prompt.next_enabled());
  type("x9 Q");
  key("Return");
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(*answer, std::optional<std::string>("7x9 Q"));
  EXPECT_EQ(prompt.field().get_text(), "");
  key("Return");
  key("Escape");
  EXPECT_EQ(answers, 1);
}

TEST_F(SecurityKeyPromptFixture, PinEscapeCancelsAndTheRetryLineNamesTheAttempts) {
  Answer answer;
  auto &prompt = open<SecurityKeyPinPrompt>(true, 3, [&](std::optional<std::string> pin) { answer = pin; });
  ASSERT_NE(prompt.retry_line(), nullptr);
  EXPECT_EQ(prompt.retry_line()->get_text(), "Incorrect PIN. 3 attempts remaining.");
  EXPECT_TRUE(prompt.retry_line()->has_css_class("error"));
  type("1234");
  zul::testing::save_widget_png(GTK_WIDGET(window->gobj()), ZULVIEWER_DEVICES_SHOTS "/security_key_pin_prompt.png");
  key("Escape");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(prompt.field().get_text(), "");
}

TEST_F(SecurityKeyPromptFixture, NewPinLimitsCountCharacters) {
  auto &prompt = open<SecurityKeyPinSetupPrompt>([](std::optional<std::string>) {});
  struct Case {
    std::string pin;
    bool enabled;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  std::string sixty_three;
  for (int i = 0; i < 63; ++i) sixty_three += e_acute;
  for (const Case &c : std::vector<Case>{{"12345", false},
                                         {"123456", true},
                                         {std::string(63, 'a'), true},
                                         {std::string(64, 'a'), false},
                                         {sixty_three, true},
                                         {sixty_three + e_acute, false}}) {
    prompt.pin_field().set_text(c.pin);
    EXPECT_EQ(prompt.next_button().get_sensitive(), c.enabled) << c.pin.size() << " bytes";
  }
}

TEST_F(SecurityKeyPromptFixture, NewPinFiveCharactersReturnDoesNothingAndMismatchStaysOpen) {
  Answer answer;
  auto &prompt = open<SecurityKeyPinSetupPrompt>([&](std::optional<std::string> pin) { answer = pin; });
  EXPECT_EQ(prompt.confirm_field().property_placeholder_text().get_value(), "Confirm new PIN");
  type("12345");
  key("Tab");
  type("12345");
  key("Return");
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(prompt.error_line().get_visible());
  EXPECT_FALSE(prompt.next_button().get_sensitive());

  // Six characters, a confirmation that differs.
  prompt.pin_field().grab_focus();
  key("End");
  type("6");
  EXPECT_TRUE(prompt.next_button().get_sensitive());
  // Return in the new PIN's own field submits nothing.
  key("Return");
  EXPECT_FALSE(prompt.error_line().get_visible());
  prompt.confirm_field().grab_focus();
  key("End");
  type("7");
  key("Return");
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(prompt.error_line().get_visible());
  EXPECT_EQ(prompt.error_line().get_text(), "PINs do not match.");
  EXPECT_EQ(prompt.pin_field().get_text(), "123456");

  // Corrected, then "Next": the PIN is answered while the message shows.
  key("BackSpace");
  type("6");
  EXPECT_TRUE(prompt.error_line().get_visible());
  prompt.next_button().activate();
  ASSERT_TRUE(prompts_settle([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::optional<std::string>("123456"));
  EXPECT_EQ(prompt.pin_field().get_text(), "");
  EXPECT_EQ(prompt.confirm_field().get_text(), "");
}

TEST_F(SecurityKeyPromptFixture, NewPinEscapeCancels) {
  Answer answer;
  open<SecurityKeyPinSetupPrompt>([&](std::optional<std::string> pin) { answer = pin; });
  type("123456");
  key("Escape");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST_F(SecurityKeyPromptFixture, TouchTextsByTypeAndOnlyCancelOrEscapeAnswer) {
  EXPECT_EQ(security_key_touch_text(0), "Insert your security key and touch it.");
  EXPECT_EQ(security_key_touch_text(1), "Touch your security key to complete request.");
  EXPECT_EQ(security_key_touch_text(2), "");
  int cancels = 0;
  auto &prompt = open<SecurityKeyTouchPrompt>(1, "example.org", [&] { ++cancels; });
  EXPECT_EQ(prompt.model().title, "Use your security key with example.org");
  EXPECT_EQ(prompt.text().get_text(), "Touch your security key to complete request.");
  key("Escape");
  EXPECT_EQ(cancels, 1);
}

TEST_F(SecurityKeyPromptFixture, ConfirmationEscapeIsFalseReturnIsTrue) {
  for (const auto &[keyname, expected] : std::vector<std::pair<std::string, bool>>{{"Escape", false}, {"Return", true}}) {
    std::optional<bool> answer;
    open<SecurityKeyConfirmationPrompt>("ana", "<site>", [&](bool yes) { answer = yes; });
    key(keyname);
    ASSERT_TRUE(answer.has_value()) << keyname;
    EXPECT_EQ(*answer, expected) << keyname;
    TearDown();
  }
}

// However many credentials, and with a site's name as long as a domain
// name can be (some 250 characters), the sheet stays within its height: the
// list scrolls.
TEST_F(SecurityKeyPromptFixture, CredentialSheetKeepsToItsHeightWithALongListAndSite) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("credential " + std::to_string(i));
  struct Case {
    std::string site;
  };
  const std::string long_site = [] {
    std::string site;
    while (site.size() < 241) site += "subdomain" + std::to_string(site.size() % 10) + ".";
    site.resize(241);
    return site + "example.org";
  }();
  for (const Case &c : {Case{"example.org"}, Case{long_site}}) {
    SCOPED_TRACE(c.site);
    auto &prompt = open<SecurityKeyCredentialPrompt>(names, c.site, [](std::optional<std::size_t>) {});
    prompts_drain();
    EXPECT_LE(prompt.get_height(), SecurityKeyCredentialPrompt::kMaxHeight);
    EXPECT_GT(prompt.list().get_height(), 0);
    TearDown();
  }
}

TEST_F(SecurityKeyPromptFixture, CredentialChoiceFirstByDefaultThirdWhenChosenEscapeNone) {
  const std::vector<std::string> names{"ana", "ana", "work"};
  {
    std::optional<std::optional<std::size_t>> answer;
    auto &prompt = open<SecurityKeyCredentialPrompt>(names, "example.org", [&](std::optional<std::size_t> i) { answer = i; });
    EXPECT_EQ(g_list_model_get_n_items(G_LIST_MODEL(prompt.list().get_model()->gobj())), 3u);
    key("Return");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<std::size_t>(0));
    TearDown();
  }
  {
    std::optional<std::optional<std::size_t>> answer;
    auto &prompt = open<SecurityKeyCredentialPrompt>(names, "example.org", [&](std::optional<std::size_t> i) { answer = i; });
    auto selection = std::dynamic_pointer_cast<Gtk::SingleSelection>(prompt.list().get_model());
    ASSERT_TRUE(selection);
    selection->set_selected(2);
    key("Return");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<std::size_t>(2));
    TearDown();
  }
  {
    std::optional<std::optional<std::size_t>> answer;
    open<SecurityKeyCredentialPrompt>(names, "example.org", [&](std::optional<std::size_t> i) { answer = i; });
    key("Escape");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    TearDown();
  }
  {
    // An empty list never answers "Next".
    std::optional<std::optional<std::size_t>> answer;
    open<SecurityKeyCredentialPrompt>(std::vector<std::string>{}, "example.org", [&](std::optional<std::size_t> i) { answer = i; });
    key("Return");
    EXPECT_FALSE(answer.has_value());
    TearDown();
  }
}

}  // namespace
}  // namespace zul::viewer::devices
