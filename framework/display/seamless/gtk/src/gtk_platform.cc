#include <zul/seamless/gtk_platform.hpp>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

#include <algorithm>
#include <bitset>
#include <utility>
#include <array>
#include <optional>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <string>

#include <epoxy/gl.h>

#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/zul-render-system.h>

#include "keys/compose_sequence.hpp"
#include "keys/keys.hpp"

// ---- the widget showing a part of a head texture ----

struct _ZulSeamlessSurface {
  GtkWidget parent_instance;
  GdkTexture *texture;
  // The texture's pixels in memory (blue first, 4 bytes a pixel, `stride`
  // bytes a row) when the head was read back for windows that paint with
  // GTK's Cairo renderer: such a window draws only its own part of them.
  GBytes *pixels;
  std::size_t stride;
  GdkMemoryFormat format;
  bool part_only;
  // What the last paint showed: the contents rectangle at this widget size.
  bool painted;
  double painted_cx, painted_cy, painted_cw, painted_ch;
  int painted_w, painted_h;
  double cx, cy, cw, ch;  // unit rectangle, origin at the bottom
  bool hidden;
  GdkRGBA border;
  double border_width;
};

G_DECLARE_FINAL_TYPE(ZulSeamlessSurface, zul_seamless_surface, ZUL, SEAMLESS_SURFACE, GtkWidget)
G_DEFINE_FINAL_TYPE(ZulSeamlessSurface, zul_seamless_surface, GTK_TYPE_WIDGET)

namespace {

void gtk_surface_snapshot(GtkWidget *widget, GtkSnapshot *snapshot) {
  auto *self = ZUL_SEAMLESS_SURFACE(widget);
  const double ww = gtk_widget_get_width(widget), wh = gtk_widget_get_height(widget);
  if (ww <= 0 || wh <= 0) return;
  self->painted = true;
  self->painted_cx = self->cx, self->painted_cy = self->cy, self->painted_cw = self->cw, self->painted_ch = self->ch;
  self->painted_w = static_cast<int>(ww), self->painted_h = static_cast<int>(wh);
  if (self->texture != nullptr && !self->hidden && self->cw > 0 && self->ch > 0) {
    const double tw = gdk_texture_get_width(self->texture), th = gdk_texture_get_height(self->texture);
    const double sx = ww / (self->cw * tw), sy = wh / (self->ch * th);
    const double x0 = self->cx * tw, ytop = (1.0 - (self->cy + self->ch)) * th;
    const graphene_rect_t clip = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(ww), static_cast<float>(wh));
    gtk_snapshot_push_clip(snapshot, &clip);
    if (self->part_only && self->pixels != nullptr) {
      // The Cairo renderer copies a texture whole into an image before it
      // paints any of it: the window's part (whole pixels, one more on a
      // cut edge for the scaled sampling) as a texture of its own over the
      // same memory, so a paint copies that part and not the head.
      const int itw = static_cast<int>(tw), ith = static_cast<int>(th);
      const int px0 = std::clamp(static_cast<int>(std::floor(x0)) - 1, 0, itw);
      const int py0 = std::clamp(static_cast<int>(std::floor(ytop)) - 1, 0, ith);
      const int px1 = std::clamp(static_cast<int>(std::ceil(x0 + self->cw * tw)) + 1, 0, itw);
      const int py1 = std::clamp(static_cast<int>(std::ceil(ytop + self->ch * th)) + 1, 0, ith);
      if (px1 > px0 && py1 > py0) {
        const std::size_t offset = static_cast<std::size_t>(py0) * self->stride + static_cast<std::size_t>(px0) * 4;
        const std::size_t length = static_cast<std::size_t>(py1 - py0 - 1) * self->stride + static_cast<std::size_t>(px1 - px0) * 4;
        GBytes *part = g_bytes_new_from_bytes(self->pixels, offset, length);
        GdkTexture *t = gdk_memory_texture_new(px1 - px0, py1 - py0, self->format, part, self->stride);
        g_bytes_unref(part);
        const graphene_rect_t where =
            GRAPHENE_RECT_INIT(static_cast<float>((px0 - x0) * sx), static_cast<float>((py0 - ytop) * sy),
                               static_cast<float>((px1 - px0) * sx), static_cast<float>((py1 - py0) * sy));
        gtk_snapshot_append_texture(snapshot, t, &where);
        g_object_unref(t);
      }
    } else {
      const graphene_rect_t where = GRAPHENE_RECT_INIT(static_cast<float>(-x0 * sx), static_cast<float>(-ytop * sy),
                                                       static_cast<float>(tw * sx), static_cast<float>(th * sy));
      gtk_snapshot_append_texture(snapshot, self->texture, &where);
    }
    gtk_snapshot_pop(snapshot);
  }
  if (self->border_width > 0 && self->border.alpha > 0) {
    const float b = static_cast<float>(self->border_width);
    GskRoundedRect outline;
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(ww), static_cast<float>(wh));
    gsk_rounded_rect_init_from_rect(&outline, &bounds, 0);
    const float widths[4] = {b, b, b, b};
    const GdkRGBA colours[4] = {self->border, self->border, self->border, self->border};
    gtk_snapshot_append_border(snapshot, &outline, widths, colours);
  }
}

void gtk_surface_dispose(GObject *object) {
  auto *self = ZUL_SEAMLESS_SURFACE(object);
  g_clear_object(&self->texture);
  g_clear_pointer(&self->pixels, g_bytes_unref);
  G_OBJECT_CLASS(zul_seamless_surface_parent_class)->dispose(object);
}

}  // namespace

static void zul_seamless_surface_class_init(ZulSeamlessSurfaceClass *klass) {
  GTK_WIDGET_CLASS(klass)->snapshot = gtk_surface_snapshot;
  G_OBJECT_CLASS(klass)->dispose = gtk_surface_dispose;
}

static void zul_seamless_surface_init(ZulSeamlessSurface *self) {
  self->texture = nullptr;
  self->pixels = nullptr;
  self->stride = 0;
  self->format = GDK_MEMORY_DEFAULT;
  self->part_only = false;
  self->painted = false;
  self->painted_cx = self->painted_cy = self->painted_cw = self->painted_ch = 0;
  self->painted_w = self->painted_h = 0;
  self->cx = self->cy = 0;
  self->cw = self->ch = 1;
  self->hidden = false;
  self->border = GdkRGBA{0, 0, 0, 0};
  self->border_width = 0;
  gtk_widget_set_hexpand(GTK_WIDGET(self), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(self), TRUE);
}

namespace zul::seamless {

namespace {

struct GtkScreenGeometry {
  // The main screen's root rectangle: local (0, 0) is its bottom left.
  int x = 0, y = 0, width = 1280, height = 1024;
};

class GtkPlatform;

#ifdef GDK_WINDOWING_X11

Display *gtk_xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

class GtkSeamlessWindow : public PlatformWindow {
 public:
  GtkSeamlessWindow(GtkPlatform &owner, WindowRole role, const LocalRect &frame, WindowEventSink *sink);
  ~GtkSeamlessWindow() override;
  LocalRect frame() const override { return frame_; }
  void set_frame(const LocalRect &frame) override;
  void set_title(const std::string &title) override { gtk_window_set_title(window_, title.c_str()); }
  void order_front() override;
  void order_out() override;
  void make_key_and_order_front() override;
  void order_above(PlatformWindow &window) override;
  void miniaturize() override;
  void deminiaturize() override;
  bool is_miniaturized() const override;
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void set_surface_hidden(bool hidden) override {
    surface_->hidden = hidden;
    follow_coverage();
    gtk_widget_queue_draw(GTK_WIDGET(surface_));
  }
  void set_surface_contents(std::size_t surface, const ContentsRect &rect, double scale) override;
  double backing_scale() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
  void set_border(double r, double g, double b, double a, double width) override {
    surface_->border = GdkRGBA{static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a)};
    surface_->border_width = width;
    gtk_widget_queue_draw(GTK_WIDGET(surface_));
  }
  void set_cursor_name(const std::string &name) override {
    gtk_widget_set_cursor_from_name(GTK_WIDGET(window_), name.c_str());
  }
  // Both parts of WM_CLASS; applied again once the window has its X window.
  void set_window_class(const std::string &c) override {
    window_class_ = c;
    apply_window_class();
  }
  Window xid() const;
  void configure_notify();
  WindowEventSink *sink() const { return sink_; }
  // The mirrored window whose resize band this is (its transient), none.
  GtkSeamlessWindow *band_owner() const;
  void set_cursor(GdkCursor *cursor) { gtk_widget_set_cursor(GTK_WIDGET(window_), cursor); }
  // A mirrored window on screen hides what lies under it: its picture (or
  // its background) is opaque.
  bool hides_below() const {
    return role_ == WindowRole::Borderless && gtk_widget_get_visible(GTK_WIDGET(window_)) && !is_miniaturized();
  }
  // The root rectangle it covers (x, y, width, height).
  std::array<int, 4> root_rect() const;
  // Whole under other mirrored windows: a new picture is kept, not painted,
  // until some of it shows again.
  void set_occluded(bool occluded);
  bool occluded() const { return occluded_; }

 private:
  void place();
  void shape_band();
  void follow_coverage();
  void apply_window_class();
  static gboolean on_event(GtkEventControllerLegacy *, GdkEvent *event, gpointer data);
  static gboolean on_close(GtkWindow *, gpointer data);
  static void on_active(GObject *, GParamSpec *, gpointer data);
  static void on_state(GObject *, GParamSpec *, gpointer data);

