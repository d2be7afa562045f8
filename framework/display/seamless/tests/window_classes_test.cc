// The mirrored window, its overlay and its delegate, driven with native
// events on the recording window system.
#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "seamless_fixture.hpp"

namespace {

using namespace seamless_test;

class ClassesInput : public zs::SeamlessInput {
 public:
  void send_keyboard_event(const zs::KeyEventRecord &e, std::uint8_t kind) override { keys.emplace_back(e.key_code, kind); }
  void release_held_keys() override { ++releases; }
  std::optional<std::pair<std::int32_t, std::int32_t>> compute_scroll_wheel_event(const zs::ScrollEventRecord &e) override {
    if (e.delta_x == 0 && e.delta_y == 0) return std::nullopt;
    if (std::abs(e.delta_x) > std::abs(e.delta_y)) return std::make_pair(e.delta_x < 0 ? 120 : -120, 0);
    return std::make_pair(0, static_cast<std::int32_t>(-e.delta_y));
  }
  int releases = 0;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> keys;
};

class SeamlessClasses : public SeamlessFixture {
 protected:
  void SetUp() override {
    SeamlessFixture::SetUp();
    input = std::make_shared<ClassesInput>();
    state->set_input_handler(input);
    state->shim_event_handler.set([this](std::string name, std::uint64_t v, std::uint64_t pid) {
      shim_events.emplace_back(name, v);
      EXPECT_EQ(pid, 0u);
    });
    state->scroll_sender.set([this](std::uint32_t axis, std::int32_t d) { scrolls.emplace_back(axis, d); });
    layout_one_head(1440, 875);  // 1:1 on the visible frame
    handler().create_or_update_window(record(1, 100, 100, 400, 300), 0);
    clock->advance(2000);
    take_commands();
    mouse.clear();
  }
  zs::ZULSeamlessBorderlessWindow &win() { return *handler().native(1)->window; }
  zs::ZULSeamlessResizeOverlay &ov() { return *handler().native(1)->overlay; }
  static zs::NativeEvent ev(zs::NativeEvent::Type t, double x = 0, double y = 0) {
    zs::NativeEvent e;
    e.type = t;
    e.x = x;
    e.y = y;
    return e;
  }
  static zs::NativeEvent key(zs::NativeEvent::Type t, std::uint16_t code, std::uint64_t flags) {
    zs::NativeEvent e;
    e.type = t;
    e.key.key_code = code;
    e.key.modifier_flags = flags;
    return e;
  }
  std::shared_ptr<ClassesInput> input;
  std::vector<std::pair<std::string, std::uint64_t>> shim_events;
  std::vector<std::pair<std::uint32_t, std::int32_t>> scrolls;
};

TEST_F(SeamlessClasses, ClicksReachTheServerAtServerPixels) {
  // Window frame: server (100,100 400x300) on a 1:1 head of 875 points.
  const auto f = window_of(1)->frame();
  EXPECT_EQ(f, (zs::LocalRect{100, 475, 400, 300}));
  win().send_event(ev(zs::NativeEvent::LeftDown, 10, 290));  // 10 from the left, 10 from the top
  win().send_event(ev(zs::NativeEvent::LeftUp, 10, 290));
  win().send_event(ev(zs::NativeEvent::RightDown, 10, 290));
  EXPECT_EQ(mouse, (std::vector<SentMouse>{{zs::MouseEventType::Motion, 110, 110, 0},
                                           {zs::MouseEventType::Press, 110, 110, 1},
                                           {zs::MouseEventType::Motion, 110, 110, 0},
                                           {zs::MouseEventType::Release, 110, 110, 1},
                                           {zs::MouseEventType::Motion, 110, 110, 0},
                                           {zs::MouseEventType::Press, 110, 110, 3}}));
  EXPECT_FALSE(state->mouse_down.load());
}

TEST_F(SeamlessClasses, CmdHHidesTheApplicationAndSwallowsItsRelease) {
  struct Case {
    const char *what;
    std::uint64_t flags;
    bool claimed;
  } cases[] = {
      {"Cmd+H", zs::kCommandFlag, true},
      {"Cmd+H with caps lock", zs::kCommandFlag | (1ull << 16), true},
      {"Cmd+Shift+H", zs::kCommandFlag | zs::kShiftFlag, false},
      {"Cmd+Option+H", zs::kCommandFlag | zs::kOptionFlag, false},
      {"Ctrl+H", zs::kControlFlag, false},
  };
  for (const Case &c : cases) {
    input->keys.clear();
    shim_events.clear();
    win().send_event(key(zs::NativeEvent::KeyDown, zs::kKeyCodeH, c.flags));
    win().send_event(key(zs::NativeEvent::KeyUp, zs::kKeyCodeH, c.flags));
    win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));  // Command released
    if (c.claimed) {
      EXPECT_EQ(shim_events, (std::vector<std::pair<std::string, std::uint64_t>>{{"cmd_h", 1}})) << c.what;
      EXPECT_TRUE(input->keys.empty()) << c.what;
      // Command released before H: the H release still goes nowhere.
      input->keys.clear();
      win().send_event(key(zs::NativeEvent::KeyDown, zs::kKeyCodeH, c.flags));
      win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));
      win().send_event(key(zs::NativeEvent::KeyUp, zs::kKeyCodeH, 0));
      EXPECT_TRUE(input->keys.empty()) << c.what;
      // The next Command release is forwarded again.
      win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));
      EXPECT_EQ(input->keys.size(), 1u) << c.what;
    } else {
      EXPECT_TRUE(shim_events.empty()) << c.what;
      EXPECT_EQ(input->keys, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                                 {zs::kKeyCodeH, 0}, {zs::kKeyCodeH, 1}, {zs::kKeyCodeCommand, 2}}))
          << c.what;
    }
  }
  // The claimed event hides the remote application's windows only.
  handler().create_or_update_window(record(2, 600, 100, 100, 100), 0);
  auto other = record(3, 700, 100, 100, 100);
  other.process_name = "other.exe";
  handler().create_or_update_window(other, 0);
  handler().handle_shim_event("cmd_h", 1, 0);
  EXPECT_FALSE(window_of(1)->visible);
  EXPECT_FALSE(window_of(2)->visible);
  EXPECT_TRUE(window_of(3)->visible);
  EXPECT_EQ(handler().hidden_app_windows["app.exe"].size(), 2u);
}

