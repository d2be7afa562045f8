// Game controllers as the gamepad component sees them: connections,
// disconnections, button and axis changes, and rumble. On Linux they come
// from SDL2's game-controller subsystem (no windows), read on a thread of
// its own; every report is handed to the component's main context as a
// one-shot idle callback at the default idle priority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

namespace zul::input::platform {

// One controller as the subsystem reports it.
struct ControllerInfo {
  std::int32_t id = -1;  // stable while the controller stays connected
  std::string name;
  // Whether the subsystem knows its layout (a game controller, not a bare
  // joystick): only those are offered.
  bool has_gamepad_profile = false;
  // The protocol's gamepad type: 0 unspecified, 1 X360, 2 Ds4; -1 when the
  // family was not recognised.
  std::int32_t family = -1;
  bool has_rumble = false;
};

// Reports, run on the main context given to `start`.
struct ControllerEvents {
  // The controllers present when the subsystem started, in its order.
  std::function<void(std::vector<ControllerInfo>)> existing;
  std::function<void(ControllerInfo)> connected;
  std::function<void(std::int32_t id)> disconnected;
  // Button index of the gamepad table (0..17), pressed or released.
  std::function<void(std::int32_t id, std::uint32_t button, bool pressed)> button;
  // Axis index (0..5) and its value: sticks -1..1 with y positive upwards,
  // triggers 0..1.
  std::function<void(std::int32_t id, std::uint32_t axis, float value)> axis;
};

class GameControllers {
 public:
  virtual ~GameControllers() = default;
  // Starts reading; reports go to `context`.
  virtual void start(GMainContext *context, ControllerEvents events) = 0;
  // Stops reading and closes every controller; no report follows.
  virtual void stop() = 0;
  // Plays both motors (0..1) for `duration_ms`; 0 and 0 stop them. False
  // with `error` set when the controller refused.
  virtual bool rumble(std::int32_t id, double low, double high, std::uint32_t duration_ms, std::string &error) = 0;
};

// The SDL2 implementation.
std::unique_ptr<GameControllers> sdl_game_controllers();

}  // namespace zul::input::platform
