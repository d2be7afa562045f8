// WukPeerCredentials: the plain record in which a local socket peer's user,
// group and process ids reach C callers.
#include "capi/unix_socket_stream.hpp"

#include <zul/core/fatal.hpp>

namespace wuk::capi {

WukPeerCredentials *peer_credentials_from(const transport::PeerCredentials &credentials) {
  return new WukPeerCredentials{credentials.gid, credentials.pid, credentials.uid};
}

}  // namespace wuk::capi

extern "C" {

WukPeerCredentials *wuk_peer_credentials_copy(const WukPeerCredentials *credentials) {
  ZUL_REQUIRE_NON_NULL(credentials);
  return new WukPeerCredentials(*credentials);
}

void wuk_peer_credentials_free(WukPeerCredentials *credentials) {
  ZUL_REQUIRE_NON_NULL(credentials);
  delete credentials;
}

guint32 wuk_peer_credentials_user_id(const WukPeerCredentials *credentials) {
  ZUL_REQUIRE_NON_NULL(credentials);
  return credentials->user_id;
}

gboolean wuk_peer_credentials_group_id(const WukPeerCredentials *credentials, guint32 *group_id) {
  ZUL_REQUIRE_NON_NULL(credentials);
  ZUL_REQUIRE_NON_NULL(group_id);
  if (!credentials->group_id) return FALSE;
  *group_id = *credentials->group_id;
  return TRUE;
}

gboolean wuk_peer_credentials_process_id(const WukPeerCredentials *credentials, guint32 *process_id) {
  ZUL_REQUIRE_NON_NULL(credentials);
  ZUL_REQUIRE_NON_NULL(process_id);
  if (!credentials->process_id) return FALSE;
  *process_id = *credentials->process_id;
  return TRUE;
}

char *wuk_peer_credentials_description(const WukPeerCredentials *credentials) {
  ZUL_REQUIRE_NON_NULL(credentials);
  wuk::transport::PeerCredentials c;
  c.uid = credentials->user_id;
  c.gid = credentials->group_id;
  c.pid = credentials->process_id;
  return g_strdup(c.text().c_str());
}

}  // extern "C"
