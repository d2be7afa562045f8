// The native input road against our own server over WebSocket/TLS: key and
// mouse events given to the connection proxy's translator (as a display
// view gives them) reach the server as the input channel's key and button
// events, through the connection's queue, the SDK thread's default input
// handlers and the keyboard and pointer components; the viewer's shortcuts
// are typed into the session, and a registered one keeps its keys local.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/cocoa/platform/notifications.hpp>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/window_classes.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-cocoa-input.h>

#include "road_server.hpp"

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;

namespace {

constexpr std::uint16_t kVkA = 0, kVkShift = 56, kVkF11 = 103;
constexpr std::uint64_t kShiftFlag = 1ull << 17;

class CocoaInputRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    zul::display::component::register_client_wiring();
    zul::input::register_input_features();
    set_main_queue_context(loop_.context());
    road_.start(
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          if (r.name == "input") input_ = std::make_unique<srv::InputChannelServer>(stream, road::road_active_input());
        },
        dir_.path());
    proxy_ = std::make_unique<ZulCocoaProxy>();
  }
  void TearDown() override {
    keyboard_.reset();
    if (handle_ != nullptr) zul_cocoa_connection_proxy_free(handle_);
    proxy_.reset();
    input_.reset();
    road_.stop();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
    set_main_queue_context(nullptr);
  }
  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(15)); }

  // Connects and waits until the server's input channel is up and the
  // keyboard's status reached the client.
  void connect_with_input() {
    RawConnectionConfig raw;
    raw.host = "localhost";
    raw.web_port = road_.server->port();
    raw.transport_selection = ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET;
    const std::string store = dir_.path();
    raw.certificate_store = store.c_str();
    bool done = false;
    std::optional<ObjcError> error;
    zul_cocoa_proxy_connect(proxy_.get(), &raw, "session-1", "secret", nullptr, nullptr,
                            [](_ZulCocoaDisconnectionReason) {},
                            [&](std::optional<ObjcError> e, ZulCocoaConnectionProxyHandle *h) {
                              done = true;
                              error = std::move(e);
                              handle_ = h;
                            });
    ASSERT_TRUE(wait([&] { return done; }));
    ASSERT_NE(handle_, nullptr) << (error ? error->localized_description() : "");
    keyboard_ = ZulCocoaKeyboard::initPrivate(handle_);
    ASSERT_NE(road_.session->main_channel(), nullptr);
    road_.session->main_channel()->send(srv::channel_notification({{"input", "input-token", "zul"}}));
    ASSERT_TRUE(wait([&] { return input_ != nullptr; }));
    // The server's statuses come in order: once the secure attention
    // sequence's is active here, the keyboard's is too.
    ASSERT_TRUE(wait([&] { return keyboard_->sasStatus() == 6; })) << keyboard_->sasStatus();
    native_ = zul_cocoa_connection_proxy_get(handle_).input().native();
    ASSERT_NE(native_, nullptr);
  }

  std::vector<std::string> seen() const { return road::road_input_events(*input_); }
  bool wait_seen(std::size_t n) {
    return wait([&] { return seen().size() >= n; });
  }

  void key(std::uint16_t code, std::uint64_t flags, const char *text, int kind) {
    ZulNativeKeyEvent record{};
    record.key_code = code;
    record.modifier_flags = flags;
    record.characters = text;
    record.characters_ignoring_modifiers = text;
    zul_cocoa_input_send_keyboard_event(native_, &record, kind);
  }

  static std::shared_ptr<ZulCocoaShortcut> shift_f11() {
    return ZulCocoaShortcut::initWith({ZulCocoaShorcutKeyItem::initWith("Shift", 4), ZulCocoaShorcutKeyItem::initWith("F11", 0)});
  }

  zul::testing::MainLoop loop_;
  zul::test::TempDir dir_;
  road::RoadServer road_;
  std::unique_ptr<srv::InputChannelServer> input_;
  std::unique_ptr<ZulCocoaProxy> proxy_;
  ZulCocoaConnectionProxyHandle *handle_ = nullptr;
  std::shared_ptr<ZulCocoaKeyboard> keyboard_;
  ZulCocoaInput *native_ = nullptr;
};

TEST_F(CocoaInputRoad, KeysAndClicksOfAViewReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(connect_with_input());
  key(kVkA, 0, "a", 0);
  key(kVkA, 0, "a", 1);
  ASSERT_TRUE(wait_seen(2)) << ::testing::PrintToString(seen());
  EXPECT_EQ(seen(), (std::vector<std::string>{"down a", "up a"}));

  ZulNativeMouseEvent mouse{};
  zul_cocoa_input_send_mouse_event(native_, 10 | (20ull << 32), &mouse, 0);
  zul_cocoa_input_send_mouse_event(native_, 10 | (20ull << 32), &mouse, 2);
  ASSERT_TRUE(wait_seen(4)) << ::testing::PrintToString(seen());
  const auto all = seen();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), (std::vector<std::string>{"press 1 at 10,20", "release 1"}));
}

