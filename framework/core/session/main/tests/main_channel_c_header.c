/* The main channel's public C header compiles as C. */
#include <zul/zul-main-channel.h>

int zul_main_channel_c_header_check (void);

int
zul_main_channel_c_header_check (void)
{
  GError *error = NULL;
  ZulAuthToken *token = zul_auth_token_new ("t", &error);
  int ok = token != NULL && ZUL_TYPE_MAIN_CHANNEL != G_TYPE_INVALID;
  if (token)
    zul_auth_token_free (token);
  return ok && ZUL_RESOURCE_DOMAIN_PRINTER == 1;
}