TEST_F(SeamlessClasses, TheApplicationWideMonitorClaimsCmdHOnlyOverAMirroredWindow) {
  zul::testing::LogCapture log(zul::log::Level::Info);
  zs::reset_cmd_h_monitor_for_tests();
  for (int i = 0; i < 3; ++i) zs::install_cmd_h_monitor();  // three connections
  EXPECT_EQ(platform->key_monitors.size(), 1u);
  int installed = 0;
  for (auto &m : log.take_messages("ZUL:seamless_macos")) installed += m == "SEAMLESS: Cmd+H local monitor installed";
  EXPECT_EQ(installed, 1);
  auto h_with = [](std::uint64_t flags) {
    zs::KeyEventRecord k;
    k.key_code = zs::kKeyCodeH;
    k.modifier_flags = flags;
    return k;
  };
  struct Case {
    const char *what;
    std::uint64_t flags;
    bool consumed;
  } cases[] = {
      {"Cmd+H", zs::kCommandFlag, true},
      {"Cmd+H with caps lock and fn", zs::kCommandFlag | (1ull << 16) | (1ull << 23), true},
      {"Cmd+Shift+H", zs::kCommandFlag | zs::kShiftFlag, false},
      {"Cmd+Option+H", zs::kCommandFlag | zs::kOptionFlag, false},
      {"H", 0, false},
  };
  window_of(1)->make_key_and_order_front();
  for (const Case &c : cases) {
    shim_events.clear();
    state->cmd_up_suppressed.store(false);
    EXPECT_EQ(platform->key_down(h_with(c.flags)), c.consumed) << c.what;
    EXPECT_EQ(state->cmd_up_suppressed.load(), c.consumed) << c.what;
    EXPECT_EQ(shim_events.size(), c.consumed ? 1u : 0u) << c.what;
  }
  // Another key than H with Command alone passes.
  zs::KeyEventRecord j = h_with(zs::kCommandFlag);
  j.key_code = 38;
  EXPECT_FALSE(platform->key_down(j));
  // The claim releases the keys the server holds (Super, whose press went
  // there), and the Command release after it is swallowed once.
  state->cmd_up_suppressed.store(false);
  const int releases = input->releases;
  ASSERT_TRUE(platform->key_down(h_with(zs::kCommandFlag)));
  EXPECT_EQ(input->releases, releases + 1);
  input->keys.clear();
  win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));
  EXPECT_TRUE(input->keys.empty());
  win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));
  EXPECT_EQ(input->keys.size(), 1u);
  // A release that went elsewhere leaves the swallowing waiting: the next
  // Command press ends it, and its own release is sent.
  ASSERT_TRUE(platform->key_down(h_with(zs::kCommandFlag)));
  input->keys.clear();
  win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, zs::kCommandFlag));
  win().send_event(key(zs::NativeEvent::FlagsChanged, zs::kKeyCodeCommand, 0));
  EXPECT_EQ(input->keys.size(), 2u);
  EXPECT_FALSE(state->cmd_up_suppressed.load());
  // An overlay, a window of no connection and no key window: the system's
  // own Hide proceeds.
  shim_events.clear();
  overlay_of(1)->make_key_and_order_front();
  EXPECT_FALSE(platform->key_down(h_with(zs::kCommandFlag)));
  zs::ZULSeamlessBorderlessWindow stranger(state->id());
  EXPECT_FALSE(zs::cmd_h_monitor_event(h_with(zs::kCommandFlag), &stranger));
  EXPECT_FALSE(zs::cmd_h_monitor_event(h_with(zs::kCommandFlag), nullptr));
  EXPECT_TRUE(shim_events.empty());
  // Without a shim-event callback the handler hides the application itself.
  state->shim_event_handler.clear();
  handler().create_or_update_window(record(2, 600, 100, 100, 100), 0);
  window_of(1)->make_key_and_order_front();
  EXPECT_TRUE(platform->key_down(h_with(zs::kCommandFlag)));
  pump_default_context();
  EXPECT_FALSE(window_of(1)->visible);
  EXPECT_FALSE(window_of(2)->visible);
  zs::reset_cmd_h_monitor_for_tests();
}

