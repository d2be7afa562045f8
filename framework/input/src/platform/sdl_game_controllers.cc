// Game controllers through SDL2's game-controller subsystem, read on a
// thread of their own.
#include "platform/game_controllers.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <zul/log.hpp>

namespace zul::input::platform {
namespace {

constexpr const char *kSdlTarget = "ZUL:gamepad";

// Posts `fn` to `context` as a one-shot callback, at the default priority
// (a controller's input must not wait behind a busy main loop's frames).
void sdl_post(GMainContext *context, std::function<void()> fn) {
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

std::int32_t sdl_button_index(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return 0;
    case SDL_CONTROLLER_BUTTON_B: return 1;
    case SDL_CONTROLLER_BUTTON_X: return 2;
    case SDL_CONTROLLER_BUTTON_Y: return 3;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return 4;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return 5;
    case SDL_CONTROLLER_BUTTON_BACK: return 8;
    case SDL_CONTROLLER_BUTTON_START: return 9;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return 10;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return 11;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return 12;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return 13;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 14;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 15;
    case SDL_CONTROLLER_BUTTON_TOUCHPAD: return 17;
    default: return -1;  // guide, paddles, misc: not in the gamepad table
  }
}

std::int32_t sdl_family(SDL_GameController *controller) {
  switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5: return 2;
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE: return 1;
    default: {
      const char *name = SDL_GameControllerName(controller);
      if (name != nullptr && std::string_view(name).find("Xbox") != std::string_view::npos) return 1;
      return -1;
    }
  }
}

class SdlGameControllers final : public GameControllers {
 public:
  ~SdlGameControllers() override { stop(); }

  void start(GMainContext *context, ControllerEvents events) override {
    stop();
    running_ = true;
    context_ = g_main_context_ref(context);
    events_ = std::make_shared<ControllerEvents>(std::move(events));
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    g_main_context_unref(context_);
    context_ = nullptr;
    // Reports already posted find the events gone.
    events_.reset();
  }

  bool rumble(std::int32_t id, double low, double high, std::uint32_t duration_ms, std::string &error) override {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) {
      error = "controller not connected";
      return false;
    }
    auto level = [](double v) { return static_cast<Uint16>(std::lround(std::clamp(v, 0.0, 1.0) * 0xFFFF)); };
    if (SDL_GameControllerRumble(it->second, level(low), level(high), duration_ms) != 0) {
      error = SDL_GetError();
      return false;
    }
    return true;
  }

 private:
  // Reports hold the events weakly: a stop drops them.
  template <typename Fn>
  void post(Fn fn) {
    std::weak_ptr<ControllerEvents> weak = events_;
    sdl_post(context_, [weak, fn = std::move(fn)] {
      if (auto events = weak.lock()) fn(*events);
    });
  }

  // Opens the device at `index` once; its description, or none.
  std::optional<ControllerInfo> open_device(int index) {
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    {
      std::lock_guard lock(mutex_);
      if (open_.contains(id) || bare_.contains(id)) return std::nullopt;
    }
    ControllerInfo info;
    info.id = id;
    if (const char *name = SDL_JoystickNameForIndex(index)) info.name = name;
    if (!SDL_IsGameController(index)) {
      bare_.insert(id);
      return info;
    }
    SDL_GameController *controller = SDL_GameControllerOpen(index);
    if (controller == nullptr) {
      ZUL_LOG_WARN(kSdlTarget, "Cannot open game controller {}: {}", index, SDL_GetError());
      return std::nullopt;
    }
    info.has_gamepad_profile = true;
    info.family = sdl_family(controller);
    info.has_rumble = SDL_GameControllerHasRumble(controller) == SDL_TRUE;
    std::lock_guard lock(mutex_);
    open_[id] = controller;
    return info;
  }

  void run() {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0) {
      ZUL_LOG_WARN(kSdlTarget, "Game controllers unavailable: {}", SDL_GetError());
      quit_sdl_if_unused();
      return;
    }
    std::vector<ControllerInfo> existing;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (auto info = open_device(i)) existing.push_back(*info);
    post([existing](ControllerEvents &e) {
      if (e.existing) e.existing(existing);
    });
    while (running_) {
      SDL_Event event;
      // Without a video subsystem SDL's wait polls every millisecond: a
      // thousand wake-ups a second for the whole session, gamepad or not.
      // With none open only a plug-in can come, which a tenth of a second
      // finds soon enough; an open one's input keeps SDL's pace.
      bool any_open = false;
      {
        std::lock_guard lock(mutex_);
        any_open = !open_.empty();
      }
      if (!any_open) {
        if (SDL_PollEvent(&event) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
          continue;
        }
      } else if (SDL_WaitEventTimeout(&event, 50) == 0) {
        continue;
      }
      switch (event.type) {
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_JOYDEVICEADDED:
          if (auto info = open_device(event.cdevice.which)) post([info = *info](ControllerEvents &e) {
              if (e.connected) e.connected(info);
            });
          break;
        case SDL_CONTROLLERDEVICEREMOVED:
        case SDL_JOYDEVICEREMOVED: {
          const std::int32_t id = event.cdevice.which;
          bool known = false;
          {
            std::lock_guard lock(mutex_);
            if (auto it = open_.find(id); it != open_.end()) {
              SDL_GameControllerClose(it->second);
              open_.erase(it);
              known = true;
            }
          }
          known = bare_.erase(id) > 0 || known;
          if (known) post([id](ControllerEvents &e) {
              if (e.disconnected) e.disconnected(id);
            });
          break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
          const std::int32_t index = sdl_button_index(event.cbutton.button);
          if (index < 0) break;
          const std::int32_t id = event.cbutton.which;
          const bool pressed = event.cbutton.state == SDL_PRESSED;
          post([id, index, pressed](ControllerEvents &e) {
            if (e.button) e.button(id, static_cast<std::uint32_t>(index), pressed);
          });
          break;
        }
        case SDL_CONTROLLERAXISMOTION: {
          const std::int32_t id = event.caxis.which;
          const int axis = event.caxis.axis;
          if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) break;
          float value = std::clamp(static_cast<float>(event.caxis.value) / 32767.0f, -1.0f, 1.0f);
          // SDL's sticks grow downwards; the protocol's y grows upwards.
          if (axis == SDL_CONTROLLER_AXIS_LEFTY || axis == SDL_CONTROLLER_AXIS_RIGHTY) value = -value;
          post([id, axis, value](ControllerEvents &e) {
            if (e.axis) e.axis(id, static_cast<std::uint32_t>(axis), value);
          });
          break;
        }
        default: break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (auto &[id, controller] : open_) SDL_GameControllerClose(controller);
      open_.clear();
    }
    bare_.clear();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
    quit_sdl_if_unused();
  }

  // SDL keeps the hint set above and its own records (this thread's error
  // text among them) until SDL_Quit, past the last subsystem's end: once no
  // subsystem is left (another user of SDL in the process may hold one),
  // they are freed.
  static void quit_sdl_if_unused() {
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }

  std::atomic<bool> running_{false};
  static constexpr int kIdlePollMs = 100;
  std::thread thread_;
  GMainContext *context_ = nullptr;
  std::shared_ptr<ControllerEvents> events_;
  std::mutex mutex_;
  std::map<SDL_JoystickID, SDL_GameController *> open_;
  std::set<SDL_JoystickID> bare_;
};

}  // namespace

std::unique_ptr<GameControllers> sdl_game_controllers() { return std::make_unique<SdlGameControllers>(); }

}  // namespace zul::input::platform
