// The seamless windows on GTK 4 under X11: undecorated windows placed,
// stacked and activated through their X11 surfaces, resize overlays shaped
// to their edge band, events as native event records, and the render
// system's head textures cut per window. On any other backend (Wayland)
// the platform reports itself unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <zul/seamless/platform.hpp>
#include <zul/zul-export.h>

typedef struct _GdkTexture GdkTexture;

namespace zul::seamless {

// A platform over GDK's default display (GTK must be initialised, on the
// viewer's main thread).
std::shared_ptr<SeamlessPlatform> gtk_platform_new();
// Makes it the process's platform and records the main thread (the
// viewer calls it once, on its main thread, from its start-up).
ZUL_API void install_gtk_platform();
// Puts a texture in as the surface with this id, as a head's draw would
// (tests; a reference is taken).
void gtk_platform_set_surface(SeamlessPlatform &platform, std::size_t id, GdkTexture *texture);

// How the mirrored windows paint. With GTK's own renderer (GL), a window's
// paint is a GL surface of its own: a context switch, a swap and a pass
// over every pixel of the window, which a software rasterizer pays for on
// the processor, window after window. With the Cairo renderer each head
// is read back once a frame and a window copies its part of that memory to
// the X server.
enum class WindowPaint { Toolkit, Cairo };
// The Cairo renderer when GL is one of Mesa's software rasterizers (by its
// GL_RENDERER text); a GSK_RENDERER the user set holds ("cairo": the Cairo
// renderer, another: the toolkit's).
WindowPaint choose_window_paint(std::string_view gl_renderer, const char *gsk_renderer);
// Sets the choice before the first window (benchmarks, tests); by default
// it is made at the first window from the default display's GL renderer.
void gtk_platform_set_window_paint(SeamlessPlatform &platform, WindowPaint paint);
// The choice (made now when not yet made); none for another platform.
std::optional<WindowPaint> gtk_platform_window_paint(SeamlessPlatform &platform);
// With the Cairo renderer, a new picture whose part a window showed at the
// same size the paint before goes into the window's X window directly
// (shared memory, one request) when it is shown pixel for pixel: the
// number of such pictures so far.
std::uint64_t gtk_platform_direct_puts(SeamlessPlatform &platform);

}  // namespace zul::seamless