TEST_F(SeamlessClasses, TheServerCursorShowsOverTheWindowThePointerIsIn) {
  // No cursor from the server yet: nothing to show.
  win().send_event(ev(zs::NativeEvent::Moved, 5, 5));
  EXPECT_TRUE(platform->cursor_shown.empty());
  auto arrow = std::make_shared<zs::ServerCursor>();
  arrow->rgba.assign(16 * 16 * 4, 0xFF);
  arrow->width = arrow->height = 16;
  arrow->hotspot_x = 3;
  zs::set_seamless_cursor(*state, arrow);
  int applied = 0;
  state->cursor_applier.set([&] { ++applied; });
  win().send_event(ev(zs::NativeEvent::Moved, 6, 6));
  win().cursor_update(ev(zs::NativeEvent::Other));
  ASSERT_EQ(platform->cursor_shown.size(), 2u);
  EXPECT_EQ(platform->cursor_shown[0].first, window_of(1));
  EXPECT_EQ(platform->cursor_shown[1].second, arrow);
  EXPECT_EQ(applied, 2);
  // A newer image replaces it for the next move.
  auto beam = std::make_shared<zs::ServerCursor>(*arrow);
  zs::set_seamless_cursor(*state, beam);
  win().send_event(ev(zs::NativeEvent::Moved, 7, 7));
  EXPECT_EQ(platform->cursor_shown.back().second, beam);
}

