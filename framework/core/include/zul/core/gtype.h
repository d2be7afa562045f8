/* Registration of the framework's GLib types (enumerations, flags, boxed
 * types). Internal to the framework; valid C so that the glib-mkenums output
 * can call it.
 *
 * Every _get_type() function registers its type once, under a once-guard,
 * and returns the stored GType afterwards:
 *
 *   GType zul_thing_get_type (void)
 *   {
 *     static gsize type_once = 0;
 *     if (g_once_init_enter (&type_once))
 *       g_once_init_leave (&type_once, zul_gtype_register_boxed ("ZulThing",
 *           (GBoxedCopyFunc) zul_thing_ref, (GBoxedFreeFunc) zul_thing_unref));
 *     return (GType) type_once;
 *   }
 *
 * ZUL_DEFINE_BOXED_GET_TYPE writes that function for a boxed type.
 *
 * A type name that is already registered is a programming error: the process
 * stops with "Type <name> has already been registered"; a registration that
 * GLib refuses stops it with "assertion failed: type_.is_valid()". */
#ifndef ZUL_CORE_GTYPE_H
#define ZUL_CORE_GTYPE_H

#include <glib-object.h>

G_BEGIN_DECLS

GType zul_gtype_register_enum (const char *name, const GEnumValue *values);
GType zul_gtype_register_flags (const char *name, const GFlagsValue *values);
GType zul_gtype_register_boxed (const char *name, GBoxedCopyFunc copy, GBoxedFreeFunc free_func);

#define ZUL_DEFINE_BOXED_GET_TYPE(get_type, name, copy, free_func)                              \
  GType get_type (void)                                                                        \
  {                                                                                            \
    static gsize type_once = 0;                                                                \
    if (g_once_init_enter (&type_once))                                                        \
      g_once_init_leave (&type_once, zul_gtype_register_boxed (name, (GBoxedCopyFunc) (copy),  \
                                                               (GBoxedFreeFunc) (free_func))); \
    return (GType) type_once;                                                                  \
  }

G_END_DECLS

#endif /* ZUL_CORE_GTYPE_H */
