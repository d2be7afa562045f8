#include <zul/core/gtype.h>

#include <string>

#include "util/fatal.h"

namespace {

void check_free(const char *name) {
  if (g_type_from_name(name) != 0) {
    std::string text = "Type ";
    text += name;
    text += " has already been registered";
    zul::fatal(text);
  }
}

GType check_valid(GType type_) {
  if (type_ == 0) zul::fatal("assertion failed: type_.is_valid()");
  return type_;
}

}  // namespace

extern "C" GType zul_gtype_register_enum(const char *name, const GEnumValue *values) {
  check_free(name);
  return check_valid(g_enum_register_static(g_intern_static_string(name), values));
}

extern "C" GType zul_gtype_register_flags(const char *name, const GFlagsValue *values) {
  check_free(name);
  return check_valid(g_flags_register_static(g_intern_static_string(name), values));
}

extern "C" GType zul_gtype_register_boxed(const char *name, GBoxedCopyFunc copy, GBoxedFreeFunc free_func) {
  check_free(name);
  return check_valid(g_boxed_type_register_static(g_intern_static_string(name), copy, free_func));
}
