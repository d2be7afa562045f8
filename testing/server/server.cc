// The test server: the transport's HTTPS server with one WebSocket route,
// bound to 127.0.0.1 on a free port.
#include "zul/testing/server.hpp"

#include <gtest/gtest.h>

#include <wuk/wuk-http.h>

#include <atomic>
#include <mutex>
#include <string>

#include "wuk/capi/identity.hpp"
#include "wuk/tls/server_name.h"

namespace zul::testing {

struct TestServer::State {
  std::mutex lock;
  StreamHandler handler;
  std::atomic<unsigned> accepted{0};
};

namespace {

void on_stream(WukNetworkStream *stream, gpointer user_data) {
  auto *state = static_cast<std::shared_ptr<TestServer::State> *>(user_data)->get();
  state->accepted.fetch_add(1);
  StreamHandler handler;
  {
    std::lock_guard l(state->lock);
    handler = state->handler;
  }
  if (handler) handler(stream);
}

void release_state(gpointer user_data) { delete static_cast<std::shared_ptr<TestServer::State> *>(user_data); }

}  // namespace

wuk::tls::Identity localhost_identity(std::optional<std::int64_t> not_before, std::uint32_t days) {
  std::vector<wuk::tls::ServerName> names{wuk::tls::ServerName::parse("localhost").value(),
                                          wuk::tls::ServerName::parse("127.0.0.1").value()};
  auto start = wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(std::move(names));
  auto ready = not_before ? std::move(start).with_not_before(wuk::tls::UtcTime{*not_before, 0}).with_offset_days(days)
                          : std::move(start).with_not_before_now_utc().with_offset_days(days);
  return std::move(ready).value().build();
}

wuk::tls::Identity identity_for_names(const std::vector<std::string> &names) {
  std::vector<wuk::tls::ServerName> parsed;
  for (const auto &n : names) parsed.push_back(wuk::tls::ServerName::parse(n).value());
  return wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(std::move(parsed))
      .with_not_before_now_utc()
      .with_offset_days(1)
      .value()
      .build();
}

std::unique_ptr<TestServer> TestServer::start(TestServerOptions options) {
  wuk::tls::Identity identity = options.identity ? std::move(*options.identity) : localhost_identity();
  std::unique_ptr<TestServer> self(new TestServer());
  const auto &ee = identity.chain().end_entity();
  self->fingerprint_ = ee.digest();
  self->certificate_der_.assign(ee.der().begin(), ee.der().end());
  self->state_ = std::make_shared<State>();

  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  const char *bind[] = {address.c_str(), nullptr};
  GError *error = nullptr;
  WukHttpServerConfig *config =
      wuk_http_server_config_new(bind, wuk::capi::identity_from(std::move(identity)), nullptr, nullptr, nullptr, &error);
  // The failure goes to the caller's text, or fails the calling test.
  auto failed = [&options](const std::string &why) {
    if (options.error)
      *options.error = why;
    else
      ADD_FAILURE() << "test server " << why;
  };
  if (!config) {
    failed(std::string("configuration refused: ") + error->message);
    g_error_free(error);
    return nullptr;
  }
  WukHttpServer *server = wuk_http_server_new(config);
  wuk_http_server_add_websocket_handler(server, options.path.c_str(), on_stream,
                                        new std::shared_ptr<State>(self->state_), release_state, nullptr, nullptr,
                                        nullptr);
  if (options.resource_handler) {
    using ResourceFn = std::function<void(WukHttpRequest *)>;
    wuk_http_server_add_handler(
        server, "/resource", WUK_HTTP_PATH_MATCH_RECURSIVE,
        +[](WukHttpRequest *r, gpointer data) { (*static_cast<ResourceFn *>(data))(r); },
        new ResourceFn(std::move(options.resource_handler)), +[](gpointer data) { delete static_cast<ResourceFn *>(data); });
  }
  if (options.auth_handler) {
    using AuthFn = std::function<void(WukHttpRequest *)>;
    wuk_http_server_add_handler(
        server, "/zulauth/v1", WUK_HTTP_PATH_MATCH_RECURSIVE,
        +[](WukHttpRequest *r, gpointer data) { (*static_cast<AuthFn *>(data))(r); },
        new AuthFn(std::move(options.auth_handler)), +[](gpointer data) { delete static_cast<AuthFn *>(data); });
  }
  if (!wuk_http_server_listen(server, &error)) {
    failed(std::string("cannot listen: ") + error->message);
    g_error_free(error);
    g_object_unref(server);
    return nullptr;
  }
  GList *addresses = wuk_http_server_local_addresses(server);
  if (addresses)
    self->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addresses->data));
  g_list_free_full(addresses, g_object_unref);
  self->server_ = server;
  if (self->port_ == 0) failed("has no local address");
  return self;
}

TestServer::~TestServer() {
  if (!server_) return;
  wuk_http_server_close(server_);
  g_object_unref(server_);
}

void TestServer::set_handler(StreamHandler handler) {
  std::lock_guard l(state_->lock);
  state_->handler = std::move(handler);
}

std::string TestServer::fingerprint_text() const { return fingerprint_.fmt(wuk::tls::DigestFormat::Hex); }

unsigned TestServer::accepted() const { return state_->accepted.load(); }

}  // namespace zul::testing
