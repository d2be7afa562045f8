// The gamepad component with SDL2 virtual game controllers (fake rumble
// motors record what they are asked to play), against the test server: slots
// in order, pending and refused slots, dead zone, direction-pad bits,
// vibration clamp and stop, rebinding.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <zul/input/gamepad.hpp>

#include "platform/game_controllers.hpp"

namespace gp = zul::input::gamepad;

namespace {

TEST(GamepadValues, DeadZoneDirectionPadAndVibrationLevels) {
  EXPECT_EQ(gp::dead_zone(0.05f), 0.0f);
  EXPECT_EQ(gp::dead_zone(0.1f), 0.0f);
  EXPECT_EQ(gp::dead_zone(-0.1f), 0.0f);
  EXPECT_EQ(gp::dead_zone(0.2f), 0.2f);
  EXPECT_EQ(static_cast<double>(gp::dead_zone(0.2f)), static_cast<double>(0.2f)) << "widened exactly";
  EXPECT_EQ(gp::dead_zone(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(gp::dpad_bits(0, 1), 1u << 12);
  EXPECT_EQ(gp::dpad_bits(-1, -1), (1u << 13) | (1u << 14));
  EXPECT_EQ(gp::dpad_bits(1, 0), 1u << 15);
  EXPECT_EQ(gp::dpad_bits(0, 0), 0u);
  EXPECT_EQ(gp::vibration_level(1.7), 1.0);
  EXPECT_EQ(gp::vibration_level(0.5), 0.5);
  EXPECT_EQ(gp::vibration_level(-0.3), std::nullopt);
  EXPECT_EQ(gp::vibration_level(0.0), std::nullopt);
  EXPECT_EQ(gp::vibration_level(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(gp::vibration_level(std::nan("")), std::nullopt);
}

}  // namespace

// ---- with a client, the test server and virtual controllers ----------------

#include "client_input_fixture.hpp"

namespace {

struct Rumbles {
  std::mutex mutex;
  std::vector<std::pair<int, int>> played;
};

int record_rumble(void *userdata, Uint16 low, Uint16 high) {
  auto *r = static_cast<Rumbles *>(userdata);
  std::lock_guard lock(r->mutex);
  r->played.emplace_back(low, high);
  return 0;
}

class GamepadClient : public zul::input::test::ClientInputFixture {
 protected:
  void SetUp() override {
    ClientInputFixture::SetUp();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
  }
  void TearDown() override {
    ClientInputFixture::TearDown();
    for (SDL_Joystick *j : joysticks_) SDL_JoystickClose(j);
    joysticks_.clear();
    while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }

  // A virtual game controller of the given USB identity; returns its joystick.
  SDL_Joystick *attach(Uint16 vendor, Uint16 product, const char *name, Rumbles *rumbles) {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    desc.userdata = rumbles;
    desc.Rumble = rumbles != nullptr ? record_rumble : nullptr;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_Joystick *j = SDL_JoystickOpen(index);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    joysticks_.push_back(j);
    return j;
  }

  ZulGamepad *gamepad() {
    return ZUL_GAMEPAD(zul::session::client::component(client_, zul::session::ClientComponent::Gamepad));
  }

  const Zul__Input__GamepadEvent *last_event() {
    auto events = input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_EVENT);
    return events.empty() ? nullptr : events.back()->gamepad_event;
  }

  std::vector<SDL_Joystick *> joysticks_;
};

TEST_F(GamepadClient, SlotsEventsVibrationAndRebinding) {
  Rumbles rumbles;
  SDL_Joystick *xbox = attach(0x045e, 0x028e, "Virtual X360", &rumbles);
  attach(0x054c, 0x05c4, "Virtual DS4", nullptr);
  connect(8);
  activate(5);
  auto requests = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->gamepad_connection_request->device_id, 0u);
  EXPECT_EQ(static_cast<int>(requests[0]->gamepad_connection_request->device_type), 1) << "X360";
  EXPECT_EQ(requests[1]->gamepad_connection_request->device_id, 1u);
  EXPECT_EQ(static_cast<int>(requests[1]->gamepad_connection_request->device_type), 2) << "Ds4";
  EXPECT_EQ(gp::slot_state(gamepad()).pending, 0b11);

  // Slot 1 refused: freed. Slot 0 accepted: its changes flow.
  input_server_->send_gamepad_connection_response(1, 3);
  input_server_->send_gamepad_connection_response(0, 1);
  ASSERT_TRUE(loop_.run_until([&] { return gp::slot_state(gamepad()).pending == 0; }));
  EXPECT_EQ(gp::slot_state(gamepad()).assigned, 0b01);

  SDL_JoystickSetVirtualButton(xbox, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  ASSERT_TRUE(loop_.run_until([&] { return last_event() != nullptr; }));
  EXPECT_EQ(last_event()->device_id, 0u);
  ASSERT_EQ(last_event()->n_buttons_pressed, 1u);
  EXPECT_EQ(last_event()->buttons_pressed[0]->button_id, 0u);
  SDL_JoystickSetVirtualButton(xbox, SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_PRESSED);
  SDL_JoystickSetVirtualButton(xbox, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_PRESSED);
  ASSERT_TRUE(loop_.run_until([&] { return last_event()->n_buttons_pressed == 3; }));
  EXPECT_EQ(last_event()->buttons_pressed[1]->button_id, 12u);
  EXPECT_EQ(last_event()->buttons_pressed[2]->button_id, 14u);
  // A stick at x 0.05, y up 0.5: x is 0 and listed, y positive upwards.
  SDL_JoystickSetVirtualAxis(xbox, SDL_CONTROLLER_AXIS_LEFTX, 1638);
  SDL_JoystickSetVirtualAxis(xbox, SDL_CONTROLLER_AXIS_LEFTY, -16384);
  ASSERT_TRUE(loop_.run_until([&] { return last_event()->n_axes_moved == 2; }));
  EXPECT_EQ(last_event()->axes_moved[0]->axis_id, 0u);
  EXPECT_EQ(last_event()->axes_moved[0]->value, 0.0);
  EXPECT_EQ(last_event()->axes_moved[1]->axis_id, 1u);
  EXPECT_NEAR(last_event()->axes_moved[1]->value, 0.5, 0.001);

  // Vibration: clamped, then stopped.
  input_server_->send_gamepad_vibration(0, {1.7, -0.3});
  input_server_->send_gamepad_vibration(0, {0.0});
  input_server_->send_gamepad_vibration(9, {0.5});  // no such slot: only logged
  ASSERT_TRUE(loop_.run_until([&] {
    std::lock_guard lock(rumbles.mutex);
    return rumbles.played.size() >= 2;
  }));
  {
    std::lock_guard lock(rumbles.mutex);
    EXPECT_EQ(rumbles.played[0], std::make_pair(0xFFFF, 0));
    EXPECT_EQ(rumbles.played[1], std::make_pair(0, 0));
  }

  // A new binding keeps the slots and discovery as they are: no controller
  // is offered to it again, and the slot's changes go on to it (what the
  // channel sends arrives in order, so a request would come before them).
  input_server_->clear_messages();
  gp::set_input_channel(gamepad(), channel_);
  EXPECT_EQ(gp::slot_state(gamepad()).assigned, 0b01);
  EXPECT_TRUE(gp::slot_state(gamepad()).discovering);
  SDL_JoystickSetVirtualButton(xbox, SDL_CONTROLLER_BUTTON_B, SDL_PRESSED);
  ASSERT_TRUE(loop_.run_until([&] { return last_event() != nullptr && last_event()->n_buttons_pressed == 4; }));
  EXPECT_EQ(last_event()->device_id, 0u);
  EXPECT_TRUE(input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST).empty());

  // The service going away ends discovery: the assigned slot is released.
  input_server_->clear_messages();
  input_server_->send_status(5, 0);
  auto releases = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_DISCONNECTION_REQUEST, 1);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0]->gamepad_disconnection_request->device_id, 0u);
  EXPECT_FALSE(gp::slot_state(gamepad()).discovering);
}