  GtkPlatform &owner_;
  WindowRole role_;
  LocalRect frame_;
  WindowEventSink *sink_;
  GtkWindow *window_;
  ZulSeamlessSurface *surface_;
  std::string window_class_;
  bool covered_ = false;
  // Minimised as its surface last said, and whether the next change there
  // is one of ours (the server's), not the window manager's (the person's).
  bool minimized_ = false, own_minimize_ = false, own_restore_ = false;
  bool occluded_ = false;
  // A picture came while occluded and was not painted.
  bool stale_ = false;
  // The X window's depth (read once realized).
  int depth_ = 0;
  // Puts the window's part of a new picture straight into its X window
  // when GTK's last paint showed the same part at the same size, 1:1:
  // false when GTK must paint it.
  bool put_picture(std::size_t surface, const ContentsRect &rect);
  // The last picture given: its surface record's epoch and generation and
  // the part of the head shown. A new frame that changed nothing of that
  // part needs no paint.
  struct Shown {
    std::uint64_t epoch = 0, generation = 0;
    ContentsRect rect;
  };
  std::optional<Shown> shown_;
  // The root rectangle last asked for: configure notifications on the way
  // there (the window manager's own placing first) are not the user's.
  std::optional<std::array<int, 4>> pending_;
  gint64 pending_until_ = 0;
};

#endif

class GtkSeamlessRenderer : public FrameRenderer {
 public:
  GtkSeamlessRenderer(GtkPlatform &owner, ZulRenderSystem *rs, std::size_t base) : owner_(owner), rs_(rs), base_(base) {}
  Begin begin() override {
    Begin b;
    zul_render_system_freeze(rs_, &context_, &renderer_, nullptr, nullptr);
    b.context = zul::display::render::render_context_of(context_) != nullptr;
    b.renderer = zul::display::render::renderer_of(renderer_) != nullptr;
    if (!b.context || !b.renderer) return b;
    b.bound = zul::display::render::render_context_of(context_)->bind();
    if (b.bound) b.complete = zul::display::render::renderer_of(renderer_)->is_complete();
    return b;
  }
  void end(bool bound) override {
    if (bound && zul::display::render::render_context_of(context_)) zul::display::render::render_context_of(context_)->unbind();
    zul_render_system_thaw(rs_);
  }
  std::optional<std::size_t> new_swap_chain() override {
    if (chains_ >= 64) return std::nullopt;
    return chains_++;
  }
  bool begin_image(std::size_t chain, std::uint32_t width, std::uint32_t height) override {
    return chain < chains_ && width != 0 && height != 0;
  }
  Drawn draw(std::size_t chain, const ServerRect &rect) override;
  void release_token(std::size_t) override {}
  void free_swap_chains() override;

 private:
  static bool read_back(unsigned texture, std::uint32_t width, std::uint32_t height, bool es, std::uint8_t *into);
  GtkPlatform &owner_;
  ZulRenderSystem *rs_;
  std::size_t base_;
  std::size_t chains_ = 0;
  ZulGfxRenderContext *context_ = nullptr;
  ZulGfxRenderer *renderer_ = nullptr;
};

class GtkPlatform : public SeamlessPlatform, public std::enable_shared_from_this<GtkPlatform> {
 public:
  ~GtkPlatform() override {
    if (occlusion_idle != 0) g_source_remove(occlusion_idle);
#ifdef GDK_WINDOWING_X11
    if (xevent_handler != 0) g_signal_handler_disconnect(gdk_display_get_default(), xevent_handler);
    if (root_substructure_added) {
      Display *d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
      XSelectInput(d, DefaultRootWindow(d), root_mask_before);
    }
#endif
    for (auto &[id, t] : surfaces)
      if (t != nullptr) g_object_unref(t);
    for (auto &[id, px] : surface_pixels)
      if (px.bytes != nullptr) g_bytes_unref(px.bytes);
#ifdef GDK_WINDOWING_X11
    if (put_gc != nullptr) XFreeGC(gdk_x11_display_get_xdisplay(gdk_display_get_default()), put_gc);
#endif
    g_clear_object(&cursor);
  }
  bool available() override {
#ifdef GDK_WINDOWING_X11
    GdkDisplay *d = gdk_display_get_default();
    return d != nullptr && GDK_IS_X11_DISPLAY(d);
#else
    return false;
#endif
  }
  std::vector<ScreenSnapshot> screens() override;
  std::unique_ptr<PlatformWindow> create_window(WindowRole role, const LocalRect &frame, WindowEventSink *sink) override;
  bool application_active() override {
    for (auto *w : windows) if (w->is_visible() && active_window == w) return true;
    return false;
  }
  std::unique_ptr<FrameRenderer> renderer_for(void *render_system) override {
    if (render_system == nullptr || !ZUL_IS_RENDER_SYSTEM(render_system)) return nullptr;
    return std::make_unique<GtkSeamlessRenderer>(*this, ZUL_RENDER_SYSTEM(render_system), (next_base_++) * 64);
  }
  void add_key_down_monitor(std::function<bool(const KeyEventRecord &)> monitor) override {
    key_monitors.push_back(std::move(monitor));
    ensure_xevents();
  }
  WindowEventSink *key_window() override;
  std::shared_ptr<void> observe_screens(std::function<void()> changed) override;
  void show_server_cursor(PlatformWindow &window, const std::shared_ptr<const ServerCursor> &cursor) override;
  void ensure_xevents();
  // A key-down seen by the whole application: true when a monitor took it.
  bool key_down(const KeyEventRecord &key) {
    for (auto &m : std::vector<std::function<bool(const KeyEventRecord &)>>(key_monitors))
      if (m(key)) return true;
    return false;
  }

  // Which mirrored windows lie wholly under others, from the X server's
  // stacking of their top-level (frame) windows: recomputed, once, after
  // anything that can change it (a restack, move, map or unmap anywhere
  // on the screen, ours or another client's).
  void occlusion_changed();
  void update_occlusion();
  static gboolean on_occlusion_idle(gpointer data);
#ifdef GDK_WINDOWING_X11
  Window top_level_of(Window w);
  // Top-level ancestors (the window manager's frames), until a reparent.
  std::unordered_map<Window, Window> top_levels;
  // The root's substructure events, asked for here and not wanted by GDK.
  bool root_substructure_added = false;
  long root_mask_before = 0;
#endif
  bool occlusion_dirty = true;
  guint occlusion_idle = 0;

  std::vector<std::function<bool(const KeyEventRecord &)>> key_monitors;
  // The X key code whose press a monitor consumed: its release goes too.
  unsigned consumed_keycode = 0;
  // The X key codes whose press a mirrored window sent: only their
  // releases follow.
  std::bitset<256> held_keys;
  void forget_held_keys() override { held_keys.reset(); }
  // The GDK cursor of the last server image.
  std::shared_ptr<const ServerCursor> cursor_image;
  GdkCursor *cursor = nullptr;

  GtkScreenGeometry main;
  std::map<std::size_t, GdkTexture *> surfaces;
#ifdef GDK_WINDOWING_X11
  // A head's picture in memory shared with the X server (MIT-SHM), so a
  // mirrored window's part is put into its X window with one request and
  // one copy in the server, without a paint of the toolkit's.
  struct ShmPicture {
    Display *display = nullptr;
    XShmSegmentInfo info{};
    XImage *image = nullptr;
    std::uint32_t width = 0, height = 0;
    int depth = 0;
    ~ShmPicture() {
      if (image == nullptr) return;
      XShmDetach(display, &info);
      XSync(display, False);
      image->data = nullptr;
      XDestroyImage(image);
      shmdt(info.shmaddr);
    }
  };
#endif
  // A surface's pixels read back from its head, when mirrored windows paint
  // with the Cairo renderer.
  struct SurfacePixels {
    GBytes *bytes = nullptr;
    std::size_t stride = 0;
    GdkMemoryFormat format = GDK_MEMORY_DEFAULT;
    std::uint32_t width = 0, height = 0;
#ifdef GDK_WINDOWING_X11
    std::shared_ptr<ShmPicture> shm;
#endif
  };
  std::map<std::size_t, SurfacePixels> surface_pixels;
#ifdef GDK_WINDOWING_X11
  std::map<std::size_t, std::shared_ptr<ShmPicture>> shm_pictures;
  // The picture of a surface, made (or made again for another size) when
  // the X server shares memory; null otherwise. The server has read every
  // earlier put from it before it is written again.
  std::shared_ptr<ShmPicture> shm_picture(std::size_t id, std::uint32_t width, std::uint32_t height);
  std::optional<bool> shm_usable;
  bool puts_pending = false;
  GC put_gc = nullptr;
  // The mirrored windows' depth and visual (GTK gives its windows one with
  // alpha where the server has it), which the pictures are made in.
  int put_depth = 0;
  Visual *put_visual = nullptr;
#endif
  std::uint64_t direct_puts = 0;
  // Takes the reference of `pixels.bytes`; none clears the surface's.
  void set_surface_pixels(std::size_t id, SurfacePixels pixels) {
    SurfacePixels &slot = surface_pixels[id];
    if (slot.bytes != nullptr) g_bytes_unref(slot.bytes);
    slot = std::move(pixels);
    if (slot.bytes == nullptr) surface_pixels.erase(id);
  }
  // How mirrored windows paint (chosen once, at the first window or head
  // drawn, unless set before). `gl_renderer`: the GL renderer's name of a
  // context bound now (a head's draw), which must not be unbound by making
  // another; without it a context of the display is asked.
  WindowPaint window_paint(const std::string *gl_renderer = nullptr) {
    if (!window_paint_) {
      const char *env = g_getenv("GSK_RENDERER");
      const std::string &gl =
          gl_renderer != nullptr ? *gl_renderer : zul::display::render::default_display_gl_renderer();
      window_paint_ = choose_window_paint(gl, env);
      ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: mirrored windows paint with {} (GL renderer \"{}\")",
                   *window_paint_ == WindowPaint::Cairo ? "the Cairo renderer" : "the toolkit's renderer", gl);
    }
    return *window_paint_;
  }
  std::optional<WindowPaint> window_paint_;
  // Per surface drawn from a head: the head's GL texture, the renderer's
  // generation its newest picture had, and what the latest pictures changed
  // (each from one picture's generation to the next's, in contents
  // coordinates: unit square, origin at the bottom left; none when not
  // known). `epoch` is new whenever the record is, so a window never takes
  // generations of one renderer for another's.
  struct SurfaceChanges {
    struct Step {
      std::uint64_t from = 0, to = 0;
      std::optional<std::vector<ContentsRect>> rects;
    };
    std::uint64_t epoch = 0;
    unsigned gl_texture = 0;
    std::uint64_t generation = 0;
    std::vector<Step> steps;  // oldest first, at most kSurfaceSteps
    // Whether anything of `part` may have changed since the picture of
    // `generation`: true when that is not known.
    bool changed_since(std::uint64_t since, const ContentsRect &part) const;
  };
  static constexpr std::size_t kSurfaceSteps = 16;
  std::uint64_t surface_epochs = 0;
  std::map<std::size_t, SurfaceChanges> surface_changes;
#ifdef GDK_WINDOWING_X11
  std::vector<GtkSeamlessWindow *> windows;
  GtkSeamlessWindow *active_window = nullptr;
  gulong xevent_handler = 0;
#else
  std::vector<PlatformWindow *> windows;
  PlatformWindow *active_window = nullptr;
#endif

