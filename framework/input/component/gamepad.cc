// ZulGamepad: controller discovery while the gamepad service is active, the
// slot table and its connection handshake with the server, input changes
// to gamepad events, and vibration.
#include <zul/input/gamepad.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <wuk/runtime/quote.h>
#include <zul/channel/channel_handle.hpp>
#include <zul/core/main-context.hpp>
#include <zul/input/input_channel.hpp>

#include "component/component_status.h"
#include "platform/game_controllers.hpp"

namespace {

constexpr const char *kGamepadTarget = "ZUL:gamepad";

enum { GAMEPAD_PROP_0, GAMEPAD_PROP_STATUS, GAMEPAD_N_PROPS };
GParamSpec *gamepad_props[GAMEPAD_N_PROPS];

struct GamepadController {
  std::int32_t controller = -1;
  // An axis stays empty until its first report, so events list only the axes that have a known
  // value, not six zeros.
  std::array<std::optional<double>, 6> axes;
  std::uint32_t buttons = 0;
  std::int32_t type = 0;
  bool has_rumble = false;
};

}  // namespace

struct GamepadPrivate {
  zul::channel::ChannelHandle<ZulInputChannel> channel;
  std::unique_ptr<zul::input::platform::GameControllers> controllers;
  bool discovering = false;
  // slots[i] is filled exactly when bit i of assigned is set, and each change has to touch both. A
  // pending bit is separate: it may outlive its slot when the controller leaves before the server
  // has answered. The masks have 16 bits, so kSlots must not be greater than 16.
  std::array<std::optional<GamepadController>, zul::input::gamepad::kSlots> slots;
  std::uint16_t assigned = 0;
  std::uint16_t pending = 0;
};

struct _ZulGamepad {
  GObject parent_instance;
  // GObject allocates and frees the instance without running C++ constructors or destructors, so
  // the C++ members live in a separate block that init creates and finalize deletes.
  GamepadPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulGamepad, zul_gamepad, G_TYPE_OBJECT)

