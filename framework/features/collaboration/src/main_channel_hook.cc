// The connection's one set_main_channel hook: it hands the main channel to
// whichever of the components that follow it it is called for.
#include <zul/features/client_wiring.hpp>

#include <zul/features/collaboration.hpp>
#include <zul/features/timezone.hpp>
#include <zul/session/connection.hpp>

namespace zul::features {

void install_main_channel_hook() {
  // Only this member: the others belong to other features.
  session::ComponentHooks hooks = session::component_hooks();
  hooks.set_main_channel = [](GObject *component, ZulChannel *main_channel) {
    ZulMainChannel *channel = main_channel != nullptr ? ZUL_MAIN_CHANNEL(main_channel) : nullptr;
    if (component == nullptr) return;
    if (ZUL_IS_TIMEZONE(component)) timezone_component::set_main_channel(ZUL_TIMEZONE(component), channel);
    if (ZUL_IS_COLLABORATION(component)) collaboration::set_main_channel(ZUL_COLLABORATION(component), channel);
  };
  session::set_component_hooks(hooks);
}

}  // namespace zul::features