TEST_F(SeamlessClasses, ScrollsAndKeysWithoutAnInputHandlerAreDropped) {
  zs::NativeEvent s = ev(zs::NativeEvent::ScrollWheel);
  s.scroll.delta_y = -3;
  win().send_event(s);
  s.scroll = {-1, 0, false, false};
  win().send_event(s);
  EXPECT_EQ(scrolls, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{1, 3}, {0, 120}}));
  input.reset();
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  win().send_event(s);
  win().send_event(key(zs::NativeEvent::KeyDown, 0, 0));
  EXPECT_EQ(scrolls.size(), 2u);
  bool scroll_named = false;
  for (auto &r : logs.take())
    scroll_named |= r.message == "SEAMLESS: dropping scroll event — no live seamless input handler";
  EXPECT_TRUE(scroll_named);
}

TEST_F(SeamlessClasses, DropAfterAServerHandOverSendsOneReleaseAtTheDrop) {
  win().send_event(ev(zs::NativeEvent::LeftDown, 10, 290));
  handler().handle_seamless_command(zs::kServerDragMove, 1);
  take_commands();
  mouse.clear();
  // While the wireframe is up, moves are not forwarded; the window follows.
  win().send_event(ev(zs::NativeEvent::LeftDragged, 60, 290));
  EXPECT_TRUE(mouse.empty());
  EXPECT_TRUE(state->wireframe_tracking.load());
  EXPECT_EQ(window_of(1)->frame().x, 150);
  EXPECT_TRUE(take_commands().empty());  // the programmatic move is not echoed
  win().send_event(ev(zs::NativeEvent::LeftUp, 10, 290));
  // At the drop point, flipped about the main screen's full height (900).
  EXPECT_EQ(mouse, (std::vector<SentMouse>{{zs::MouseEventType::Release, 160, 135, 1}}));
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRect, 1, zs::WindowRect{150, 100, 400, 300}},
                                                       {zs::kWindowSetForeground, 1, std::nullopt}}));
  EXPECT_FALSE(state->drag_frozen.load());
  clock->advance(200);  // the drop completion
  EXPECT_TRUE(window_of(1)->visible);
  EXPECT_FALSE(state->wireframe_shown.load());
  EXPECT_EQ(state->wireframe(), nullptr);
}

TEST_F(SeamlessClasses, OverlayEdgesResizeByOneRectangle) {
  auto *o = overlay_of(1);
  const zs::LocalRect start = o->frame();  // (95, 471, 410, 308)
  ov().send_event(ev(zs::NativeEvent::LeftDown, 200, 150));  // the interior: nothing
  EXPECT_EQ(state->resize_edges.load(), 0);
  ov().send_event(ev(zs::NativeEvent::Moved, 5, 300));  // top-left corner
  EXPECT_EQ(o->cursor, "nwse-resize");
  ov().send_event(ev(zs::NativeEvent::Moved, 405, 300));  // top-right
  EXPECT_EQ(o->cursor, "nesw-resize");
  // The left edge dragged past the right side minus 50.
  ov().send_event(ev(zs::NativeEvent::LeftDown, 3, 150));
  EXPECT_TRUE(state->resize_active.load());
  ov().send_event(ev(zs::NativeEvent::LeftDragged, 3 + 500, 150));
  EXPECT_EQ(o->frame(), (zs::LocalRect{start.x + start.width - 50, start.y, 50, start.height}));
  ov().send_event(ev(zs::NativeEvent::LeftDragged, 3 - 100 - (o->frame().x - start.x), 150));  // 100 further left
  EXPECT_EQ(o->frame(), (zs::LocalRect{start.x - 100, start.y, start.width + 100, start.height}));
  ov().send_event(ev(zs::NativeEvent::LeftUp, 3, 150));
  EXPECT_FALSE(state->resize_active.load());
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRect, 1, zs::WindowRect{0, 100, 500, 300}},
                                                       {zs::kWindowSetForeground, 1, std::nullopt}}));
  EXPECT_EQ(zs::edge_mask(11.9, 100, 410, 308), 1);
  EXPECT_EQ(zs::edge_mask(12, 100, 410, 308), 0);
}

