/*
 * Runs a SessionRegistry against a platform made of callbacks, so that a test can choose the key
 * window and the screen count and record the names, labels and terminations the registry asks for.
 * The callbacks belong to the fixture and read its fields when called, which lets a test change a
 * field after the registry has been built. Windows are fakes whose member addresses serve as
 * native handles. Most checks follow one pattern: change a window or a field, call the registry's
 * matching update, then read its state or the recorded calls.
 */
#include <gtest/gtest.h>

#include "flow/flow_state.hpp"
#include "flow/session_registry.hpp"
#include "flow/session_status.hpp"

namespace zul::viewer {
namespace {

// The addresses of window_id and panel_id are the identities handed out; their values play no
// part. Being separate members, they give two distinct pointers for each window, as a real window
// and its panel would.
struct FakeWindow final : RegisteredWindow {
  explicit FakeWindow(MainLoop &loop) : state(WindowState::create(loop, nullptr)) {}
  std::shared_ptr<WindowState> state;
  SessionStatus session_status;
  std::optional<std::string> alias;
  int window_id = 0, panel_id = 0;
  bool has_panel = false;
  const WindowState &window_state() const override { return *state; }
  const SessionStatus &status() const override { return session_status; }
  std::optional<std::string> dock_alias() const override { return alias; }
  const void *platform_window() const override { return &window_id; }
  const void *seamless_toolbar_panel() const override { return has_panel ? &panel_id : nullptr; }
};

class Registry : public ::testing::Test {
 protected:
  Registry() {
    // Each callback captures this, so the fixture must outlive the registry; a registry local to
    // the test body does not outlast it.
    platform_.key_window = [this] { return key_; };
    platform_.screen_count = [this] { return screens_; };
    platform_.set_app_display_name = [this](const std::string &name) { names_.push_back(name); };
    platform_.set_dock_tile_label = [this](const std::optional<std::string> &label) { labels_.push_back(label); };
    platform_.terminate = [this] { ++terminations_; };
  }
  std::shared_ptr<FakeWindow> Window() { return std::make_shared<FakeWindow>(loop_); }

  ManualMainLoop loop_;
  SessionRegistry::Platform platform_;
  const void *key_ = nullptr;
  int screens_ = 1;
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> labels_;
  int terminations_ = 0;
};

TEST_F(Registry, OrderFocusAndTheFocusedWindow) {
  SessionRegistry registry(platform_, "Zul");
  auto a = Window(), b = Window();
  a->has_panel = true;
  registry.add(a);
  registry.add(b);
  registry.focus(b.get());
  EXPECT_EQ(registry.all(), (std::vector<std::shared_ptr<RegisteredWindow>>{b, a}));
  FakeWindow stranger(loop_);
  // A window that was not added is ignored: b stays in front and the stranger is not taken in.
  registry.focus(&stranger);
  EXPECT_EQ(registry.all().front(), b);
  // No key window: the first without a seamless toolbar panel.
  registry.focus(a.get());
  // Focusing a does not decide this: a has a panel, so the answer is b.
  EXPECT_EQ(registry.focused(), b);
  // The key window is a's panel.
  key_ = a->seamless_toolbar_panel();
  EXPECT_EQ(registry.focused(), a);
  key_ = &b->window_id;
  EXPECT_EQ(registry.focused(), b);
}

TEST_F(Registry, TheDockAliasFollowsTheOneConnectedWindow) {
  SessionRegistry registry(platform_, "Zul");
  auto a = Window(), b = Window();
  a->alias = "alpha";
  b->alias = "beta";
  registry.add(a);
  registry.add(b);
  a->state->set_flow(flow::Connected{"a"});
  registry.update_dock_alias();
  // With one window connected its alias is put before the base name: "alpha" and "Zul" give "alpha
  // - Zul".
  EXPECT_EQ(registry.app_display_name(), "alpha - Zul");
  EXPECT_EQ(labels_.back(), "alpha");
  b->state->set_flow(flow::Connected{"b"});
  registry.update_dock_alias();
  // Two connected windows leave no single alias to show, so the plain name returns and the label
  // is cleared with nullopt.
  EXPECT_EQ(registry.app_display_name(), "Zul");
  EXPECT_EQ(labels_.back(), std::nullopt);
  // Unchanged: nothing is done.
  const auto calls = names_.size();
  registry.update_dock_alias();
  EXPECT_EQ(names_.size(), calls);
}

TEST_F(Registry, RemovingWindowsWebcamScreensAndTheLastWindow) {
  SessionRegistry registry(platform_, "Zul");
  auto a = Window(), b = Window();
  registry.add(a);
  registry.add(b);
  a->session_status.cam.set(6);
  registry.update_webcam_in_use();
  EXPECT_TRUE(registry.webcam_in_use().get());
  registry.remove(a.get(), true);
  // The removal itself counts again: a's cam value is still 6, but a is no longer among the
  // windows.
  EXPECT_FALSE(registry.webcam_in_use().get());
  // True is passed, but b remains, so nothing terminates.
  EXPECT_EQ(terminations_, 0);
  registry.remove(b.get(), false);
  // The last window has gone, but with false; termination needs both, as the removal of a below
  // shows.
  EXPECT_EQ(terminations_, 0);
  registry.add(a);
  registry.remove(a.get(), true);
  EXPECT_EQ(terminations_, 1);

  EXPECT_EQ(registry.monitor_count().get(), 1);
  screens_ = 2;
  registry.screens_changed();
  EXPECT_EQ(registry.monitor_count().get(), 2);
  registry.dismiss_accessibility_prompt();
  EXPECT_TRUE(registry.accessibility_prompt_dismissed().get());
}

// The screen-change subscription: made at creation, counted again on each
// change, the count assigned only when it differs, ended with the registry.
TEST_F(Registry, TheScreenChangeSubscription) {
  std::function<void()> changed;
  std::weak_ptr<void> watch_alive;
  platform_.watch_screens = [&](std::function<void()> on_change) {
    changed = std::move(on_change);
    auto handle = std::make_shared<int>(0);
    // A weak pointer watches the handle without holding it, so its expiry shows that the registry
    // let go.
    watch_alive = handle;
    return std::shared_ptr<void>(handle);
  };
  screens_ = 1;
  {
    SessionRegistry registry(platform_, "Zul");
    ASSERT_TRUE(changed);
    EXPECT_FALSE(watch_alive.expired());
    EXPECT_EQ(registry.monitor_count().get(), 1);
    int notices = 0;
    registry.monitor_count().track([&] { ++notices; });
    screens_ = 3;
    changed();
    EXPECT_EQ(registry.monitor_count().get(), 3);
    EXPECT_EQ(notices, 1);
    // Tracked anew after the first notice; without this, the count staying at 1 would prove
    // little.
    registry.monitor_count().track([&] { ++notices; });
    changed();  // the same count: no notice
    EXPECT_EQ(notices, 1);

    // A later platform replaces the subscription and counts again.
    std::weak_ptr<void> first = watch_alive;
    screens_ = 2;
    // This calls watch_screens again, which overwrites changed and watch_alive; the old handle was
    // saved in first for that reason.
    registry.set_platform(platform_);
    EXPECT_EQ(registry.monitor_count().get(), 2);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(watch_alive.expired());
  }
  EXPECT_TRUE(watch_alive.expired());
  // A change reported after the registry has gone does nothing.
  changed();
}

}  // namespace
}  // namespace zul::viewer
