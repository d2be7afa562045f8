// The input features' registration with the client.
#include <zul/input/client_wiring.hpp>

#include <array>
#include <mutex>

#include <zul/input/components.hpp>
#include <zul/input/gamepad.hpp>
#include <zul/input/input_channel.hpp>
#include <zul/input/keyboard.hpp>
#include <zul/session/client_features.hpp>
#include <zul/seamless/window_classes.hpp>
#include <zul/zul-pointer.h>

namespace zul::input {
namespace {

using session::ClientComponent;
using Setter = std::function<void(GObject *, ZulInputChannel *)>;

// The components that take the input channel, in the order they get it.
constexpr std::array<ClientComponent, 6> kWiringOrder = {
    ClientComponent::Pointer, ClientComponent::Keyboard, ClientComponent::Touch,
    ClientComponent::Stylus,  ClientComponent::Gamepad,  ClientComponent::Webauthn,
};

// One registry serves the whole process. The mutex guards both the setter table and the flag, and
// is held only for short reads and writes, not while a setter runs.
struct WiringRegistry {
  std::mutex mutex;
  // Indexed by the enum's numeric value. An empty entry means the component takes no channel yet,
  // and wiring_hand passes over it.
  std::array<Setter, session::kClientComponentCount> setters;
  bool registered = false;
};

// Created on first use under the language's thread-safe static initialisation and never destroyed,
// so callbacks that run during process exit still find a live registry.
WiringRegistry &wiring_registry() {
  static WiringRegistry *r = new WiringRegistry();
  return *r;
}

// The setter is returned as a copy, so the caller runs it after the lock is gone. A setter that
// itself calls set_input_channel_setter would otherwise lock the same non-recursive mutex twice.
Setter wiring_setter(ClientComponent which) {
  std::lock_guard lock(wiring_registry().mutex);
  return wiring_registry().setters[static_cast<std::size_t>(which)];
}

void wiring_hand(ZulClient *client, ZulInputChannel *channel, bool keep_security_key) {
  for (ClientComponent which : kWiringOrder) {
    if (keep_security_key && which == ClientComponent::Webauthn) continue;
    GObject *component = session::client::component(client, which);
    Setter setter = wiring_setter(which);
    if (component != nullptr && setter) setter(component, channel);
  }
}

}  // namespace

// Replaces the setter stored before, and an empty one switches the component off. It takes effect
// at the next connect or disconnect; a channel already handed out is not passed again.
void set_input_channel_setter(ClientComponent which, Setter setter) {
  std::lock_guard lock(wiring_registry().mutex);
  wiring_registry().setters[static_cast<std::size_t>(which)] = std::move(setter);
}

void register_input_features() {
  {
    // The inner block ends the lock before the setters are installed below:
    // set_input_channel_setter takes this same mutex and would deadlock under it. The flag makes a
    // repeated call do nothing.
    std::lock_guard lock(wiring_registry().mutex);
    if (wiring_registry().registered) return;
    wiring_registry().registered = true;
  }
  session::register_client_component(ClientComponent::Pointer, ZUL_TYPE_POINTER);
  // The seamless windows' clicks and scrolls go through the pointer (server
  // pixels, already converted); each sender holds its own reference.
  zul::seamless::set_pointer_binder([](zul::seamless::ConnState &state, void *object) {
    if (!ZUL_IS_POINTER(object)) return;
    // The shared_ptr owns one GObject reference, and its deleter gives it back when the last copy
    // goes. Both senders capture a copy, so the pointer outlives the replacement of either one.
    auto pointer = std::shared_ptr<ZulPointer>(ZUL_POINTER(g_object_ref(object)), [](ZulPointer *p) { g_object_unref(p); });
    state.mouse_sender.set([pointer](zul::seamless::MouseEventType type, std::uint32_t x, std::uint32_t y,
                                     std::uint32_t button) {
      // Coordinates above G_MAXINT are capped before the cast to a signed type: 4294967295 becomes
      // 2147483647 instead of -1.
      const gint px = static_cast<gint>(std::min<std::uint32_t>(x, G_MAXINT)),
                 py = static_cast<gint>(std::min<std::uint32_t>(y, G_MAXINT));
      switch (type) {
        case zul::seamless::MouseEventType::Motion: zul_pointer_send_pointer_motion_event(pointer.get(), px, py); break;
        case zul::seamless::MouseEventType::Press:
          zul_pointer_send_button_press_event_with_position(pointer.get(), button, px, py);
          break;
        default: zul_pointer_send_button_release_event_with_position(pointer.get(), button, px, py); break;
      }
    });
    state.scroll_sender.set([pointer](std::uint32_t axis, std::int32_t delta) {
      zul_pointer_send_scroll_event(pointer.get(), axis != 0 ? ZUL_AXIS_TYPE_Y : ZUL_AXIS_TYPE_X,
                                    delta);
    });
  });
  session::register_client_component(ClientComponent::Keyboard, ZUL_TYPE_KEYBOARD);
  session::register_client_component(ClientComponent::Touch, ZUL_TYPE_TOUCH);
  session::register_client_component(ClientComponent::Stylus, ZUL_TYPE_STYLUS);
  session::register_client_component(ClientComponent::Gamepad, ZUL_TYPE_GAMEPAD);
  set_input_channel_setter(ClientComponent::Pointer, [](GObject *c, ZulInputChannel *channel) {
    pointer::set_input_channel(ZUL_POINTER(c), channel);
  });
  set_input_channel_setter(ClientComponent::Keyboard, [](GObject *c, ZulInputChannel *channel) {
    keyboard::set_input_channel(ZUL_KEYBOARD(c), channel);
  });
  set_input_channel_setter(ClientComponent::Touch, [](GObject *c, ZulInputChannel *channel) {
    touch::set_input_channel(ZUL_TOUCH(c), channel);
  });
  set_input_channel_setter(ClientComponent::Stylus, [](GObject *c, ZulInputChannel *channel) {
    stylus::set_input_channel(ZUL_STYLUS(c), channel);
  });
  set_input_channel_setter(ClientComponent::Gamepad, [](GObject *c, ZulInputChannel *channel) {
    gamepad::set_input_channel(ZUL_GAMEPAD(c), channel);
  });
  session::ChannelWiring wiring;
  wiring.type = ZUL_TYPE_INPUT_CHANNEL;
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    ZulInputChannel *input = ZUL_INPUT_CHANNEL(channel);
    // The responsiveness state is set before the components get the channel, so it is in place
    // when their setters run.
    input_channel::set_frame_responsiveness_state(input, session::client_frame_responsiveness_state(client));
    wiring_hand(client, input, false);
  };
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    // The security-key component keeps its channel.
    wiring_hand(client, nullptr, true);
  };
  session::register_channel_wiring(session::WiredChannel::Input, std::move(wiring));
}

// Empties only this registry. The component types, the pointer binder and the channel wiring given
// to other modules stay as they are, and the next register_input_features hands them over again.
void reset_input_features_for_tests() {
  std::lock_guard lock(wiring_registry().mutex);
  wiring_registry().setters = {};
  wiring_registry().registered = false;
}

}  // namespace zul::input