TEST_F(GamepadClient, APendingSlotStaysBlockedUntilTheServerAnswers) {
  attach(0x045e, 0x028e, "Virtual X360", nullptr);
  connect(8);
  activate(5);
  wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST, 1);
  // The controller leaves while its request is pending.
  SDL_JoystickClose(joysticks_.back());
  joysticks_.pop_back();
  SDL_JoystickDetachVirtual(0);
  auto releases = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_DISCONNECTION_REQUEST, 1);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(gp::slot_state(gamepad()).assigned, 0);
  EXPECT_EQ(gp::slot_state(gamepad()).pending, 1) << "blocked until the answer";
  // A new controller takes slot 1 meanwhile.
  attach(0x054c, 0x05c4, "Virtual DS4", nullptr);
  auto requests = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]->gamepad_connection_request->device_id, 1u);
  // The late acceptance only clears the pending bit.
  input_server_->send_gamepad_connection_response(0, 1);
  ASSERT_TRUE(loop_.run_until([&] { return (gp::slot_state(gamepad()).pending & 1) == 0; }));
  EXPECT_EQ(gp::slot_state(gamepad()).assigned, 0b10);
}

}  // namespace

// The controllers' thread is the process's only user of SDL in the viewer:
// once it stops, SDL holds nothing of it (the hint it set and SDL's own
// records stayed until SDL_Quit, and LeakSanitizer reported them when the
// viewer ended).
TEST(SdlGameControllers, StoppedLeaveNothingOfSdlBehind) {
  ASSERT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u) << "another test left SDL initialised";
  ASSERT_EQ(std::getenv(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), nullptr);
  GMainContext *context = g_main_context_new();
  auto controllers = zul::input::platform::sdl_game_controllers();
  bool started = false;
  zul::input::platform::ControllerEvents events;
  events.existing = [&started](std::vector<zul::input::platform::ControllerInfo>) { started = true; };
  controllers->start(context, std::move(events));
  ASSERT_TRUE(zul::testing::iterate_until([&] { return started; }, std::chrono::seconds(10), context))
      << "the controllers' thread never listed the controllers";
  EXPECT_NE(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), nullptr);
  controllers->stop();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
  EXPECT_EQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), nullptr)
      << "SDL still holds the hint the controllers' thread set";
  controllers.reset();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}
