/*
 * Answers sign-in requests over HTTP: a GET of hello returns a fixed greeting, and a POST to
 * sessions checks a username and password against the users table and returns a fresh token for
 * each of that user's sessions. handle() tests its conditions in a fixed order, and the first that
 * fails sends its reply and returns. The pairs of session id and token it hands out are what
 * issued() looks up later.
 */
#include "zul/testing/auth_server.hpp"

#include <wuk/wuk-http.h>

#include <random>

#include <nlohmann/json.hpp>

namespace zul::testing {

namespace {

void auth_reply(WukHttpRequest *request, guint16 status, const nlohmann::json &body) {
  const std::string text = body.dump();
  wuk_http_request_set_response_status(request, status);
  wuk_http_request_append_response_header(request, "Content-Type", "application/json");
  // The request takes the body.
  wuk_http_request_set_response_body(request, g_bytes_new(text.data(), text.size()));
}

// Builds 32 hex digits from four 32-bit words, lowest four bits first: the word 0x1234abcd adds
// dcba4321.
std::string auth_fresh_token() {
  std::random_device random;  // the system's random source
  std::string token;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int j = 0; j < 8; ++j) token += kHex[(word >> (j * 4)) & 15];
  }
  return token;
}

}  // namespace

// The returned function holds a bare this, so the server must outlive its last call.
std::function<void(::_WukHttpRequest *)> AuthServer::handler() {
  return [this](::_WukHttpRequest *request) { handle(request); };
}

void AuthServer::handle(::_WukHttpRequest *request) {
  const std::string method = wuk_http_request_get_method(request);
  char *raw_path = wuk_http_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  g_free(raw_path);
  // Only the last path segment counts: /a/sessions gives sessions. With no slash, npos + 1 wraps
  // to 0 and the whole path is kept.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (record) requests_.push_back(method + " " + name);
  auto tell = [&](const std::string &username, const std::string &answer) {
    if (seen) seen(method + " " + name, username, answer);
  };
  if (method == "GET" && name == "hello") {
    auth_reply(request, 200, {{"service", "zulauth"}, {"version", 1}});
    tell("", "hello");
    return;
  }
  if (method != "POST" || name != "sessions") {
    auth_reply(request, 404, {{"error", "not-found"}});
    tell("", "not-found");
    return;
  }
  GBytes *body = wuk_http_request_get_body(request);
  std::string text;
  if (body) {
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(body, &size));
    text.assign(data ? data : "", size);
    g_bytes_unref(body);
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    auth_reply(request, 400, {{"error", "bad-request"}});
    tell("", "bad-request");
    return;
  }
  // A missing key and a value that is not a string both read as empty, and so end in
  // credentials-required.
  auto field = [&](const char *key) -> std::string {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string username = field("username"), password = field("password");
  if (username.empty() || password.empty()) {
    auth_reply(request, 401, {{"error", "credentials-required"}});
    tell(username, "credentials-required");
    return;
  }
  auto user = users.find(username);
  // The client gets the same answer for an unknown user and a wrong password; only the seen
  // callback learns which it was.
  if (user == users.end() || user->second.password != password) {
    auth_reply(request, 401, {{"error", "wrong-credentials"}});
    tell(username, user == users.end() ? "wrong-credentials (no such user)" : "wrong-credentials (wrong password)");
    return;
  }
  // Tested after the password, so 403 goes only to a caller who gave the right one.
  if (user->second.denied) {
    auth_reply(request, 403, {{"error", "denied"}});
    tell(username, "denied");
    return;
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto &id : user->second.sessions) {
    std::string token = auth_fresh_token();
    issued_.emplace(id, token);
    if (!record) {
      issued_order_.emplace_back(id, token);
      // Without record the pairs are bounded: past kIssuedKept the oldest is dropped, and issued()
      // turns false for it. With record on nothing is dropped.
      if (issued_order_.size() > kIssuedKept) {
        issued_.erase(issued_order_.front());
        issued_order_.pop_front();
      }
    }
    sessions.push_back({{"id", id}, {"token", token}});
  }
  auth_reply(request, 200, {{"sessions", sessions}});
  tell(username, "signed-in");
}

bool AuthServer::issued(const std::string &session_id, const std::string &token) const {
  return issued_.count({session_id, token}) != 0;
}

}  // namespace zul::testing