 private:
  std::size_t next_base_ = 0;
};

namespace {

struct GtkTestMonitor {
  std::string name;
  GdkRectangle rect;
};

// "x,y,w,h;x,y,w,h" in root pixels, names from ZUL_TEST_MONITOR_NAMES
// ("A,B"; else "TEST-<n>"); entries that do not read as four numbers with a
// positive size are left out.
std::vector<GtkTestMonitor> gtk_test_monitors() {
  std::vector<GtkTestMonitor> out;
  const char *text = g_getenv("ZUL_TEST_MONITORS");
  if (text == nullptr || *text == '\0') return out;
  gchar **parts = g_strsplit(text, ";", 16);
  const char *names_text = g_getenv("ZUL_TEST_MONITOR_NAMES");
  gchar **names = g_strsplit(names_text != nullptr ? names_text : "", ",", 16);
  const guint named = g_strv_length(names);
  for (gchar **p = parts; *p != nullptr; ++p) {
    int x = 0, y = 0, w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(*p, "%d,%d,%d,%d%c", &x, &y, &w, &h, &tail) != 4 || w <= 0 || h <= 0) continue;
    const std::size_t i = out.size();
    out.push_back({i < named && *names[i] != '\0' ? std::string(names[i]) : "TEST-" + std::to_string(i + 1),
                   GdkRectangle{x, y, w, h}});
  }
  g_strfreev(parts);
  g_strfreev(names);
  return out;
}

}  // namespace

std::vector<ScreenSnapshot> GtkPlatform::screens() {
  std::vector<ScreenSnapshot> out;
  GdkDisplay *display = gdk_display_get_default();
  if (display == nullptr) return out;
  GListModel *monitors = gdk_display_get_monitors(display);
  const guint n = g_list_model_get_n_items(monitors);
  GdkMonitor *primary = nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) primary = gdk_x11_display_get_primary_monitor(display);
#endif
  std::vector<std::pair<GdkRectangle, GdkRectangle>> rects;
  std::vector<GdkMonitor *> list;
  // Test X servers cannot split their one screen into monitors (Xvfb keeps
  // one after `xrandr --setmonitor`): ZUL_TEST_MONITORS describes them
  // instead, as the viewer's head windows read it.
  std::vector<GtkTestMonitor> fake = gtk_test_monitors();
  if (!fake.empty()) {
    main = {fake.front().rect.x, fake.front().rect.y, fake.front().rect.width, fake.front().rect.height};
    const double bottom = static_cast<double>(main.y) + main.height;
    for (std::size_t i = 0; i < fake.size(); ++i) {
      const GdkRectangle &g = fake[i].rect;
      ScreenSnapshot s;
      s.name = fmt::format("{}-{}", fake[i].name, i);
      s.frame = {static_cast<double>(g.x - main.x), bottom - (g.y + g.height), static_cast<double>(g.width),
                 static_cast<double>(g.height)};
      s.visible_frame = s.frame;
      s.scale = 1;
      s.primary = i == 0;
      out.push_back(std::move(s));
    }
    return out;
  }
  for (guint i = 0; i < n; ++i) {
    auto *m = static_cast<GdkMonitor *>(g_list_model_get_item(monitors, i));
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    work = geometry;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_MONITOR(m)) gdk_x11_monitor_get_workarea(m, &work);
#endif
    rects.emplace_back(geometry, work);
    list.push_back(m);
  }
  std::size_t main_index = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == primary) main_index = i;
  if (!rects.empty()) {
    const GdkRectangle &g = rects[main_index].first;
    main = {g.x, g.y, g.width, g.height};
  }
  const double bottom = static_cast<double>(main.y) + main.height;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto &[g, w] = rects[i];
    const char *model = gdk_monitor_get_model(list[i]);
    ScreenSnapshot s;
    s.name = fmt::format("{}-{}", model != nullptr ? model : "screen", i);
    s.frame = {static_cast<double>(g.x - main.x), bottom - (g.y + g.height), static_cast<double>(g.width),
               static_cast<double>(g.height)};
    s.visible_frame = {static_cast<double>(w.x - main.x), bottom - (w.y + w.height), static_cast<double>(w.width),
                       static_cast<double>(w.height)};
    s.scale = gdk_monitor_get_scale_factor(list[i]);
    s.primary = i == main_index;
    out.push_back(std::move(s));
    g_object_unref(list[i]);
  }
  return out;
}

namespace {

std::vector<ContentsRect> gtk_contents_changes(const std::vector<zul::display::Rect> &rects,
                                               const zul::display::Rect &head) {
  std::vector<ContentsRect> out;
  if (head.width == 0 || head.height == 0) return out;
  const double w = head.width, h = head.height;
  for (const zul::display::Rect &r : rects) {
    // One pixel more on every side: a part drawn scaled samples its
    // neighbours.
    const double left = static_cast<double>(r.x) - head.x - 1, right = static_cast<double>(r.right()) - head.x + 1;
    const double top = static_cast<double>(r.y) - head.y - 1, bottom = static_cast<double>(r.bottom()) - head.y + 1;
    out.push_back({left / w, 1.0 - bottom / h, (right - left) / w, (bottom - top) / h});
  }
  return out;
}

bool gtk_same_contents(const ContentsRect &a, const ContentsRect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool gtk_contents_touched(const ContentsRect &part, const std::vector<ContentsRect> &changes) {
  return std::any_of(changes.begin(), changes.end(), [&](const ContentsRect &c) {
    return c.x < part.x + part.width && part.x < c.x + c.width && c.y < part.y + part.height &&
           part.y < c.y + c.height;
  });
}

}  // namespace

bool GtkPlatform::SurfaceChanges::changed_since(std::uint64_t since, const ContentsRect &part) const {
  if (since == generation) return false;
  auto first = std::find_if(steps.begin(), steps.end(), [&](const Step &s) { return s.to > since; });
  if (first == steps.end() || first->from > since) return true;
  return std::any_of(first, steps.end(), [&](const Step &s) { return !s.rects || gtk_contents_touched(part, *s.rects); });
}

GtkSeamlessRenderer::Drawn GtkSeamlessRenderer::draw(std::size_t chain, const ServerRect &rect) {
  if (!zul::display::render::renderer_of(renderer_) || !zul::display::render::render_context_of(context_)) return {};
  auto &r = *zul::display::render::renderer_of(renderer_);
  for (std::size_t i = 0; i < r.head_count(); ++i) {
    const zul::display::Rect h = r.head_rect(i);
    if (h.x != rect.x || h.y != rect.y || h.width != rect.width || h.height != rect.height) continue;
    const unsigned tex = r.head_texture(i);
    if (tex == 0) return {true, std::nullopt};
    // The windows read the target (the frame's begin bound its context):
    // it takes what only the memory pictures got so far.
    r.upload_pending();
    GdkTexture *t = nullptr;
    if (owner_.window_paint(&zul::display::render::render_context_of(context_)->renderer_name()) ==
        WindowPaint::Cairo) {
      // One read of the head a frame, shared by every window on it.
      const bool es = zul::display::render::render_context_of(context_)->is_es();
      GtkPlatform::SurfacePixels px;
      px.stride = std::size_t{h.width} * 4;
      px.width = h.width;
      px.height = h.height;
      px.format = es ? GDK_MEMORY_R8G8B8A8_PREMULTIPLIED : GDK_MEMORY_B8G8R8A8_PREMULTIPLIED;
      const std::size_t size = px.stride * h.height;
#ifdef GDK_WINDOWING_X11
      // Blue first is what a depth-24 X window takes: desktop GL's picture
      // can go to the X server as it is.
      if (!es) px.shm = owner_.shm_picture(base_ + chain, h.width, h.height);
      if (px.shm != nullptr) {
        if (!read_back(tex, h.width, h.height, es, reinterpret_cast<std::uint8_t *>(px.shm->image->data)))
          return {true, std::nullopt};
        // The GdkTexture's bytes are the shared picture itself: a texture
        // kept past the next frame shows that frame's pixels, never torn
        // ones (the next read waits for the server's puts, and paints run
        // on this thread).
        auto *holder = new std::shared_ptr<GtkPlatform::ShmPicture>(px.shm);
        px.bytes = g_bytes_new_with_free_func(px.shm->image->data, size, [](gpointer p) {
          delete static_cast<std::shared_ptr<GtkPlatform::ShmPicture> *>(p);
        }, holder);
      }
#endif
      if (px.bytes == nullptr) {
        auto *pixels = static_cast<std::uint8_t *>(g_malloc(size));
        if (!read_back(tex, h.width, h.height, es, pixels)) {
          g_free(pixels);
          return {true, std::nullopt};
        }
        px.bytes = g_bytes_new_take(pixels, size);
      }
      t = gdk_memory_texture_new(static_cast<int>(h.width), static_cast<int>(h.height), px.format, px.bytes, px.stride);
      owner_.set_surface_pixels(base_ + chain, std::move(px));
    } else {
      t = gdk_gl_texture_new(zul::display::render::render_context_of(context_)->gdk_context(), tex,
                             static_cast<int>(h.width), static_cast<int>(h.height), nullptr, nullptr);
    }
    GdkTexture *&slot = owner_.surfaces[base_ + chain];
    if (slot != nullptr) g_object_unref(slot);
    slot = t;
    auto [at, made] = owner_.surface_changes.try_emplace(base_ + chain);
    GtkPlatform::SurfaceChanges &changes = at->second;
    if (made) changes.epoch = ++owner_.surface_epochs;
    const std::uint64_t now = r.generation();
    if (tex != changes.gl_texture) {
      // Another texture: nothing shown of the old one says anything of it.
      changes.steps.clear();
      changes.gl_texture = tex;
      changes.generation = now;
      changes.epoch = ++owner_.surface_epochs;
    } else if (now != changes.generation) {
      GtkPlatform::SurfaceChanges::Step step{changes.generation, now, std::nullopt};
      if (auto rects = r.changed_since(changes.generation, h)) step.rects = gtk_contents_changes(*rects, h);
      if (changes.steps.size() >= GtkPlatform::kSurfaceSteps) changes.steps.erase(changes.steps.begin());
      changes.steps.push_back(std::move(step));
      changes.generation = now;
    }
    return {true, base_ + chain};
  }
  return {true, std::nullopt};
}

// The head's target as it is now, rows top first (as the views sample
// it), blue first on desktop GL and red first on GLES; null when GL
// refuses.
bool GtkSeamlessRenderer::read_back(unsigned texture, std::uint32_t width, std::uint32_t height, bool es,
                                    std::uint8_t *into) {
  GLint before = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &before);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  bool done = false;
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    while (glGetError() != GL_NO_ERROR) {
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), es ? GL_RGBA : GL_BGRA,
                 GL_UNSIGNED_BYTE, into);
    done = glGetError() == GL_NO_ERROR;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(before));
  glDeleteFramebuffers(1, &fb);
  if (!done) ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: the head's picture could not be read back");
  return done;
}

