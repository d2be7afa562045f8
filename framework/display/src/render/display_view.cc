#include <zul/display/render/display_view.hpp>

#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include <zul/log.hpp>

struct _ZulDisplayView {
  GtkGLArea parent;
  std::shared_ptr<zul::display::render::GlRenderSystem> *render_system;
  std::size_t head;
  unsigned program, vao;
  int tick_listener;
  bool capture_protected;
};

G_DEFINE_FINAL_TYPE(ZulDisplayView, zul_display_view, GTK_TYPE_GL_AREA)

namespace {

namespace zr = zul::display::render;

const char *const kViewVertex = R"(
out vec2 v_tc;
uniform vec4 u_area;  // x scale, y scale of the fitted picture in clip space
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  v_tc = vec2(c.x, 1.0 - c.y);  // the target's row 0 is the head's top row
  gl_Position = vec4((c * 2.0 - 1.0) * u_area.xy, 0.0, 1.0);
}
)";
const char *const kViewFragment = R"(
uniform sampler2D u_head;
in vec2 v_tc;
out vec4 o_color;
void main() { o_color = vec4(texture(u_head, v_tc).rgb, 1.0); }
)";

unsigned view_compile(GLenum kind, const std::string &text) {
  const unsigned s = glCreateShader(kind);
  const char *src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[512] = {};
    glGetShaderInfoLog(s, sizeof buf - 1, nullptr, buf);
    ZUL_LOG_WARN(zr::kGlRendererTarget, "Display view shader: {}", buf);
  }
  return s;
}

void view_realize(GtkWidget *widget) {
  GTK_WIDGET_CLASS(zul_display_view_parent_class)->realize(widget);
  auto *self = ZUL_DISPLAY_VIEW(widget);
  gtk_gl_area_make_current(GTK_GL_AREA(widget));
  if (gtk_gl_area_get_error(GTK_GL_AREA(widget))) return;
  const bool es = gdk_gl_context_get_use_es(gtk_gl_area_get_context(GTK_GL_AREA(widget)));
  const std::string header = es ? "#version 300 es\nprecision highp float;\n" : "#version 150 core\n";
  const unsigned vs = view_compile(GL_VERTEX_SHADER, header + kViewVertex);
  const unsigned fs = view_compile(GL_FRAGMENT_SHADER, header + kViewFragment);
  self->program = glCreateProgram();
  glAttachShader(self->program, vs);
  glAttachShader(self->program, fs);
  glLinkProgram(self->program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  glGenVertexArrays(1, &self->vao);
}

void view_unrealize(GtkWidget *widget) {
  auto *self = ZUL_DISPLAY_VIEW(widget);
  gtk_gl_area_make_current(GTK_GL_AREA(widget));
  if (!gtk_gl_area_get_error(GTK_GL_AREA(widget))) {
    if (self->program) glDeleteProgram(self->program);
    if (self->vao) glDeleteVertexArrays(1, &self->vao);
  }
  self->program = self->vao = 0;
  GTK_WIDGET_CLASS(zul_display_view_parent_class)->unrealize(widget);
}

void view_map(GtkWidget *widget) {
  GTK_WIDGET_CLASS(zul_display_view_parent_class)->map(widget);
  auto *self = ZUL_DISPLAY_VIEW(widget);
  if (self->render_system) (*self->render_system)->view_mapped(widget);
}

void view_unmap(GtkWidget *widget) {
  auto *self = ZUL_DISPLAY_VIEW(widget);
  if (self->render_system) (*self->render_system)->view_unmapped(widget);
  GTK_WIDGET_CLASS(zul_display_view_parent_class)->unmap(widget);
}

gboolean view_render(GtkGLArea *area, GdkGLContext *) {
  auto *self = ZUL_DISPLAY_VIEW(area);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (!self->render_system || !self->program) return TRUE;
  zr::GlRenderSystem &rs = **self->render_system;
  std::lock_guard lock(rs.lock());
  zr::GlRenderer *r = rs.renderer();
  if (!r || self->head >= r->head_count() || !r->head_texture(self->head)) return TRUE;
  const zul::display::Rect head = r->head_rect(self->head);
  // Scaled to fit, centred: the shorter side of the view is filled.
  const double sw = gtk_widget_get_width(GTK_WIDGET(area)), sh = gtk_widget_get_height(GTK_WIDGET(area));
  const double scale = std::min(sw / head.width, sh / head.height);
  const float ax = sw > 0 ? static_cast<float>(head.width * scale / sw) : 1.0f;
  const float ay = sh > 0 ? static_cast<float>(head.height * scale / sh) : 1.0f;
  glUseProgram(self->program);
  glUniform4f(glGetUniformLocation(self->program, "u_area"), ax, ay, 0, 0);
  glUniform1i(glGetUniformLocation(self->program, "u_head"), 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r->head_texture(self->head));
  glBindVertexArray(self->vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  return TRUE;
}

void view_dispose(GObject *object) {
  auto *self = ZUL_DISPLAY_VIEW(object);
  if (self->render_system) {
    (*self->render_system)->remove_tick_listener(self->tick_listener);
    delete self->render_system;
    self->render_system = nullptr;
  }
  G_OBJECT_CLASS(zul_display_view_parent_class)->dispose(object);
}

}  // namespace

static void zul_display_view_class_init(ZulDisplayViewClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = view_dispose;
  GtkWidgetClass *w = GTK_WIDGET_CLASS(klass);
  w->realize = view_realize;
  w->unrealize = view_unrealize;
  w->map = view_map;
  w->unmap = view_unmap;
  GTK_GL_AREA_CLASS(klass)->render = view_render;
}

static void zul_display_view_init(ZulDisplayView *self) {
  self->render_system = nullptr;
  self->head = 0;
  self->program = self->vao = 0;
  self->tick_listener = 0;
  self->capture_protected = false;
  gtk_gl_area_set_required_version(GTK_GL_AREA(self), 3, 2);
  gtk_gl_area_set_auto_render(GTK_GL_AREA(self), FALSE);
}

namespace zul::display::render {

GtkWidget *display_view_new(std::shared_ptr<GlRenderSystem> render_system, std::size_t head) {
  auto *self = ZUL_DISPLAY_VIEW(g_object_new(ZUL_TYPE_DISPLAY_VIEW, nullptr));
  self->head = head;
  self->render_system = new std::shared_ptr<GlRenderSystem>(std::move(render_system));
  // A weak reference: the listener goes with the view (dispose).
  GWeakRef *weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, self);
  auto holder = std::shared_ptr<GWeakRef>(weak, [](GWeakRef *w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  self->tick_listener = (*self->render_system)->add_tick_listener([holder](std::uint64_t) {
    if (GObject *o = static_cast<GObject *>(g_weak_ref_get(holder.get()))) {
      gtk_gl_area_queue_render(GTK_GL_AREA(o));
      g_object_unref(o);
    }
  });
  return GTK_WIDGET(self);
}

std::size_t display_view_get_head(ZulDisplayView *view) { return view->head; }

void display_view_set_capture_protection(ZulDisplayView *view, bool enabled) { view->capture_protected = enabled; }
bool display_view_get_capture_protection(ZulDisplayView *view) { return view->capture_protected; }

}  // namespace zul::display::render
