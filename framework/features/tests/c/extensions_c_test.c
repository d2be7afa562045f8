/* The extension host's connection entry points used from C, through the
 * shared framework library: the connection's type, the refusals of a
 * caller's mistakes, and a relay record. Exits non-zero on the first failed
 * check. */
#include <stdio.h>
#include <string.h>

#include <zul/zul-extensions-connection.h>

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                 \
    }                                                                           \
  } while (0)

int
main (void)
{
  GType type = zul_connection_get_type ();
  CHECK (g_type_is_a (type, G_TYPE_OBJECT));
  CHECK (strcmp (g_type_name (type), "ZulConnection") == 0);

  /* Something that is not a connection: nothing happens, nothing is returned. */
  GObject *other = g_object_new (G_TYPE_OBJECT, NULL);
  ZulChannelName *name = zul_channel_name_new ("ns.example", "chat");
  ZulExtensionRelayInfo *info = (ZulExtensionRelayInfo *) 1;
  GError *error = NULL;
  CHECK (zul_connection_open_extensions_virtual_channel ((ZulConnection *) other, name, 1, 2, 1234, &info,
                                                          &error) == NULL);
  CHECK (info == NULL && error == NULL);
  CHECK (zul_connection_get_extensions_virtual_channel ((ZulConnection *) other, name) == NULL);
  CHECK (!zul_connection_close_extensions_virtual_channel ((ZulConnection *) other, name, NULL));
  zul_channel_name_unref (name);
  g_object_unref (other);

  /* The record an extension is handed with its relay. */
  static const guint8 token[32] = { 1, 2, 3 };
  GBytes *bytes = g_bytes_new_static (token, sizeof token);
  info = zul_extension_relay_info_new ("/run/zul/zulextensions_00000000", 4321, bytes);
  g_bytes_unref (bytes);
  CHECK (strcmp (zul_extension_relay_info_get_path (info), "/run/zul/zulextensions_00000000") == 0);
  CHECK (zul_extension_relay_info_get_server_process_id (info) == 4321);
  CHECK (g_bytes_get_size (zul_extension_relay_info_get_auth_token (info)) == 32);
  zul_extension_relay_info_unref (info);
  return 0;
}