#ifdef GDK_WINDOWING_X11
std::shared_ptr<GtkPlatform::ShmPicture> GtkPlatform::shm_picture(std::size_t id, std::uint32_t width,
                                                                  std::uint32_t height) {
  GdkDisplay *gdk = gdk_display_get_default();
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return nullptr;
  Display *d = gdk_x11_display_get_xdisplay(gdk);
  if (!shm_usable) shm_usable = XShmQueryExtension(d) != False;
  if (!*shm_usable) return nullptr;
  if (puts_pending) {
    // Every put so far has been read by the server before the picture is
    // written again.
    XSync(d, False);
    puts_pending = false;
  }
  auto &slot = shm_pictures[id];
  const int screen = DefaultScreen(d);
  const int depth = put_depth != 0 ? put_depth : DefaultDepth(d, screen);
  if (slot != nullptr && slot->width == width && slot->height == height && slot->depth == depth) return slot;
  slot.reset();
  auto pic = std::make_shared<ShmPicture>();
  pic->display = d;
  pic->width = width;
  pic->height = height;
  pic->depth = depth;
  pic->image = XShmCreateImage(d, put_visual != nullptr ? put_visual : DefaultVisual(d, screen),
                               static_cast<unsigned>(depth), ZPixmap, nullptr, &pic->info, width, height);
  if (pic->image == nullptr || pic->image->bits_per_pixel != 32 ||
      pic->image->bytes_per_line != static_cast<int>(width * 4)) {
    if (pic->image != nullptr) XDestroyImage(pic->image);
    pic->image = nullptr;
    shm_usable = false;
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(pic->image->bytes_per_line) * height;
  pic->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (pic->info.shmid < 0) {
    XDestroyImage(pic->image);
    pic->image = nullptr;
    return nullptr;
  }
  pic->info.shmaddr = pic->image->data = static_cast<char *>(shmat(pic->info.shmid, nullptr, 0));
  pic->info.readOnly = True;
  gdk_x11_display_error_trap_push(gdk);
  const bool attached = pic->info.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(d, &pic->info);
  XSync(d, False);
  const bool refused = gdk_x11_display_error_trap_pop(gdk) != 0;
  // Gone once both sides let go (the server holds it while attached).
  shmctl(pic->info.shmid, IPC_RMID, nullptr);
  if (!attached || refused) {
    // A server that cannot share memory (another host): painted by GTK.
    if (pic->info.shmaddr != reinterpret_cast<char *>(-1)) shmdt(pic->info.shmaddr);
    pic->image->data = nullptr;
    XDestroyImage(pic->image);
    pic->image = nullptr;
    shm_usable = false;
    return nullptr;
  }
  slot = pic;
  return slot;
}
#endif

void GtkSeamlessRenderer::free_swap_chains() {
  for (std::size_t c = 0; c < chains_; ++c) {
    owner_.surface_changes.erase(base_ + c);
    owner_.set_surface_pixels(base_ + c, {});
    auto it = owner_.surfaces.find(base_ + c);
    if (it == owner_.surfaces.end()) continue;
    if (it->second != nullptr) g_object_unref(it->second);
    owner_.surfaces.erase(it);
  }
  chains_ = 0;
}

#ifdef GDK_WINDOWING_X11

GtkSeamlessWindow::GtkSeamlessWindow(GtkPlatform &owner, WindowRole role, const LocalRect &frame,
                                     WindowEventSink *sink)
    : owner_(owner), role_(role), frame_(frame), sink_(sink) {
  window_ = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(window_);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, TRUE);
  surface_ = ZUL_SEAMLESS_SURFACE(g_object_new(zul_seamless_surface_get_type(), nullptr));
  gtk_window_set_child(window_, GTK_WIDGET(surface_));
  gtk_widget_set_size_request(GTK_WIDGET(surface_), 1, 1);
  gtk_window_set_default_size(window_, std::max(1, static_cast<int>(std::lround(frame.width))),
                              std::max(1, static_cast<int>(std::lround(frame.height))));
  {
    // Overlays and wireframes are see-through; a mirrored window drops its
    // background while the head's picture (opaque) covers all of it, so
    // each frame is one texture pass and not a fill under it as well.
    GtkCssProvider *css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    role != WindowRole::Borderless ? "window { background: transparent; }"
                                                                   : "window.zul-seamless-covered { background: none; }",
                                    -1);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (sink_ != nullptr) {
    GtkEventController *legacy = gtk_event_controller_legacy_new();
    g_signal_connect(legacy, "event", G_CALLBACK(on_event), this);
    gtk_widget_add_controller(GTK_WIDGET(window_), legacy);
    g_signal_connect(window_, "close-request", G_CALLBACK(on_close), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  }
  if (role_ == WindowRole::Borderless && owner_.window_paint() == WindowPaint::Cairo) {
    // GTK makes a window's renderer when the window is realized, the one
    // its display names first; the display's other windows (the views)
    // keep theirs. A GSK_RENDERER of the user's own stays theirs to choose.
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window_));
    const char *env = g_getenv("GSK_RENDERER");
    const bool name_it = env == nullptr || *env == 0;
    gpointer before = name_it ? g_object_steal_data(G_OBJECT(display), "gsk-renderer") : nullptr;
    if (name_it) g_object_set_data(G_OBJECT(display), "gsk-renderer", const_cast<char *>("cairo"));
    gtk_widget_realize(GTK_WIDGET(window_));
    if (name_it) {
      g_object_steal_data(G_OBJECT(display), "gsk-renderer");
      if (before != nullptr) g_object_set_data(G_OBJECT(display), "gsk-renderer", before);
    }
    GskRenderer *renderer = gtk_native_get_renderer(GTK_NATIVE(window_));
    surface_->part_only = renderer != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(renderer), "GskCairoRenderer") == 0;
    if (!surface_->part_only)
      ZUL_LOG_WARN(kSeamlessTarget, "SEAMLESS: a mirrored window got the renderer {} instead of the Cairo renderer",
                   renderer != nullptr ? G_OBJECT_TYPE_NAME(renderer) : "(none)");
  } else {
    gtk_widget_realize(GTK_WIDGET(window_));
  }
  if (sink_ != nullptr && role_ == WindowRole::Borderless)
    if (GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window_)))
      g_signal_connect(s, "notify::state", G_CALLBACK(on_state), this);
  if (const Window x = xid(); x != 0) {
    XWindowAttributes a;
    if (XGetWindowAttributes(gtk_xdisplay(), x, &a)) {
      depth_ = a.depth;
      if (role_ == WindowRole::Borderless && owner_.put_depth == 0) {
        owner_.put_depth = a.depth;
        owner_.put_visual = a.visual;
      }
    }
  }
  if (role_ == WindowRole::Wireframe) {
    // Ignores the mouse: an empty input shape.
    XShapeCombineRectangles(gtk_xdisplay(), xid(), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
  owner_.windows.push_back(this);
  owner_.occlusion_changed();
}

GtkSeamlessWindow::~GtkSeamlessWindow() {
  std::erase(owner_.windows, this);
  if (owner_.active_window == this) owner_.active_window = nullptr;
  owner_.occlusion_changed();
  if (GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window_))) g_signal_handlers_disconnect_by_data(s, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_window_destroy(window_);
  g_object_unref(window_);
}