namespace {

GamepadPrivate &gamepad_priv(ZulGamepad *self) { return *self->priv; }

ZulFeatureStatus gamepad_status(ZulGamepad *self) {
  ZulInputChannel *c = gamepad_priv(self).channel.channel();
  if (c == nullptr) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  ZulFeatureStatus s = zul_input_channel_get_gamepad_status(c);
  g_object_unref(c);
  return s;
}

// Runs `fn` with a new reference to the bound channel, if any.
template <typename Fn>
bool gamepad_with_channel(ZulGamepad *self, Fn fn) {
  ZulInputChannel *c = gamepad_priv(self).channel.channel();
  if (c == nullptr) return false;
  fn(c);
  g_object_unref(c);
  return true;
}

std::optional<std::uint32_t> gamepad_slot_of(ZulGamepad *self, std::int32_t controller) {
  GamepadPrivate &p = gamepad_priv(self);
  for (std::uint32_t i = 0; i < zul::input::gamepad::kSlots; ++i)
    if (p.slots[i] && p.slots[i]->controller == controller) return i;
  return std::nullopt;
}

void gamepad_request_slot(ZulGamepad *self, std::uint32_t slot) {
  GamepadPrivate &p = gamepad_priv(self);
  // The bit is set before the request goes out, so that the answer finds it pending; an answer
  // without the bit is ignored. The slot must already be filled, since its type is read from
  // there.
  p.pending |= static_cast<std::uint16_t>(1u << slot);
  const std::int32_t type = p.slots[slot]->type;
  gamepad_with_channel(self, [&](ZulInputChannel *c) {
    zul::input::input_channel::send_gamepad_connection_request(c, slot, type);
  });
}

void gamepad_connected(ZulGamepad *self, const zul::input::platform::ControllerInfo &info) {
  GamepadPrivate &p = gamepad_priv(self);
  if (!p.discovering) return;
  if (!info.has_gamepad_profile) {
    ZUL_LOG_WARN(kGamepadTarget, "Gamepad has no extended gamepad profile, ignoring");
    return;
  }
  if (gamepad_slot_of(self, info.id)) {
    ZUL_LOG_WARN(kGamepadTarget, "Gamepad has already been assigned");
    return;
  }
  std::optional<std::uint32_t> slot;
  // Takes the lowest slot free in both masks. A slot whose controller left before the server
  // answered is still pending and is passed over, so a late answer cannot be taken for the new
  // controller's: with assigned 0 and pending 0b01, the search moves on to slot 1.
  for (std::uint32_t i = 0; i < zul::input::gamepad::kSlots && !slot; ++i)
    if (((p.assigned | p.pending) & (1u << i)) == 0) slot = i;
  if (!slot) {
    ZUL_LOG_WARN(kGamepadTarget, "No free gamepad slot available");
    return;
  }
  if (!p.channel.is_set()) {
    ZUL_LOG_WARN(kGamepadTarget, "No channel available, ignoring gamepad connection");
    return;
  }
  GamepadController controller;
  controller.controller = info.id;
  controller.has_rumble = info.has_rumble;
  if (info.family >= 0) {
    controller.type = info.family;
  } else {
    std::string quoted = wuk::debug_quoted(info.name);
    ZUL_LOG_WARN(kGamepadTarget, "Unknown gamepad product category: '{}'; Using Unspecified",
                 quoted.substr(1, quoted.size() - 2));
    controller.type = 0;
  }
  // The slot is filled before the request, which reads the type from it and marks it pending.
  // Input from this controller is dropped until the server accepts.
  p.slots[*slot] = controller;
  p.assigned |= static_cast<std::uint16_t>(1u << *slot);
  {
    std::string quoted = wuk::debug_quoted(info.name);
    ZUL_LOG_INFO(kGamepadTarget, "Gamepad connected: '{}' ({}, slot {})", quoted.substr(1, quoted.size() - 2),
                 controller.type, *slot);
  }
  gamepad_request_slot(self, *slot);
}

void gamepad_disconnected(ZulGamepad *self, std::int32_t controller) {
  GamepadPrivate &p = gamepad_priv(self);
  auto slot = gamepad_slot_of(self, controller);
  if (!slot) {
    ZUL_LOG_WARN(kGamepadTarget, "Received disconnect for unknown controller, ignoring");
    return;
  }
  p.slots[*slot].reset();
  // Only the assigned bit goes. If the connection request was still unanswered, its pending bit
  // stays and keeps the slot out of use until the server answers.
  p.assigned &= static_cast<std::uint16_t>(~(1u << *slot));
  gamepad_with_channel(self, [&](ZulInputChannel *c) {
    ZUL_LOG_INFO(kGamepadTarget, "Sending gamepad '{}' disconnection request", *slot);
    zul::input::input_channel::send_gamepad_disconnection_request(c, *slot);
  });
}

// After every change of a slot's state: the event, when a channel is bound.
void gamepad_send_state(ZulGamepad *self, std::uint32_t slot) {
  GamepadPrivate &p = gamepad_priv(self);
  if (!p.slots[slot]) return;
  const GamepadController &g = *p.slots[slot];
  // The event is a full snapshot, not a difference: a released button is shown by its absence. A
  // mask of 0x1001 gives the list 0, 12.
  std::vector<std::uint32_t> buttons;
  for (std::uint32_t bit = 0; bit < 32; ++bit)
    if (g.buttons & (1u << bit)) buttons.push_back(bit);
  std::vector<std::pair<std::uint32_t, double>> axes;
  for (std::uint32_t i = 0; i < g.axes.size(); ++i)
    if (g.axes[i]) axes.emplace_back(i, *g.axes[i]);
  gamepad_with_channel(self, [&](ZulInputChannel *c) {
    zul::input::input_channel::send_gamepad_event(c, slot, std::move(buttons), std::move(axes));
  });
}

// Input changes apply only to accepted controllers (their handlers are in
// place once the server accepted).
std::optional<std::uint32_t> gamepad_live_slot(ZulGamepad *self, std::int32_t controller) {
  auto slot = gamepad_slot_of(self, controller);
  if (!slot || (gamepad_priv(self).pending & (1u << *slot))) return std::nullopt;
  return slot;
}

void gamepad_button(ZulGamepad *self, std::int32_t controller, std::uint32_t button, bool pressed) {
  auto slot = gamepad_live_slot(self, controller);
  if (!slot) return;
  std::uint32_t &mask = gamepad_priv(self).slots[*slot]->buttons;
  // The bit number equals the button number, so button has to be below 32.
  mask = pressed ? (mask | (1u << button)) : (mask & ~(1u << button));
  gamepad_send_state(self, *slot);
}

void gamepad_axis(ZulGamepad *self, std::int32_t controller, std::uint32_t axis, float value) {
  auto slot = gamepad_live_slot(self, controller);
  if (!slot || axis >= 6) return;
  // Values inside the dead zone are stored as 0 and still sent, which lets the server see a stick
  // return to rest: 0.05 becomes 0, while -0.5 stays.
  gamepad_priv(self).slots[*slot]->axes[axis] = static_cast<double>(zul::input::gamepad::dead_zone(value));
  gamepad_send_state(self, *slot);
}

void gamepad_start_discovery(ZulGamepad *self) {
  GamepadPrivate &p = gamepad_priv(self);
  if (p.discovering) return;
  // Set before the start, because gamepad_connected drops reports while it is false, and that
  // includes the list of controllers already attached.
  p.discovering = true;
  ZUL_LOG_INFO(kGamepadTarget, "Starting gamepad discovery");
  if (!p.controllers) p.controllers = zul::input::platform::sdl_game_controllers();
  // Every report holds the component weakly.
  auto weak = std::shared_ptr<GWeakRef>(g_new0(GWeakRef, 1), [](GWeakRef *w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  // GLib records the address of a GWeakRef, so it cannot simply be copied or moved. The closures
  // share one heap instance, which is cleared when the last of them goes.
  g_weak_ref_init(weak.get(), self);
  auto with_self = [weak](auto fn) {
    return [weak, fn](auto &&...args) {
      // The upgrade gives a strong reference that keeps the component alive while fn runs, or null
      // once the component is gone, in which case the report is dropped.
      auto *self = static_cast<ZulGamepad *>(g_weak_ref_get(weak.get()));
      if (self == nullptr) return;
      fn(self, std::forward<decltype(args)>(args)...);
      g_object_unref(self);
    };
  };
  zul::input::platform::ControllerEvents events;
  events.existing = with_self([](ZulGamepad *s, std::vector<zul::input::platform::ControllerInfo> list) {
    ZUL_LOG_INFO(kGamepadTarget, "Found {} existing gamepads", list.size());
    for (const auto &info : list) gamepad_connected(s, info);
    ZUL_LOG_INFO(kGamepadTarget, "Gamepad discovery started");
  });
  events.connected = with_self([](ZulGamepad *s, zul::input::platform::ControllerInfo info) { gamepad_connected(s, info); });
  events.disconnected = with_self([](ZulGamepad *s, std::int32_t id) { gamepad_disconnected(s, id); });
  events.button = with_self([](ZulGamepad *s, std::int32_t id, std::uint32_t b, bool pressed) {
    gamepad_button(s, id, b, pressed);
  });
  events.axis = with_self([](ZulGamepad *s, std::int32_t id, std::uint32_t a, float v) { gamepad_axis(s, id, a, v); });
  p.controllers->start(zul::main_context(), std::move(events));
  ZUL_LOG_DEBUG(kGamepadTarget, "Gamepad notifications set up");
}

void gamepad_stop_discovery(ZulGamepad *self) {
  GamepadPrivate &p = gamepad_priv(self);
  if (!p.discovering) return;
  // The flag is cleared before the platform side is stopped, so a connect report that still
  // arrives is refused.
  p.discovering = false;
  if (p.controllers) p.controllers->stop();
  // Runs before the masks are cleared, as assigned tells which slots to give up. A slot still
  // waiting for its answer is included if its controller is present. Answers that come after the
  // stop find no pending bit and are ignored.
  gamepad_with_channel(self, [&](ZulInputChannel *c) {
    for (std::uint32_t i = 0; i < zul::input::gamepad::kSlots; ++i)
      if (p.assigned & (1u << i)) zul::input::input_channel::send_gamepad_disconnection_request(c, i);
  });
  for (auto &slot : p.slots) slot.reset();
  p.assigned = 0;
  p.pending = 0;
  ZUL_LOG_INFO(kGamepadTarget, "Gamepad discovery stopped");
}

void gamepad_on_status(GObject *, GParamSpec *, gpointer data) {
  auto *self = ZUL_GAMEPAD(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                             "notify::gamepad-status"));
  if (self == nullptr) return;
  const ZulFeatureStatus status = gamepad_status(self);
  ZUL_LOG_INFO(kGamepadTarget, "Notifying gamepad status ({})", zul::input::detail::feature_status_nick(status));
  g_object_notify_by_pspec(G_OBJECT(self), gamepad_props[GAMEPAD_PROP_STATUS]);
  // Other statuses leave discovery as it is. Both calls return at once when discovery is already
  // in the wanted state, so a repeated notification changes nothing.
  if (status == ZUL_FEATURE_STATUS_ACTIVE) gamepad_start_discovery(self);
  if (status == ZUL_FEATURE_STATUS_NOT_AVAILABLE) gamepad_stop_discovery(self);
  g_object_unref(self);
}

void gamepad_on_response(ZulInputChannel *, guint slot, gboolean accepted, gpointer data) {
  auto *self = ZUL_GAMEPAD(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                             "gamepad-connection-response"));
  if (self == nullptr) return;
  GamepadPrivate &p = gamepad_priv(self);
  // The range check comes first, because slot is used below as a shift count and as an index.
  if (slot >= zul::input::gamepad::kSlots) {
    ZUL_LOG_WARN(kGamepadTarget, "Gamepad '{}' connection response out of range, ignoring", slot);
  } else if ((p.pending & (1u << slot)) == 0) {
    ZUL_LOG_WARN(kGamepadTarget, "Gamepad '{}' connection response without pending request, ignoring", slot);
  } else {
    // Any answer ends the wait, accepted or not, and a slot that no controller holds becomes free
    // for reuse.
    p.pending &= static_cast<std::uint16_t>(~(1u << slot));
    if (accepted && p.slots[slot]) {
      ZUL_LOG_INFO(kGamepadTarget, "Gamepad '{}' connected, type: '{}'", slot, p.slots[slot]->type);
    } else if (accepted) {
      ZUL_LOG_WARN(kGamepadTarget, "Gamepad '{}' connected but already unmapped, ignoring", slot);
    } else {
      // The controller may have left while the request was pending; its slot and assigned bit are
      // then already cleared.
      const bool had = p.slots[slot].has_value();
      p.slots[slot].reset();
      if (had) p.assigned &= static_cast<std::uint16_t>(~(1u << slot));
      ZUL_LOG_WARN(kGamepadTarget, "Gamepad '{}' failed to connect. Unmap status was {}", slot, had);
    }
  }
  g_object_unref(self);
}

void gamepad_on_disconnected(ZulInputChannel *, guint slot, gpointer data) {
  auto *self = ZUL_GAMEPAD(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                             "gamepad-disconnected"));
  if (self == nullptr) return;
  GamepadPrivate &p = gamepad_priv(self);
  if (slot < zul::input::gamepad::kSlots) {
    // The answer to the pending request is still due and decides the slot, so this notice changes
    // nothing.
    if (p.pending & (1u << slot)) {
      ZUL_LOG_WARN(kGamepadTarget, "Gamepad '{}' disconnect while connection pending, ignoring", slot);
    } else if (p.slots[slot]) {
      // The notice came from the channel, so no disconnection request goes back. The controller
      // may still be plugged in, but its input finds no slot and is dropped.
      p.slots[slot].reset();
      p.assigned &= static_cast<std::uint16_t>(~(1u << slot));
      ZUL_LOG_INFO(kGamepadTarget, "Gamepad {} disconnected", slot);
    }
  }
  g_object_unref(self);
}

