/* The resource C header compiles as C, and its boxed types register once
 * under their names. */
#include <zul/zul-resource.h>

int zul_resource_c_header_check (void);

int
zul_resource_c_header_check (void)
{
  GType resource = ZUL_TYPE_RESOURCE;
  GType handler = ZUL_TYPE_RESOURCE_HANDLER;
  return G_TYPE_IS_BOXED (resource) && G_TYPE_IS_BOXED (handler) &&
         g_str_equal (g_type_name (resource), "ZulResource") &&
         g_str_equal (g_type_name (handler), "ZulResourceHandler") && zul_resource_get_type () == resource;
}