Window GtkSeamlessWindow::xid() const {
  GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window_));
  return s != nullptr && GDK_IS_X11_SURFACE(s) ? gdk_x11_surface_get_xid(s) : 0;
}

void GtkSeamlessWindow::shape_band() {
  if (role_ != WindowRole::Overlay) return;
  const int w = std::max(1, static_cast<int>(std::lround(frame_.width)));
  const int h = std::max(1, static_cast<int>(std::lround(frame_.height)));
  auto rect = [](int x, int y, int width, int height) {
    return XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(std::max(0, width)),
                      static_cast<unsigned short>(std::max(0, height))};
  };
  // Only the edge band shows and takes the mouse: the ring around its
  // window, so that the window's own edge pixels stay the remote
  // application's (a click at a window's corner reaches the corner of the
  // remote window, not a resize); the 12-point band inside the overlay's
  // edges while it has no window yet.
  int left = 0, top = 0, right = 0, bottom = 0;
  if (const GtkSeamlessWindow *window = band_owner()) {
    const LocalRect &f = window->frame_;
    left = static_cast<int>(std::lround(f.x - frame_.x));
    right = w - left - static_cast<int>(std::lround(f.width));
    top = static_cast<int>(std::lround((frame_.y + frame_.height) - (f.y + f.height)));
    bottom = h - top - static_cast<int>(std::lround(f.height));
  }
  if (left <= 0 || right <= 0 || top <= 0 || bottom <= 0)
    left = right = top = bottom = std::min({12, w / 2, h / 2});
  XRectangle band[4] = {rect(0, 0, w, top), rect(0, h - bottom, w, bottom), rect(0, top, left, h - top - bottom),
                        rect(w - right, top, right, h - top - bottom)};
  XShapeCombineRectangles(gtk_xdisplay(), xid(), ShapeBounding, 0, 0, band, 4, ShapeSet, Unsorted);
  XShapeCombineRectangles(gtk_xdisplay(), xid(), ShapeInput, 0, 0, band, 4, ShapeSet, Unsorted);
}

void GtkSeamlessWindow::place() {
  const Window x = xid();
  if (x == 0) return;
  const int w = std::max(1, static_cast<int>(std::lround(frame_.width)));
  const int h = std::max(1, static_cast<int>(std::lround(frame_.height)));
  const int rx = owner_.main.x + static_cast<int>(std::lround(frame_.x));
  const int ry = owner_.main.y + owner_.main.height - static_cast<int>(std::lround(frame_.y)) - h;
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | USSize | PSize;
  hints.x = rx;
  hints.y = ry;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(gtk_xdisplay(), x, &hints);
  pending_ = std::array<int, 4>{rx, ry, w, h};
  pending_until_ = g_get_monotonic_time() + 1000000;
  XMoveResizeWindow(gtk_xdisplay(), x, rx, ry, static_cast<unsigned>(w), static_cast<unsigned>(h));
  gtk_window_set_default_size(window_, w, h);
  shape_band();
  XFlush(gtk_xdisplay());
  owner_.occlusion_changed();
}

void GtkSeamlessWindow::set_frame(const LocalRect &f) {
  const bool moved = f.x != frame_.x || f.y != frame_.y;
  const bool resized = f.width != frame_.width || f.height != frame_.height;
  frame_ = f;
  place();
  if (sink_ != nullptr) {
    if (moved) sink_->did_move();
    if (resized) sink_->did_resize();
  }
}

void GtkSeamlessWindow::configure_notify() {
  const Window x = xid();
  if (x == 0 || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  Window child;
  int rx = 0, ry = 0;
  XWindowAttributes a;
  if (!XGetWindowAttributes(gtk_xdisplay(), x, &a)) return;
  XTranslateCoordinates(gtk_xdisplay(), x, DefaultRootWindow(gtk_xdisplay()), 0, 0, &rx, &ry, &child);
  if (pending_) {
    const gint64 now = g_get_monotonic_time();
    if (*pending_ == std::array<int, 4>{rx, ry, a.width, a.height}) {
      // Reached; the manager's late echoes of it settle for a moment more.
      pending_until_ = std::min(pending_until_, now + 300000);
      return;
    }
    if (now < pending_until_) return;
    pending_.reset();
  }
  LocalRect seen{static_cast<double>(rx - owner_.main.x),
                 static_cast<double>(owner_.main.y + owner_.main.height - ry - a.height), static_cast<double>(a.width),
                 static_cast<double>(a.height)};
  if (seen == frame_) return;
  const bool moved = seen.x != frame_.x || seen.y != frame_.y;
  const bool resized = seen.width != frame_.width || seen.height != frame_.height;
  frame_ = seen;
  shape_band();
  owner_.occlusion_changed();
  if (sink_ != nullptr) {
    if (moved) sink_->did_move();
    if (resized) sink_->did_resize();
  }
}

void GtkSeamlessWindow::apply_window_class() {
  const Window x = xid();
  if (x == 0 || window_class_.empty()) return;
  XClassHint hint;
  hint.res_name = const_cast<char *>(window_class_.c_str());
  hint.res_class = const_cast<char *>(window_class_.c_str());
  XSetClassHint(gtk_xdisplay(), x, &hint);
  XFlush(gtk_xdisplay());
}

void GtkSeamlessWindow::order_front() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    place();  // the position hints before the map, so the manager keeps them
    gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
    place();
    apply_window_class();
  }
  XRaiseWindow(gtk_xdisplay(), xid());
  XFlush(gtk_xdisplay());
  owner_.occlusion_changed();
}

void GtkSeamlessWindow::order_out() {
  if (owner_.active_window == this) owner_.active_window = nullptr;
  gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
  owner_.occlusion_changed();
}

void GtkSeamlessWindow::make_key_and_order_front() {
  order_front();
  Display *d = gtk_xdisplay();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid();
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // from an application
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  if (owner_.active_window != this) {
    owner_.active_window = this;
    if (sink_ != nullptr) sink_->did_become_key();
  }
}

void GtkSeamlessWindow::order_above(PlatformWindow &other) {
  auto *o = dynamic_cast<GtkSeamlessWindow *>(&other);
  if (o == nullptr) return;
  // An overlay stays above its window also when the window manager raises
  // the window (a click on it): it is the window's transient.
  if (role_ == WindowRole::Overlay && gtk_window_get_transient_for(window_) != o->window_) {
    gtk_window_set_transient_for(window_, o->window_);
    shape_band();
  }
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    place();
    gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
    place();
  }
  const Window mine = xid(), below = o->xid();
  if (mine == 0 || below == 0) return;
  // Through the window manager: the windows are its frames' children, not
  // siblings (XRestackWindows would fail with BadMatch).
  XWindowChanges changes{};
  changes.sibling = below;
  changes.stack_mode = Above;
  XReconfigureWMWindow(gtk_xdisplay(), mine, DefaultScreen(gtk_xdisplay()), CWSibling | CWStackMode, &changes);
  XFlush(gtk_xdisplay());
  owner_.occlusion_changed();
}

void GtkSeamlessWindow::miniaturize() {
  if (!minimized_) own_minimize_ = true;
  GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window_));
  if (s != nullptr && GDK_IS_TOPLEVEL(s)) gdk_toplevel_minimize(GDK_TOPLEVEL(s));
  owner_.occlusion_changed();
}

void GtkSeamlessWindow::deminiaturize() {
  if (minimized_) own_restore_ = true;
  gtk_window_unminimize(window_);
  owner_.occlusion_changed();
}

