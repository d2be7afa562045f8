// An HTTPS server on 127.0.0.1 for resource downloads (the paths below
// "/resource"): it records every request and answers through `respond`,
// or keeps a request open for a test that holds it. The resource tests and
// the file-storage server half share it.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-http.h>

namespace zul::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::optional<std::string> extension_data;
  std::optional<std::string> user_agent;
  std::optional<std::string> accept_encoding;
  std::chrono::steady_clock::time_point at;
};

class ResourceHttpServer {
 public:
  using Responder = std::function<void(WukHttpRequest *, std::size_t index)>;

  // With the given PEM files, or a fresh self-signed identity for
  // "localhost" and 127.0.0.1 when they are empty. Fails the calling test
  // when it cannot listen.
  explicit ResourceHttpServer(std::string cert_file = {}, std::string key_file = {});
  ~ResourceHttpServer();
  ResourceHttpServer(const ResourceHttpServer &) = delete;
  ResourceHttpServer &operator=(const ResourceHttpServer &) = delete;

  std::uint16_t port() const { return port_; }
  // The certificate as PEM (files given) and as DER (always).
  const std::string &cert_pem() const { return cert_pem_; }
  const std::vector<std::uint8_t> &cert_der() const { return cert_der_; }
  std::vector<SeenRequest> requests;
  Responder respond;
  // Keeps a paused request open until the server goes.
  void hold(WukHttpRequest *r);

 private:
  static void on_request(WukHttpRequest *r, gpointer data);
  WukHttpServer *server_ = nullptr;
  std::uint16_t port_ = 0;
  std::string cert_pem_;
  std::vector<std::uint8_t> cert_der_;
  std::vector<WukHttpRequest *> held_;
};

// A 200 answer with the body and, when given, a Content-Disposition.
void answer_file(WukHttpRequest *r, const std::string &disposition, const std::string &body);
// An empty answer with the status.
void answer_status(WukHttpRequest *r, guint16 status);
// A request header, or nothing.
std::optional<std::string> request_header(WukHttpRequest *r, const char *name);

}  // namespace zul::testing
