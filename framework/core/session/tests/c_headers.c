/* The public C headers of the session core compile as C. */
#include <zul/zul-client.h>
#include <zul/zul-connection-file.h>
#include <zul/zul-connection-url.h>
#include <zul/zul-probe-endpoint.h>
#include <zul/zul-session-enum-types.h>
#include <zul/zul-session-types.h>

int zul_session_c_headers_check (void);

/* Returns 1 when all checks hold; once ok is 0 it stays 0, as later steps are joined with &&. */
int
zul_session_c_headers_check (void)
{
  ZulConnectionUrl *url = zul_connection_url_parse ("zul://host:1");
  /* A failed parse leaves url NULL, and && then skips the port getter. */
  int ok = url != NULL && zul_connection_url_get_port (url) == 1;
  ZulConnectionFile *file = zul_connection_file_new ();
  zul_connection_file_set_int (file, "g", "k", 7);
  ok = ok && zul_connection_file_get_int (file, "g", "k", NULL) == 7;
  zul_connection_file_unref (file);
  if (url)
    zul_connection_url_free (url);
  /* Pins ZUL_PROXY_HTTPS to 4, so renumbering that enumerator makes the result 0. */
  ok = ok && zul_proxy_type_get_type () != G_TYPE_INVALID && ZUL_PROXY_HTTPS == 4;
  ok = ok && zul_clipboard_sync_mode_get_type () != G_TYPE_INVALID && ZUL_TYPE_CLIENT != G_TYPE_INVALID;
  return ok;
}