// A caller holding only the connection's handle (a grab of the keys of the
// whole desktop) hands key events to the connection's translator: they
// reach the server as a view's do, a modifier change included.
TEST_F(CocoaInputRoad, KeysHandedToTheConnectionReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(connect_with_input());
  struct Step {
    std::uint16_t code;
    std::uint64_t flags;
    const char *text;
    std::uint8_t kind;
  };
  const Step steps[] = {{kVkShift, kShiftFlag, nullptr, 2}, {kVkA, kShiftFlag, "A", 0}, {kVkA, kShiftFlag, "A", 1},
                        {kVkShift, 0, nullptr, 2}};
  for (const Step &s : steps) {
    ZulNativeKeyEvent record{};
    record.key_code = s.code;
    record.modifier_flags = s.flags;
    record.characters = s.text;
    record.characters_ignoring_modifiers = s.text != nullptr ? "a" : nullptr;
    zul_cocoa_connection_proxy_send_keyboard_event(handle_, &record, s.kind);
  }
  ASSERT_TRUE(wait_seen(4)) << ::testing::PrintToString(seen());
  EXPECT_EQ(seen(), (std::vector<std::string>{"sdown Shift", "down A", "up A", "sup Shift"}));
}

// Seamless mode: the display component hands the connection's translator to
// the seamless state, and a mirrored window's keys reach the server as a
// display view's do.
TEST_F(CocoaInputRoad, KeysOfAMirroredWindowReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(connect_with_input());
  zul_cocoa_connection_proxy_enable_seamless(handle_);
  zul::seamless::SharedConnState state;
  ASSERT_TRUE(wait([&] {
    zul::seamless::for_each([&](const zul::seamless::SharedConnState &s) {
      if (s->is_active() && s->input_handler()) state = s;
    });
    return state != nullptr;
  })) << "seamless mode started with the connection's translator";
  {
    // The connection reads the display's seamless slot: the focus it
    // reports as the application becomes active is the seamless windows'.
    zul::testing::LogCapture capture;
    zul::cocoa::platform::post(zul::cocoa::platform::kApplicationDidBecomeActive);
    ASSERT_TRUE(wait([&] {
      for (const auto &l : capture.lines())
        if (l.find("seamless_active=true app_active=true focused=true") != std::string::npos) return true;
      return false;
    })) << ::testing::PrintToString(capture.lines());
  }
  for (std::uint8_t kind : {0, 1}) {
    zul::seamless::KeyEventRecord a;
    a.key_code = kVkA;
    a.characters = "a";
    a.characters_ignoring_modifiers = "a";
    zul::seamless::forward_keyboard_event(*state, a, kind);
  }
  ASSERT_TRUE(wait_seen(2)) << ::testing::PrintToString(seen());
  EXPECT_EQ(seen(), (std::vector<std::string>{"down a", "up a"}));
  zul_cocoa_connection_proxy_disable_seamless(handle_);
  ASSERT_TRUE(wait([&] { return !state->is_active() || !state->input_handler(); }));
}

TEST_F(CocoaInputRoad, ATriggeredShortcutIsTypedAndARegisteredOneStaysLocal) {
  ASSERT_NO_FATAL_FAILURE(connect_with_input());
  keyboard_->triggerShortcut(*shift_f11());
  ASSERT_TRUE(wait_seen(4)) << ::testing::PrintToString(seen());
  EXPECT_EQ(seen(), (std::vector<std::string>{"sdown Shift", "sdown F11", "sup F11", "sup Shift"}));

  int fired = 0;
  ASSERT_TRUE(keyboard_->registerShortcut(*shift_f11(), [&] { ++fired; }));
  // A key item without a name is refused and changes nothing.
  EXPECT_FALSE(keyboard_->registerShortcut(*ZulCocoaShortcut::initWith({nullptr}), [] {}));
  input_->clear_messages();
  key(kVkShift, kShiftFlag, nullptr, 2);
  key(kVkF11, kShiftFlag, "", 0);
  ASSERT_TRUE(wait([&] { return fired == 1; }));
  key(kVkF11, kShiftFlag, "", 1);
  key(kVkShift, 0, nullptr, 2);
  // Then a plain key, so that everything before it has been delivered.
  key(kVkA, 0, "a", 0);
  ASSERT_TRUE(wait([&] {
    auto s = seen();
    return !s.empty() && s.back() == "down a";
  })) << ::testing::PrintToString(seen());
  // The press of F11 stayed local (its release goes, as every release does,
  // and a server has no F11 down to let go of).
  for (const auto &event : seen()) EXPECT_NE(event, "sdown F11");
  EXPECT_EQ(fired, 1);

  EXPECT_TRUE(keyboard_->unregisterShortcut(*shift_f11()));
  EXPECT_FALSE(keyboard_->unregisterShortcut(*shift_f11()));
}

}  // namespace
