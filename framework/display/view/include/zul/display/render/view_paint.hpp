// How the display views paint, chosen once per process before the first
// window is realized (display_view.hpp has the views). Exported: a
// program that links the framework calls it (a copy linked into the
// program from the static library would bring its own registries).
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include <zul/zul-export.h>

namespace zul::display::render {

// How the display views paint. With GL (a GPU) the view draws its head's
// target, or hands GTK's GL renderer the target itself. On a software
// rasteriser, where every pixel GL draws costs processor time (GTK's GL
// renderer drawing a 1080p window takes a frame's time by itself), the
// windows are painted by GTK's Cairo renderer and a view shows its head's
// memory picture, painting again only the cells of the view a change
// touched. A view follows the renderer of the window it is in.
enum class ViewPaint { Gl, Memory };
// The environment variable that forces either ("gl", "cairo"; tests). With
// "gl" a view draws through GL even in a window GTK's Cairo renderer paints.
inline constexpr const char *kViewPaintVariable = "ZUL_DISPLAY_PAINT";
// Set to "0", the memory path puts no change straight into a window: GTK's
// frames show them all (measurements of the difference).
inline constexpr const char *kViewPutVariable = "ZUL_DISPLAY_PUT";
// `paint`: that variable's value ("gl" or "cairo"; anything else is not
// set); else a GSK_RENDERER the user set holds (cairo: memory, any other:
// GL); else memory on a software rasteriser (`gl_renderer` names one).
ViewPaint choose_view_paint(std::string_view gl_renderer, const char *paint, const char *gsk_renderer);
// Chooses from the environment and the default display's GL renderer,
// logs the choice, and for memory painting names GTK's Cairo renderer on
// `display` for every window realized after (unless GSK_RENDERER names
// one): call before the first window is shown.
ZUL_API ViewPaint apply_view_paint(GdkDisplay *display);
// Presents `window` realized with GTK's Cairo renderer whatever the display
// names for its other windows (the name is the display's while the window
// is realized), so that the two paths can be shown side by side (tests,
// benchmarks).
void present_with_cairo(GtkWindow *window);

}  // namespace zul::display::render
