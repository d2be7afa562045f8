// Serves one fixed response at /fixed over HTTPS on the runtime, for the
// wrk comparison with nginx: bench_server CERT KEY PORT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/server.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace {
// The request is ignored and a new response is built for each call, so every hit on the route
// costs the same work and returns the same bytes.
wuk::rt::Task<wuk::http::Response> fixed(wuk::http::Request) {
  wuk::http::Response r;
  r.headers.append("content-type", "text/plain");
  r.body = wuk::http::Body(wuk::Bytes::from_static(std::string_view("hello from the fixed route\n")));
  co_return r;
}
}  // namespace

int main(int argc, char **argv) {
  // Wrong usage exits with 2; a failure to load the identity, build the server or serve exits with
  // 1.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT KEY PORT\n", argv[0]);
    return 2;
  }
  using namespace wuk;
  auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(argv[1], argv[2]));
  if (id.is_err()) {
    std::fprintf(stderr, "cannot load the identity\n");
    return 1;
  }
  auto built = http::HttpServerConfigBuilder::with_parsing_bind_addrs({std::string("127.0.0.1:") + argv[3]})
                   .value()
                   .with_identity_and_limits(std::move(id).value(), 65536, std::chrono::seconds(10),
                                             std::chrono::seconds(10))
                   .with_request_body_deadline(std::chrono::seconds(30))
                   .try_build_server();
  if (built.is_err()) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  http::HttpServer server = std::move(built).value();
  // The route has to be registered before the server is moved into serve() below, which holds this
  // thread until serving ends.
  server.handler("/fixed", fixed);
  auto r = rt::runtime().block_on(http::HttpServer::serve(std::move(server)));
  if (r.is_err()) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
