#include "net/init.h"

#include "wuk/net/dns.h"

namespace wuk::transport {

void init() { (void)net::default_dns_resolver(); }

}  // namespace wuk::transport