bool GtkSeamlessWindow::is_miniaturized() const {
  GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window_));
  return s != nullptr && GDK_IS_TOPLEVEL(s) &&
         (gdk_toplevel_get_state(GDK_TOPLEVEL(s)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

void GtkSeamlessWindow::set_surface_contents(std::size_t surface, const ContentsRect &rect, double) {
  auto it = owner_.surfaces.find(surface);
  GdkTexture *t = it == owner_.surfaces.end() ? nullptr : it->second;
  if (t != surface_->texture) {
    if (t != nullptr) g_object_ref(t);
    g_clear_object(&surface_->texture);
    surface_->texture = t;
  }
  {
    const auto px = owner_.surface_pixels.find(surface);
    GBytes *bytes = t != nullptr && px != owner_.surface_pixels.end() ? px->second.bytes : nullptr;
    if (bytes != surface_->pixels) {
      if (bytes != nullptr) g_bytes_ref(bytes);
      g_clear_pointer(&surface_->pixels, g_bytes_unref);
      surface_->pixels = bytes;
    }
    if (bytes != nullptr) {
      surface_->stride = px->second.stride;
      surface_->format = px->second.format;
    }
  }
  const bool painted_before = surface_->painted && gtk_same_contents(rect, {surface_->painted_cx, surface_->painted_cy,
                                                                            surface_->painted_cw, surface_->painted_ch});
  surface_->cx = rect.x;
  surface_->cy = rect.y;
  surface_->cw = rect.width;
  surface_->ch = rect.height;
  follow_coverage();
  // The same texture, the same part of it, and the frame changed none of
  // that part: what the window shows is still the picture. Its GL texture
  // is compared, not the GdkTexture, which wraps it anew every frame.
  const auto changes = owner_.surface_changes.find(surface);
  const GtkPlatform::SurfaceChanges *c =
      t != nullptr && changes != owner_.surface_changes.end() ? &changes->second : nullptr;
  const bool unchanged = c != nullptr && shown_ && c->epoch == shown_->epoch &&
                         gtk_same_contents(rect, shown_->rect) && !c->changed_since(shown_->generation, rect);
  shown_.reset();
  if (c != nullptr) shown_ = Shown{c->epoch, c->generation, rect};
  owner_.update_occlusion();
  if (unchanged) return;
  if (occluded_) {
    // Nothing of it shows: painting it would cost a whole window's pixels
    // for none on screen. It paints when uncovered.
    stale_ = true;
    return;
  }
  if (painted_before && put_picture(surface, rect)) return;
  gtk_widget_queue_draw(GTK_WIDGET(surface_));
}

bool GtkSeamlessWindow::put_picture(std::size_t surface, const ContentsRect &rect) {
  const ZulSeamlessSurface &s = *surface_;
  if (role_ != WindowRole::Borderless || !s.part_only || s.hidden || s.border_width > 0 || s.texture == nullptr)
    return false;
  const auto px = owner_.surface_pixels.find(surface);
  if (px == owner_.surface_pixels.end() || px->second.shm == nullptr || px->second.bytes != s.pixels) return false;
  const int ww = gtk_widget_get_width(GTK_WIDGET(surface_)), wh = gtk_widget_get_height(GTK_WIDGET(surface_));
  if (ww != s.painted_w || wh != s.painted_h || gtk_widget_get_scale_factor(GTK_WIDGET(window_)) != 1) return false;
  const Window x = xid();
  if (x == 0 || depth_ != px->second.shm->depth) return false;
  // Only a part shown pixel for pixel: a scaled one is GTK's to sample.
  const double tw = px->second.width, th = px->second.height;
  const double fx = rect.x * tw, fy = (1.0 - (rect.y + rect.height)) * th;
  const double fw = rect.width * tw, fh = rect.height * th;
  const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
  if (!whole(fx) || !whole(fy) || std::abs(fw - ww) > 1e-6 || std::abs(fh - wh) > 1e-6) return false;
  graphene_point_t at;
  const graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  if (!gtk_widget_compute_point(GTK_WIDGET(surface_), GTK_WIDGET(window_), &origin, &at)) return false;
  double nx = 0, ny = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(window_), &nx, &ny);
  const int sx = static_cast<int>(std::lround(fx)), sy = static_cast<int>(std::lround(fy));
  const int x0 = std::max(sx, 0), y0 = std::max(sy, 0);
  const int x1 = std::min(sx + ww, static_cast<int>(tw)), y1 = std::min(sy + wh, static_cast<int>(th));
  Display *d = gtk_xdisplay();
  if (x1 > x0 && y1 > y0) {
    if (owner_.put_gc == nullptr) owner_.put_gc = XCreateGC(d, x, 0, nullptr);
    const int dx = static_cast<int>(std::lround(at.x + nx)) + (x0 - sx), dy = static_cast<int>(std::lround(at.y + ny)) + (y0 - sy);
    XShmPutImage(d, x, owner_.put_gc, px->second.shm->image, x0, y0, dx, dy, static_cast<unsigned>(x1 - x0),
                 static_cast<unsigned>(y1 - y0), False);
    XFlush(d);
    owner_.puts_pending = true;
  }
  ++owner_.direct_puts;
  return true;
}

std::array<int, 4> GtkSeamlessWindow::root_rect() const {
  const int w = std::max(1, static_cast<int>(std::lround(frame_.width)));
  const int h = std::max(1, static_cast<int>(std::lround(frame_.height)));
  return {owner_.main.x + static_cast<int>(std::lround(frame_.x)),
          owner_.main.y + owner_.main.height - static_cast<int>(std::lround(frame_.y)) - h, w, h};
}

void GtkSeamlessWindow::set_occluded(bool occluded) {
  if (occluded == occluded_) return;
  occluded_ = occluded;
  if (!occluded_ && stale_) {
    stale_ = false;
    gtk_widget_queue_draw(GTK_WIDGET(surface_));
  }
}

// Covered: the widget shows the head's picture over all of it (the contents
// rectangle inside the texture), so the window's background would only be
// painted over.
void GtkSeamlessWindow::follow_coverage() {
  if (role_ != WindowRole::Borderless) return;
  constexpr double kSlack = 1e-6;
  const ZulSeamlessSurface &s = *surface_;
  const bool covered = s.texture != nullptr && !s.hidden && s.cw > 0 && s.ch > 0 && s.cx >= -kSlack &&
                       s.cy >= -kSlack && s.cx + s.cw <= 1 + kSlack && s.cy + s.ch <= 1 + kSlack;
  if (covered == covered_) return;
  covered_ = covered;
  if (covered) gtk_widget_add_css_class(GTK_WIDGET(window_), "zul-seamless-covered");
  else gtk_widget_remove_css_class(GTK_WIDGET(window_), "zul-seamless-covered");
}

namespace {

std::uint64_t gtk_native_flags(GdkModifierType m) {
  std::uint64_t f = 0;
  if (m & GDK_LOCK_MASK) f |= 1ull << 16;
  if (m & GDK_SHIFT_MASK) f |= kShiftFlag;
  if (m & GDK_CONTROL_MASK) f |= kControlFlag;
  if (m & GDK_ALT_MASK) f |= kOptionFlag;
  if (m & (GDK_SUPER_MASK | GDK_META_MASK)) f |= kCommandFlag;
  return f;
}

std::string gtk_key_text(guint keyval) {
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0) return {};
  char buf[8] = {};
  const int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A GDK key event as the keyboard translator's native record, as the
// display views hand theirs: the native virtual key code of the evdev code
// (the X keycode less 8), the modifier flags after the event (a modifier
// key's own flag follows its press or release, caps lock toggles), the
// keypad flag, the text with and without modifiers (none for a modifier
// change); `composed`: the character a Compose sequence typed on this key,
// instead of the key's own. False for a key without a native code.
bool gtk_key_record(GdkEvent *event, NativeEvent &out, const std::optional<std::string> &composed) {
  const guint keycode = gdk_key_event_get_keycode(event);
  const guint keyval = gdk_key_event_get_keyval(event);
  // The keypad with Num Lock off: the navigation key it is labelled with.
  const std::uint32_t navigation = zul::input::keys::keypad_navigation_evdev(keyval);
  const auto native =
      zul::input::keys::native_code_of_evdev(navigation != 0 ? navigation : keycode >= 8 ? keycode - 8 : 0);
  if (!native) return false;
  const bool press = gdk_event_get_event_type(event) == GDK_KEY_PRESS;
  std::uint64_t flags = gtk_native_flags(gdk_event_get_modifier_state(event));
  const std::uint64_t own = zul::input::keys::modifier_flag_of_keysym(keyval);
  if (own != 0) {
    if (own == (1ull << 16)) flags ^= own;
    else if (press) flags |= own;
    else flags &= ~own;
    out.type = NativeEvent::FlagsChanged;
  } else {
    out.type = press ? NativeEvent::KeyDown : NativeEvent::KeyUp;
  }
  if (zul::input::keys::keypad_keysym(keyval)) flags |= 1ull << 21;
  // Num Lock as the keyboard reports it: GDK's modifier state has no bit for it.
  static std::optional<bool> num_lock_at_press;  // the main thread's only
  GdkSeat *seat = gdk_display_get_default_seat(gdk_event_get_display(event));
  if (GdkDevice *keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr)
    flags |= zul::input::keys::num_lock_native_flags(gdk_device_get_num_lock_state(keyboard) != FALSE,
                                                     keyval == GDK_KEY_Num_Lock, press, num_lock_at_press);
  out.key.key_code = *native;
  out.key.modifier_flags = flags;
  out.key.is_repeat = false;
  if (own == 0) {
    out.key.layout_group = static_cast<int>(gdk_key_event_get_layout(event));
    out.key.dead_key = press && keyval >= GDK_KEY_dead_grave && keyval <= GDK_KEY_dead_longsolidusoverlay;
    guint plain = 0;
    gdk_display_translate_key(gdk_event_get_display(event), keycode, GdkModifierType(0), out.key.layout_group,
                              &plain, nullptr, nullptr, nullptr);
    out.key.characters = composed ? *composed : gtk_key_text(keyval);
    if (composed) out.key.modifier_flags |= zul::input::keys::kComposedNativeFlag;
    out.key.characters_ignoring_modifiers = gtk_key_text(plain);
  }
  return true;
}

}  // namespace

gboolean GtkSeamlessWindow::on_event(GtkEventControllerLegacy *, GdkEvent *event, gpointer data) {
  auto *self = static_cast<GtkSeamlessWindow *>(data);
  NativeEvent e;
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);
  e.x = x;
  e.y = self->frame_.height - y;
  const GdkModifierType mods = gdk_event_get_modifier_state(event);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const bool press = gdk_event_get_event_type(event) == GDK_BUTTON_PRESS;
      const guint b = gdk_button_event_get_button(event);
      if (b == 1) e.type = press ? NativeEvent::LeftDown : NativeEvent::LeftUp;
      else if (b == 3) e.type = press ? NativeEvent::RightDown : NativeEvent::RightUp;
      else e.type = press ? NativeEvent::OtherDown : NativeEvent::OtherUp;
      break;
    }
    case GDK_MOTION_NOTIFY:
      if (mods & GDK_BUTTON1_MASK) e.type = NativeEvent::LeftDragged;
      else if (mods & GDK_BUTTON3_MASK) e.type = NativeEvent::RightDragged;
      else if (mods & (GDK_BUTTON2_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK)) e.type = NativeEvent::OtherDragged;
      else e.type = NativeEvent::Moved;
      break;
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      // A Compose sequence types the character it composes, as in the
      // session's views; the keys it takes send nothing.
      auto &compose = zul::input::keys::compose_keys();
      const bool press = gdk_event_get_event_type(event) == GDK_KEY_PRESS;
      const guint keycode = gdk_key_event_get_keycode(event);
      const auto step = press ? compose.press(keycode, gdk_key_event_get_keyval(event)) : compose.release(keycode);
      if (step.drop) return TRUE;
      // A release whose press went elsewhere (a key held when a mirrored
      // window took the keyboard, Alt of another program's Alt+Tab) is no
      // key of the remote: the server would get an up alone.
      auto held = self->owner_.held_keys[keycode & 0xffu];
      if (!press && !held) return TRUE;
      // Caps Lock changes the lock once, at its press, and the translator
      // sends the server the key's press and release then: the key's X
      // release is no second change (the lock would go back off).
      if (!press && gdk_key_event_get_keyval(event) == GDK_KEY_Caps_Lock) {
        held = false;
        return TRUE;
      }
      if (!gtk_key_record(event, e, step.composed)) return FALSE;
      held = press;
      break;
    }
    case GDK_SCROLL: {
      double dx = 0, dy = 0;
      gdk_scroll_event_get_deltas(event, &dx, &dy);
      e.type = NativeEvent::ScrollWheel;
      if (gdk_scroll_event_get_direction(event) == GDK_SCROLL_SMOOTH) {
        e.scroll = {-dx, -dy, true, false};
      } else {
        const GdkScrollDirection d = gdk_scroll_event_get_direction(event);
        e.scroll = {d == GDK_SCROLL_LEFT ? 1.0 : d == GDK_SCROLL_RIGHT ? -1.0 : 0.0,
                    d == GDK_SCROLL_UP ? 1.0 : d == GDK_SCROLL_DOWN ? -1.0 : 0.0, false, false};
      }
      break;
    }
    case GDK_ENTER_NOTIFY: self->sink_->cursor_update(e); return FALSE;
    default: return FALSE;
  }
  if (self->role_ == WindowRole::Overlay &&
      (e.type == NativeEvent::KeyDown || e.type == NativeEvent::KeyUp || e.type == NativeEvent::FlagsChanged)) {
    // A key the resize band got while it had the keyboard (until it handed
    // it to its window) is its window's: dropped, a key typed then was
    // lost, and a key's release the server would never get.
    if (GtkSeamlessWindow *window = self->band_owner()) window->sink_->send_event(e);
    return TRUE;
  }
  self->sink_->send_event(e);
  return TRUE;
}