// The left value drives the low motor and the right value the high one: left 0.5 and right 0 ask
// for 0.5 and 0.0, for kVibrationMs. An empty slot only logs a warning, and a controller without
// rumble is skipped silently.
void gamepad_play(ZulGamepad *self, std::uint32_t slot, double left, double right) {
  GamepadPrivate &p = gamepad_priv(self);
  if (slot >= zul::input::gamepad::kSlots || !p.slots[slot]) {
    ZUL_LOG_WARN(kGamepadTarget, "Controller {} not found for vibration", slot);
    return;
  }
  if (!p.slots[slot]->has_rumble || !p.controllers) return;
  // Both motors in one request: a motor with no level is silenced, and each
  // request replaces what was playing.
  const double low = zul::input::gamepad::vibration_level(left).value_or(0.0);
  const double high = zul::input::gamepad::vibration_level(right).value_or(0.0);
  std::string error;
  if (!p.controllers->rumble(p.slots[slot]->controller, low, high, zul::input::gamepad::kVibrationMs, error))
    ZUL_LOG_WARN(kGamepadTarget, "Failed to play on {} haptics: {}", "controller", error);
}

void gamepad_on_vibration(ZulInputChannel *, guint slot, gdouble left, gdouble right, gpointer data) {
  auto *self = ZUL_GAMEPAD(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                             "gamepad-vibration"));
  if (self == nullptr) return;
  gamepad_play(self, slot, left, right);
  g_object_unref(self);
}

