// Boxed type registration shared by the metrics C interfaces.
#pragma once

#include <zul/core/gtype.h>

// Registers a boxed type once, the framework's way (see zul/core/gtype.h).
#define ZUL_DEFINE_BOXED_GET_TYPE(get_type, name, copy, free_func)                                   \
  GType get_type(void) {                                                                            \
    static gsize type_once = 0;                                                                     \
    if (g_once_init_enter(&type_once))                                                              \
      g_once_init_leave(&type_once,                                                                 \
                        zul_gtype_register_boxed(name, (GBoxedCopyFunc)(copy), (GBoxedFreeFunc)(free_func))); \
    return (GType)type_once;                                                                        \
  }