gboolean GtkSeamlessWindow::on_close(GtkWindow *, gpointer data) {
  auto *self = static_cast<GtkSeamlessWindow *>(data);
  // The window closes only when the server removes it.
  return self->sink_->should_close() ? FALSE : TRUE;
}

// The window manager minimised or restored the window (the person, from
// its keys, menu or task bar): the remote application's window follows,
// which the server is told; a change the server asked for is not sent back.
void GtkSeamlessWindow::on_state(GObject *surface, GParamSpec *, gpointer data) {
  auto *self = static_cast<GtkSeamlessWindow *>(data);
  const bool minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  if (minimized == self->minimized_) return;
  self->minimized_ = minimized;
  if (minimized ? std::exchange(self->own_minimize_, false) : std::exchange(self->own_restore_, false)) return;
  if (minimized)
    self->sink_->perform_miniaturize();
  else
    self->sink_->did_deminiaturize();
}

GtkSeamlessWindow *GtkSeamlessWindow::band_owner() const {
  GtkWindow *parent = role_ == WindowRole::Overlay ? gtk_window_get_transient_for(window_) : nullptr;
  for (GtkSeamlessWindow *w : owner_.windows)
    if (parent != nullptr && w->window_ == parent && w->sink_ != nullptr) return w;
  return nullptr;
}

void GtkSeamlessWindow::on_active(GObject *, GParamSpec *, gpointer data) {
  auto *self = static_cast<GtkSeamlessWindow *>(data);
  if (!gtk_window_is_active(self->window_)) {
    if (self->owner_.active_window == self) self->owner_.active_window = nullptr;
    self->sink_->did_resign_key();
    return;
  }
  if (self->owner_.active_window == self) return;
  if (self->role_ == WindowRole::Overlay) {
    // The resize band takes no keys: the window manager gives it the
    // keyboard now and then (its window's transient: mapped, or the one on
    // top when another window was minimised or closed), and it hands it on
    // to its window, as a click on a window's border focuses the window.
    if (GtkSeamlessWindow *window = self->band_owner(); window != nullptr && window->hides_below()) {
      window->make_key_and_order_front();
      return;
    }
  }
  self->owner_.active_window = self;
  self->sink_->did_become_key();
}

// The X modifier state of a key event as native flags (the state before it).
std::uint64_t gtk_x_flags(unsigned state) {
  std::uint64_t f = 0;
  if (state & LockMask) f |= 1ull << 16;
  if (state & ShiftMask) f |= kShiftFlag;
  if (state & ControlMask) f |= kControlFlag;
  if (state & Mod1Mask) f |= kOptionFlag;
  if (state & Mod4Mask) f |= kCommandFlag;
  return f;
}

gboolean gtk_platform_on_xevent(GdkX11Display *, const XEvent *xevent, gpointer data) {
  auto *p = static_cast<GtkPlatform *>(data);
  if (xevent->type == KeyPress && !p->key_monitors.empty()) {
    const unsigned code = xevent->xkey.keycode;
    const auto native = zul::input::keys::native_code_of_evdev(code >= 8 ? code - 8 : 0);
    if (!native) return FALSE;
    KeyEventRecord key;
    key.key_code = *native;
    key.modifier_flags = gtk_x_flags(xevent->xkey.state);
    if (!p->key_down(key)) return FALSE;
    p->consumed_keycode = code;
    return TRUE;
  }
  if (xevent->type == KeyRelease && p->consumed_keycode != 0 && xevent->xkey.keycode == p->consumed_keycode) {
    p->consumed_keycode = 0;
    return TRUE;
  }
  const Window root = DefaultRootWindow(xevent->xany.display);
  bool from_root = false;  // one of the root's substructure events
  switch (xevent->type) {
    case ConfigureNotify: from_root = xevent->xconfigure.event == root && xevent->xconfigure.window != root; break;
    case MapNotify: from_root = xevent->xmap.event == root; break;
    case UnmapNotify: from_root = xevent->xunmap.event == root; break;
    case ReparentNotify: from_root = xevent->xreparent.event == root; break;
    case CirculateNotify: from_root = xevent->xcirculate.event == root; break;
    case DestroyNotify: from_root = xevent->xdestroywindow.event == root; break;
    case CreateNotify: from_root = xevent->xcreatewindow.parent == root; break;
    case GravityNotify: from_root = xevent->xgravity.event == root; break;
    default: break;
  }
  if (xevent->type == ReparentNotify || xevent->type == DestroyNotify) p->top_levels.clear();
  if (from_root || xevent->type == MapNotify || xevent->type == UnmapNotify || xevent->type == ReparentNotify)
    p->occlusion_changed();
  if (xevent->type == PropertyNotify && xevent->xproperty.window == root &&
      xevent->xproperty.atom == XInternAtom(xevent->xany.display, "_NET_CLIENT_LIST_STACKING", True))
    p->occlusion_changed();
  // GDK never asked for the root's substructure events: they stay here.
  if (from_root && p->root_substructure_added) return TRUE;
  if (xevent->type != ConfigureNotify) return FALSE;
  for (GtkSeamlessWindow *w : std::vector<GtkSeamlessWindow *>(p->windows)) {
    if (w->xid() == xevent->xconfigure.window || w->xid() == xevent->xconfigure.event) w->configure_notify();
  }
  return FALSE;
}

#endif

std::unique_ptr<PlatformWindow> GtkPlatform::create_window(WindowRole role, const LocalRect &frame,
                                                           WindowEventSink *sink) {
#ifdef GDK_WINDOWING_X11
  if (xevent_handler == 0 && screens().empty()) main = {};
  ensure_xevents();
  return std::make_unique<GtkSeamlessWindow>(*this, role, frame, sink);
#else
  (void)role;
  (void)frame;
  (void)sink;
  return nullptr;
#endif
}

void GtkPlatform::ensure_xevents() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay *d = gdk_display_get_default();
  if (xevent_handler != 0 || d == nullptr || !GDK_IS_X11_DISPLAY(d)) return;
  xevent_handler = g_signal_connect(d, "xevent", G_CALLBACK(gtk_platform_on_xevent), this);
  // Restacks, moves, maps and unmaps of every top-level window (frames
  // included), for which mirrored windows are hidden.
  Display *x = gdk_x11_display_get_xdisplay(d);
  XWindowAttributes a;
  if (XGetWindowAttributes(x, DefaultRootWindow(x), &a) && (a.your_event_mask & SubstructureNotifyMask) == 0) {
    root_mask_before = a.your_event_mask;
    root_substructure_added = true;
    XSelectInput(x, DefaultRootWindow(x), a.your_event_mask | SubstructureNotifyMask);
  }
