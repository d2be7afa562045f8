// The HTTPS server of resource downloads.
#include <zul/testing/resource_http_server.hpp>

#include <gtest/gtest.h>

#include <wuk/wuk-identity.h>

#include <fstream>
#include <sstream>

#include "wuk/capi/identity.hpp"
#include "zul/testing/server.hpp"

namespace zul::testing {
namespace {

std::string resource_http_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<std::string> request_header(WukHttpRequest *r, const char *name) {
  char *v = wuk_http_request_get_header(r, name);
  if (!v) return std::nullopt;
  std::string s(v);
  g_free(v);
  return s;
}

ResourceHttpServer::ResourceHttpServer(std::string cert, std::string key) {
  GError *error = nullptr;
  WukIdentity *id = nullptr;
  if (cert.empty()) {
    wuk::tls::Identity identity = localhost_identity();
    const auto &der = identity.chain().end_entity().der();
    cert_der_.assign(der.begin(), der.end());
    id = wuk::capi::identity_from(std::move(identity));
  } else {
    id = wuk_identity_new_from_pem_files(cert.c_str(), key.c_str(), &error);
    EXPECT_NE(id, nullptr) << (error ? error->message : "");
    cert_pem_ = resource_http_read(cert);
    GTlsCertificate *parsed = g_tls_certificate_new_from_pem(cert_pem_.c_str(), -1, nullptr);
    if (parsed != nullptr) {
      GByteArray *der = nullptr;
      g_object_get(parsed, "certificate", &der, nullptr);
      if (der != nullptr) {
        cert_der_.assign(der->data, der->data + der->len);
        g_byte_array_unref(der);
      }
      g_object_unref(parsed);
    }
  }
  const char *addrs[] = {"127.0.0.1:0", nullptr};
  WukHttpServerConfig *config = wuk_http_server_config_new(addrs, id, nullptr, nullptr, nullptr, &error);
  EXPECT_NE(config, nullptr) << (error ? error->message : "");
  wuk_http_server_config_set_handler_timeout_ms(config, 0);
  server_ = wuk_http_server_new(config);
  wuk_http_server_add_handler(server_, "/resource", WUK_HTTP_PATH_MATCH_RECURSIVE, on_request, this, nullptr);
  EXPECT_TRUE(wuk_http_server_listen(server_, &error)) << (error ? error->message : "");
  GList *addresses = wuk_http_server_local_addresses(server_);
  if (addresses != nullptr) port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addresses->data));
  g_list_free_full(addresses, g_object_unref);
}

ResourceHttpServer::~ResourceHttpServer() {
  for (WukHttpRequest *r : held_) g_object_unref(r);
  wuk_http_server_close(server_);
  g_object_unref(server_);
}

void ResourceHttpServer::hold(WukHttpRequest *r) { held_.push_back(WUK_HTTP_REQUEST(g_object_ref(r))); }

void ResourceHttpServer::on_request(WukHttpRequest *r, gpointer data) {
  auto *self = static_cast<ResourceHttpServer *>(data);
  SeenRequest seen;
  seen.at = std::chrono::steady_clock::now();
  seen.method = wuk_http_request_get_method(r);
  char *path = wuk_http_request_get_path(r);
  seen.path = path;
  g_free(path);
  GBytes *body = wuk_http_request_get_body(r);
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(body, &n));
  seen.body.assign(d ? d : "", n);
  g_bytes_unref(body);
  seen.content_type = request_header(r, "content-type").value_or("");
  seen.extension_data = request_header(r, "zul-extension-data");
  seen.user_agent = request_header(r, "user-agent");
  seen.accept_encoding = request_header(r, "accept-encoding");
  self->requests.push_back(seen);
  if (self->respond) self->respond(r, self->requests.size() - 1);
}

void answer_file(WukHttpRequest *r, const std::string &disposition, const std::string &body) {
  wuk_http_request_set_response_status(r, 200);
  if (!disposition.empty()) wuk_http_request_append_response_header(r, "Content-Disposition", disposition.c_str());
  wuk_http_request_set_response_body(r, g_bytes_new(body.data(), body.size()));
}

void answer_status(WukHttpRequest *r, guint16 status) {
  wuk_http_request_set_response_status(r, status);
  wuk_http_request_set_response_body(r, g_bytes_new_static("", 0));
}

}  // namespace zul::testing
