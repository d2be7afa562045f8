#include <zul/core/enum_text.hpp>

namespace zul {

const char *enum_nick(GType enum_type, int value, const char *unknown) {
  g_return_val_if_fail(G_TYPE_IS_ENUM(enum_type), unknown);
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(enum_type));
  const GEnumValue *found = g_enum_get_value(klass, value);
  // The nicks are static strings of the type's table, which outlives the class reference.
  const char *nick = found != nullptr ? found->value_nick : unknown;
  g_type_class_unref(klass);
  return nick;
}

}  // namespace zul
