// The seamless windows on GTK 4 under X11: undecorated windows placed,
// stacked and activated through their X11 surfaces, resize overlays shaped
// to their edge band, events as native event records, and the render
// system's head textures cut per window. On any other backend (Wayland)
// the platform reports itself unavailable.
#pragma once

#include <memory>

#include <zul/seamless/platform.hpp>

typedef struct _GdkTexture GdkTexture;

namespace zul::seamless {

// A platform over GDK's default display (GTK must be initialised, on the
// viewer's main thread).
std::shared_ptr<SeamlessPlatform> gtk_platform_new();
// Makes it the process's platform and records the main thread.
void install_gtk_platform();
// Puts a texture in as the surface with this id, as a head's draw would
// (tests; a reference is taken).
void gtk_platform_set_surface(SeamlessPlatform &platform, std::size_t id, GdkTexture *texture);

}  // namespace zul::seamless
