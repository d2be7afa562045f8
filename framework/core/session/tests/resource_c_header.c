/* The resource handler's C header compiles as C, and its boxed type
 * registers once under its name. */
#include <zul/zul-resource.h>

int zul_resource_c_header_check (void);

int
zul_resource_c_header_check (void)
{
  GType handler = ZUL_TYPE_RESOURCE_HANDLER;
  return G_TYPE_IS_BOXED (handler) && g_str_equal (g_type_name (handler), "ZulResourceHandler") &&
         zul_resource_handler_get_type () == handler;
}