TEST_F(SeamlessClasses, DelegateAsksTheServerInsteadOfActingLocally) {
  EXPECT_FALSE(win().should_close());
  EXPECT_TRUE(window_of(1)->visible);  // stays until the server removes it
  EXPECT_FALSE(win().should_miniaturize());
  win().perform_miniaturize();
  EXPECT_FALSE(window_of(1)->miniaturized);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowClose, 1, std::nullopt},
                                                       {zs::kWindowMinimize, 1, std::nullopt},
                                                       {zs::kWindowMinimize, 1, std::nullopt}}));
  // A move by the server sends nothing; one by the user one WINDOW_RECT.
  handler().create_or_update_window(record(1, 150, 100, 400, 300), 128);
  EXPECT_TRUE(take_commands().empty());
  auto f = window_of(1)->frame();
  f.x += 10;
  window_of(1)->set_frame(f);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRect, 1, zs::WindowRect{160, 100, 400, 300}}}));
  // A live resize sends its rectangle once, at the end.
  win().will_start_live_resize();
  EXPECT_EQ(state->drag_window_id.load(), 1u);
  f.width += 20;
  window_of(1)->set_frame(f);
  EXPECT_TRUE(take_commands().empty());
  win().did_end_live_resize();
  EXPECT_EQ(take_commands().size(), 1u);
  // Becoming key by the user's click sends the foreground command.
  platform->key = nullptr;
  window_of(1)->make_key_and_order_front();
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowSetForeground, 1, std::nullopt}}));
  // Made key for the server: nothing back.
  platform->key = nullptr;
  handler().make_key_for_server(1);
  EXPECT_TRUE(take_commands().empty());
}

TEST_F(SeamlessClasses, WindowsOfAGoneConnectionActAsPlainWindows) {
  zs::ZULSeamlessBorderlessWindow orphan(987654);
  orphan.attach(platform->create_window(zs::WindowRole::Borderless, {0, 0, 10, 10}, &orphan));
  orphan.send_event(ev(zs::NativeEvent::LeftDown, 1, 1));
  orphan.perform_miniaturize();
  EXPECT_TRUE(orphan.native->is_miniaturized());
  EXPECT_TRUE(mouse.empty());
}

}  // namespace

namespace {

using namespace seamless_test;

class SeamlessUnbind : public SeamlessFixture {};

TEST_F(SeamlessUnbind, UnbindingDropsTheSendersAndTheDrag) {
  int bound = 0;
  zs::set_pointer_binder([&](zs::ConnState &s, void *pointer) {
    ++bound;
    EXPECT_EQ(pointer, &bound);
    s.scroll_sender.set([](std::uint32_t, std::int32_t) {});
  });
  zs::bind_input_channels(*state, &bound);
  zs::bind_input_channels(*state, nullptr);  // no pointer: nothing
  EXPECT_EQ(bound, 1);
  handler().create_or_update_window(record(1, 0, 0, 400, 300), 0);
  clock->advance(2000);
  state->mouse_down.store(true);
  handler().handle_seamless_command(zs::kServerDragMove, 1);
  ASSERT_NE(state->wireframe(), nullptr);
  auto wire = std::static_pointer_cast<zs::PlatformWindow>(state->wireframe());
  zs::unbind_input_channels(state);
  EXPECT_FALSE(state->mouse_sender.is_set());
  EXPECT_FALSE(state->scroll_sender.is_set());
  EXPECT_EQ(state->wireframe(), nullptr);
  EXPECT_FALSE(wire->is_visible());
  EXPECT_FALSE(state->mouse_down.load() || state->drag_frozen.load() || state->wireframe_shown.load() ||
               state->resize_active.load());
  EXPECT_EQ(state->drag_window_id.load(), 0u);
  zs::set_pointer_binder(nullptr);
}

}  // namespace
