// The sign-in endpoint of the test server, below "/zulauth/v1/" on its HTTPS
// server: "GET hello" answers who is there, "POST sessions" with a JSON body
// {"username": ..., "password": ...} signs a user in and lists the sessions
// that user may join, each with a fresh 128-bit token.
//
//   200 {"sessions": [{"id": "...", "token": "..."}]}
//   401 {"error": "credentials-required"}   no user name or password sent
//   401 {"error": "wrong-credentials"}      unknown user or wrong password
//   403 {"error": "denied"}                 the user may not sign in
//   400 {"error": "bad-request"}            a body that is no such object
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct _WukHttpRequest;

namespace zul::testing {

class AuthServer {
 public:
  struct User {
    std::string password;
    std::vector<std::string> sessions;
    bool denied = false;
  };
  std::map<std::string, User> users;
  // false: a long-running server's setting: requests() stays empty and
  // only the newest kIssuedKept tokens stay valid.
  bool record = true;
  static constexpr std::size_t kIssuedKept = 64;
  // Told of every request once it is answered: "GET hello", "POST
  // sessions" and, for a sign-in, the user name it sent (as sent, UTF-8)
  // and the answer ("signed-in" or the error's name, a wrong one saying
  // whether the user or the password was wrong). A program prints it,
  // so that a test sees what reached the endpoint, and that nothing did.
  std::function<void(const std::string &request, const std::string &username, const std::string &answer)> seen;

  // The handler to mount (TestServerOptions::auth_handler).
  std::function<void(::_WukHttpRequest *)> handler();
  void handle(::_WukHttpRequest *request);

  // Whether the server issued this token for this session.
  bool issued(const std::string &session_id, const std::string &token) const;
  // Requests seen, as "GET hello", "POST sessions".
  const std::vector<std::string> &requests() const { return requests_; }

 private:
  std::vector<std::string> requests_;
  std::set<std::pair<std::string, std::string>> issued_;
  std::deque<std::pair<std::string, std::string>> issued_order_;
};

}  // namespace zul::testing
