#include <zul/core/enum_text.hpp>

namespace zul {

const GEnumValue *enum_value(GType enum_type, int value) {
  g_return_val_if_fail(G_TYPE_IS_ENUM(enum_type), nullptr);
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(enum_type));
  // The entries are the registered type's static table, which outlives the
  // class reference.
  const GEnumValue *found = g_enum_get_value(klass, value);
  g_type_class_unref(klass);
  return found;
}

const char *enum_nick(GType enum_type, int value, const char *unknown) {
  const GEnumValue *found = enum_value(enum_type, value);
  return found != nullptr ? found->value_nick : unknown;
}

}  // namespace zul