#endif
}

void GtkPlatform::occlusion_changed() {
  occlusion_dirty = true;
  if (occlusion_idle != 0) return;
  // Before GDK's paints (GDK_PRIORITY_REDRAW is HIGH_IDLE + 20).
  occlusion_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_occlusion_idle, this, nullptr);
}

gboolean GtkPlatform::on_occlusion_idle(gpointer data) {
  auto *self = static_cast<GtkPlatform *>(data);
  self->occlusion_idle = 0;
  self->update_occlusion();
  return G_SOURCE_REMOVE;
}

#ifdef GDK_WINDOWING_X11
Window GtkPlatform::top_level_of(Window w) {
  if (auto it = top_levels.find(w); it != top_levels.end()) return it->second;
  Display *d = gtk_xdisplay();
  const Window root = DefaultRootWindow(d);
  Window at = w;
  for (int depth = 0; depth < 16; ++depth) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, at, &r, &parent, &children, &n)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    at = parent;
  }
  top_levels[w] = at;
  return at;
}
#endif

// A mirrored window is occluded when the mirrored windows above it, in the
// server's real stacking of top-level windows, cover all of it; each window
// counts with its own rectangle (the frame's decorations are not counted).
void GtkPlatform::update_occlusion() {
#ifdef GDK_WINDOWING_X11
  if (!occlusion_dirty) return;
  occlusion_dirty = false;
  Display *d = gtk_xdisplay();
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) {
    for (GtkSeamlessWindow *w : windows) w->set_occluded(false);
    return;
  }
  std::unordered_map<Window, unsigned> level;
  for (unsigned i = 0; i < n; ++i) level[children[i]] = i;
  if (children != nullptr) XFree(children);
  struct Shown {
    GtkSeamlessWindow *window;
    unsigned level;
    std::array<int, 4> rect;
  };
  std::vector<Shown> shown;
  for (GtkSeamlessWindow *w : windows) {
    const Window x = w->xid();
    const auto it = x != 0 && w->hides_below() ? level.find(top_level_of(x)) : level.end();
    if (it == level.end()) {
      w->set_occluded(false);
      continue;
    }
    shown.push_back({w, it->second, w->root_rect()});
  }
  for (const Shown &s : shown) {
    const cairo_rectangle_int_t own{s.rect[0], s.rect[1], s.rect[2], s.rect[3]};
    cairo_region_t *left = cairo_region_create_rectangle(&own);
    for (const Shown &o : shown) {
      if (o.level <= s.level) continue;
      const cairo_rectangle_int_t above{o.rect[0], o.rect[1], o.rect[2], o.rect[3]};
      cairo_region_subtract_rectangle(left, &above);
    }
    s.window->set_occluded(cairo_region_is_empty(left));
    cairo_region_destroy(left);
  }
#endif
}

WindowEventSink *GtkPlatform::key_window() {
#ifdef GDK_WINDOWING_X11
  return active_window != nullptr ? active_window->sink() : nullptr;
#else
  return nullptr;
#endif
}

// The screens change when a monitor comes or goes (the list's
// "items-changed") or one moves or resizes (its "notify::geometry" and
// "notify::workarea"); a change refreshes the snapshot, then tells the
// observer. The token holds the connections.
class GtkScreenObserver {
 public:
  GtkScreenObserver(std::weak_ptr<GtkPlatform> platform, std::function<void()> changed)
      : platform_(std::move(platform)), changed_(std::move(changed)) {
    GdkDisplay *d = gdk_display_get_default();
    if (d == nullptr) return;
    monitors_ = G_LIST_MODEL(g_object_ref(gdk_display_get_monitors(d)));
    items_handler_ = g_signal_connect(monitors_, "items-changed", G_CALLBACK(on_items_changed), this);
    watch_monitors();
  }
  ~GtkScreenObserver() {
    unwatch_monitors();
    if (monitors_ != nullptr) {
      g_signal_handler_disconnect(monitors_, items_handler_);
      g_object_unref(monitors_);
    }
  }
  GtkScreenObserver(const GtkScreenObserver &) = delete;
  GtkScreenObserver &operator=(const GtkScreenObserver &) = delete;

 private:
  void watch_monitors() {
    const guint n = g_list_model_get_n_items(monitors_);
    for (guint i = 0; i < n; ++i) {
      auto *m = static_cast<GdkMonitor *>(g_list_model_get_item(monitors_, i));
      g_signal_connect(m, "notify::geometry", G_CALLBACK(on_monitor_notify), this);
      g_signal_connect(m, "notify::workarea", G_CALLBACK(on_monitor_notify), this);
      watched_.push_back(m);
    }
  }
  void unwatch_monitors() {
    for (GdkMonitor *m : watched_) {
      g_signal_handlers_disconnect_by_data(m, this);
      g_object_unref(m);
    }
    watched_.clear();
  }
  void fire() {
    if (auto p = platform_.lock()) set_screen_snapshot(p->screens());
    ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: local screens changed");
    if (changed_) changed_();
  }
  static void on_items_changed(GListModel *, guint, guint, guint, gpointer data) {
    auto *self = static_cast<GtkScreenObserver *>(data);
    self->unwatch_monitors();
    self->watch_monitors();
    self->fire();
  }
  static void on_monitor_notify(GObject *, GParamSpec *, gpointer data) { static_cast<GtkScreenObserver *>(data)->fire(); }

  std::weak_ptr<GtkPlatform> platform_;
  std::function<void()> changed_;
  GListModel *monitors_ = nullptr;
  gulong items_handler_ = 0;
  std::vector<GdkMonitor *> watched_;
};

std::shared_ptr<void> GtkPlatform::observe_screens(std::function<void()> changed) {
  return std::make_shared<GtkScreenObserver>(weak_from_this(), std::move(changed));
}

void GtkPlatform::show_server_cursor(PlatformWindow &window, const std::shared_ptr<const ServerCursor> &image) {
#ifdef GDK_WINDOWING_X11
  auto *w = dynamic_cast<GtkSeamlessWindow *>(&window);
  if (w == nullptr || !image) return;
  if (image != cursor_image) {
    cursor_image = image;
    g_clear_object(&cursor);
    const std::size_t stride = static_cast<std::size_t>(image->width) * 4;
    if (image->width != 0 && image->height != 0 && image->rgba.size() >= stride * image->height) {
      GBytes *bytes = g_bytes_new(image->rgba.data(), stride * image->height);
      GdkTexture *texture = gdk_memory_texture_new(static_cast<int>(image->width), static_cast<int>(image->height),
                                                   GDK_MEMORY_R8G8B8A8_PREMULTIPLIED, bytes, stride);
      g_bytes_unref(bytes);
      const int hx = std::clamp<std::int32_t>(image->hotspot_x, 0, static_cast<std::int32_t>(image->width) - 1);
      const int hy = std::clamp<std::int32_t>(image->hotspot_y, 0, static_cast<std::int32_t>(image->height) - 1);
      cursor = gdk_cursor_new_from_texture(texture, hx, hy, nullptr);
      g_object_unref(texture);
    } else {
      // An empty image: no pointer over the mirrored windows.
      cursor = gdk_cursor_new_from_name("none", nullptr);
    }
  }
  w->set_cursor(cursor);
#else
  (void)window;
  (void)image;
#endif
}

}  // namespace

std::shared_ptr<SeamlessPlatform> gtk_platform_new() {
  auto p = std::make_shared<GtkPlatform>();
  if (p->available()) p->screens();
  return p;
}

void gtk_platform_set_surface(SeamlessPlatform &platform, std::size_t id, GdkTexture *texture) {
  auto *p = dynamic_cast<GtkPlatform *>(&platform);
  if (p == nullptr) return;
  GdkTexture *&slot = p->surfaces[id];
  p->surface_changes.erase(id);
  p->set_surface_pixels(id, {});
  if (texture != nullptr) g_object_ref(texture);
  if (slot != nullptr) g_object_unref(slot);
  slot = texture;
}

WindowPaint choose_window_paint(std::string_view gl_renderer, const char *gsk_renderer) {
  if (gsk_renderer != nullptr && *gsk_renderer != 0)
    return std::string_view(gsk_renderer) == "cairo" ? WindowPaint::Cairo : WindowPaint::Toolkit;
  return zul::display::render::is_software_gl_renderer(gl_renderer) ? WindowPaint::Cairo : WindowPaint::Toolkit;
}

void gtk_platform_set_window_paint(SeamlessPlatform &platform, WindowPaint paint) {
  if (auto *p = dynamic_cast<GtkPlatform *>(&platform)) p->window_paint_ = paint;
}

std::uint64_t gtk_platform_direct_puts(SeamlessPlatform &platform) {
  auto *p = dynamic_cast<GtkPlatform *>(&platform);
  return p != nullptr ? p->direct_puts : 0;
}

std::optional<WindowPaint> gtk_platform_window_paint(SeamlessPlatform &platform) {
  auto *p = dynamic_cast<GtkPlatform *>(&platform);
  if (p == nullptr) return std::nullopt;
  return p->window_paint();
}

void install_gtk_platform() {
  record_main_thread();
  auto p = gtk_platform_new();
  if (!p->available()) ZUL_LOG_INFO(kSeamlessTarget, "SEAMLESS: not an X11 display — seamless windows unavailable");
  set_screen_snapshot(p->screens());
  set_platform(std::move(p));
}

}  // namespace zul::seamless