gulong gamepad_connect(ZulInputChannel *c, ZulGamepad *self, const char *signal, GCallback callback) {
  // The handler holds the component weakly, so the channel does not keep it alive and a late
  // signal finds null. GLib frees the holder through weak_target_free when the handler is
  // disconnected.
  return g_signal_connect_data(c, signal, callback, zul::channel::weak_target_new(G_OBJECT(self), kGamepadTarget),
                               zul::channel::weak_target_free, GConnectFlags(0));
}

void gamepad_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  if (id == GAMEPAD_PROP_STATUS)
    g_value_set_enum(value, gamepad_status(ZUL_GAMEPAD(object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void gamepad_dispose(GObject *object) {
  ZulGamepad *self = ZUL_GAMEPAD(object);
  // GObject may dispose an object more than once; a second stop returns at once. It runs while
  // priv and its channel handle still exist, so a bound channel can carry the disconnection
  // requests.
  gamepad_stop_discovery(self);
  ZUL_LOG_DEBUG(kGamepadTarget, "Gamepad disposed");
  G_OBJECT_CLASS(zul_gamepad_parent_class)->dispose(object);
}

void gamepad_finalize(GObject *object) {
  // priv is kept until here because the status property may still be read after dispose.
  delete ZUL_GAMEPAD(object)->priv;
  G_OBJECT_CLASS(zul_gamepad_parent_class)->finalize(object);
}

}  // namespace

static void zul_gamepad_init(ZulGamepad *self) { self->priv = new GamepadPrivate(); }

static void zul_gamepad_class_init(ZulGamepadClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = gamepad_get_property;
  object_class->dispose = gamepad_dispose;
  object_class->finalize = gamepad_finalize;
  // Read-only and not stored: each read asks the bound channel, and gamepad_on_status sends the
  // change notification.
  gamepad_props[GAMEPAD_PROP_STATUS] =
      g_param_spec_enum("gamepad-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, GAMEPAD_N_PROPS, gamepad_props);
}

namespace zul::input::gamepad {

void set_input_channel(ZulGamepad *self, ZulInputChannel *channel) {
  GamepadPrivate &p = gamepad_priv(self);
  if (p.channel.is_set() && channel == nullptr) {
    ZUL_LOG_INFO(kGamepadTarget, "Closing existing input channel (disconnected)");
    // Stopping comes before the channel is replaced below, so the disconnection requests still go
    // out on the old one.
    gamepad_stop_discovery(self);
  } else if (p.channel.is_set()) {
    ZUL_LOG_INFO(kGamepadTarget, "Closing existing input channel (received new channel notification)");
  }
  p.channel.set(channel, [self](ZulInputChannel *c) {
    return std::vector<gulong>{
        gamepad_connect(c, self, "notify::gamepad-status", G_CALLBACK(gamepad_on_status)),
        gamepad_connect(c, self, "gamepad-connection-response", G_CALLBACK(gamepad_on_response)),
        gamepad_connect(c, self, "gamepad-disconnected", G_CALLBACK(gamepad_on_disconnected)),
        gamepad_connect(c, self, "gamepad-vibration", G_CALLBACK(gamepad_on_vibration)),
    };
  });
  // A new channel takes over as it is: the slots, their controllers and
  // discovery stay, and no controller is offered to it again (a controller
  // is offered when it connects or discovery restarts).
}

SlotState slot_state(ZulGamepad *self) {
  const GamepadPrivate &p = gamepad_priv(self);
  return {p.assigned, p.pending, p.discovering};
}

// The bound is strict and the remaining range is not rescaled: 0.1f gives 0, while 0.11f stays
// 0.11f. NaN fails the comparison and gives 0 as well.
float dead_zone(float value) { return std::fabs(value) > 0.1f ? value : 0.0f; }

// Turns a direction into button bits, at most one for each axis: x = 1 with y = -1 sets bits 15
// and 13, which is 0xA000. Opposite directions exclude each other, and a centred axis sets neither
// of its bits.
std::uint32_t dpad_bits(float x, float y) {
  constexpr double kEpsilon = 2.220446e-16;
  std::uint32_t bits = 0;
  if (y > kEpsilon) bits |= 1u << 12;
  if (y < -kEpsilon) bits |= 1u << 13;
  if (x < -kEpsilon) bits |= 1u << 14;
  if (x > kEpsilon) bits |= 1u << 15;
  return bits;
}

std::optional<double> vibration_level(double intensity) {
  // NaN and infinities are refused before the clamp, which could not turn NaN into a level. Of the
  // finite values, 1.5 gives 1.0, while -0.3 clamps to 0 and gives nothing, which gamepad_play
  // turns into a silent motor.
  if (!std::isfinite(intensity)) return std::nullopt;
  const double level = std::clamp(intensity, 0.0, 1.0);
  if (level < std::numeric_limits<double>::epsilon()) return std::nullopt;
  return level;
}

}  // namespace zul::input::gamepad
