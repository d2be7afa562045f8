/* Renderer settings: the renderer the application wants, the renderer
 * capabilities it refuses, and the debug layer, frozen into a shared
 * ZulRenderConfig when the render system is created. */
#ifndef ZUL_RENDER_CONFIG_H
#define ZUL_RENDER_CONFIG_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_RENDERER_TYPE_AUTO = 0,
  ZUL_RENDERER_TYPE_HARDWARE = 1,
  ZUL_RENDERER_TYPE_SOFTWARE = 2,
  ZUL_RENDERER_TYPE_GLX = 3,
} ZulRendererType;

/* The bits 0x1 and 0x4 have no name; the named ones make up
 * ZUL_RENDERER_CAPS_KNOWN. */
typedef enum /*< flags >*/ {
  ZUL_RENDERER_CAP_NONE = 0,
  ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT = 0x2,
  ZUL_RENDERER_CAP_SUPPORT_VA_DRM = 0x8,
  ZUL_RENDERER_CAP_SUPPORT_VT = 0x10,
  ZUL_RENDERER_CAP_SUPPORT_ES = 0x20,
  ZUL_RENDERER_CAP_HARDWARE_GLX = 0x40,
  ZUL_RENDERER_CAP_HARDWARE_EGL = 0x80,
  ZUL_RENDERER_CAP_HARDWARE_GL_QUARTZ = 0x100,
} ZulRendererCaps;

#define ZUL_RENDERER_CAPS_KNOWN 0x1fau

/* Immutable and shared (atomic reference count). A NULL config ends the
 * process with "assertion failed: !config.is_null()". */
typedef struct _ZulRenderConfig ZulRenderConfig;

ZUL_API GType zul_render_config_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_RENDER_CONFIG (zul_render_config_get_type ())

ZUL_API ZulRendererType zul_render_config_get_wanted_renderer (const ZulRenderConfig *config);
/* The detected capabilities limited to the named bits, without the excluded
 * ones; logs both sets ("Detected", "Selected"). */
ZUL_API ZulRendererCaps zul_render_config_get_renderer_caps (const ZulRenderConfig *config,
                                                             ZulRendererCaps detected);
ZUL_API guint32 zul_render_config_get_debug_layer (const ZulRenderConfig *config);
ZUL_API void zul_render_config_unref (ZulRenderConfig *config);

G_END_DECLS

#endif /* ZUL_RENDER_CONFIG_H */
