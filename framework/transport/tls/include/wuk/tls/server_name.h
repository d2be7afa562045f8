// The name of a TLS peer. The network layer owns the vocabulary (domain
// names, IP addresses, server names); the TLS layer uses those types as
// they are and adds the two views it needs: the host text a certificate
// name check takes, and the key per-host pins are stored under.
#pragma once

#include <string>

#include "wuk/net/addr.h"
#include "wuk/net/names.h"

namespace wuk::tls {

using net::InvalidDomainNameError;
using net::InvalidServerNameError;
using net::IpAddr;
using net::ServerName;
// Certificates name hosts with an optional leading wildcard label.
using SanDomainName = net::DomainName<net::WildcardAllowed>;

// The address bytes (4 or 16) of an IP address.
inline std::string ip_octets(const IpAddr &ip) {
  const auto &o = ip.octets();
  return std::string(reinterpret_cast<const char *>(o.data()), ip.is_v4() ? 4 : 16);
}

// The form pins are keyed by and the host a certificate is checked against:
// the canonical lower-case DNS name without a trailing dot, or the
// address's standard text.
inline std::string server_name_key(const ServerName &n) {
  if (const auto *d = n.domain()) return d->tls_server_name();
  return n.ip()->to_string();
}

}  // namespace wuk::tls
