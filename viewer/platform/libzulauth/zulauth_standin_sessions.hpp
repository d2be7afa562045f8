// The stand-in's reading of the sign-in endpoint's answer to "POST
// sessions", and the byte form it answers the binding in: the session list,
// or the library error the status or a malformed body stands for. Kept in a
// header of its own so that the fuzz target reads answers the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zulauth_standin {

struct StandinWriter {
  std::vector<std::uint8_t> bytes;
  void i32(std::int32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
  }
  void boolean(bool v) { bytes.push_back(v ? 1 : 0); }
  void string(const std::string &v) {
    i32(static_cast<std::int32_t>(v.size()));
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
  void optional_string(const std::optional<std::string> &v) {
    boolean(v.has_value());
    if (v) string(*v);
  }
};

// Error kinds, as variant numbers counted from 1.
enum AuthKind : std::int32_t {
  kConnection = 1,
  kHandshake = 2,
  kAuthenticationDenied = 5,
  kWrongCredentials = 6,
  kCredentialsRequired = 7,
  kNoSessions = 8,
  kProtocol = 10,
  kIo = 11,
};
enum ConfigKind : std::int32_t { kParseDigestError = 1, kProxyConfigError = 2 };

inline std::vector<std::uint8_t> standin_error(std::int32_t kind, const std::string &message) {
  StandinWriter w;
  w.i32(kind);
  w.string(message);
  return w.bytes;
}

// The answer to "POST sessions"; a body that is not the expected object is
// a protocol error.
inline std::pair<std::int8_t, std::vector<std::uint8_t>> standin_read_sessions(unsigned status, const std::string &body,
                                                                         bool credentials_sent,
                                                                         std::vector<std::uint8_t> *out) {
  if (status == 401)
    return {1, credentials_sent ? standin_error(kWrongCredentials, "wrong user name or password")
                                : standin_error(kCredentialsRequired, "credentials required")};
  if (status == 403) return {1, standin_error(kAuthenticationDenied, "access denied")};
  if (status != 200) return {1, standin_error(kProtocol, "unexpected status " + std::to_string(status))};
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("sessions") || !json["sessions"].is_array())
    return {1, standin_error(kProtocol, "malformed session list")};
  StandinWriter w;
  const auto &list = json["sessions"];
  w.i32(static_cast<std::int32_t>(list.size()));
  for (const auto &s : list) {
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || !s.contains("token") || !s["token"].is_string())
      return {1, standin_error(kProtocol, "malformed session entry")};
    w.string(s["id"].get<std::string>());
    w.string(s["token"].get<std::string>());
  }
  if (list.empty()) return {1, standin_error(kNoSessions, "no sessions")};
  *out = std::move(w.bytes);
  return {0, {}};
}

}  // namespace zulauth_standin
