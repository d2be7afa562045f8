// The WebAuthn request texts the server relays inside the input channel, as
// records, and their two readers:
//
// - the text reader (`read_request_text`): the whole request text into a
//   `Request` envelope. It parses once, event by event (our own reader, or
//   nlohmann's SAX parser for what ours leaves), into a tree that keeps
//   object keys in document order and repeated keys, so that a record's own
//   key given twice is refused. Nesting deeper than 128 levels and texts
//   longer than `kMaxRequestTextBytes` are refused before any record is read.
// - the value readers (`read_*(const nlohmann::json &)`): one record from an
//   already parsed value (keys in the value's sorted order; a repeated key
//   has already collapsed to its last value).
//
// Both apply the same record rules: strict JSON kinds, unknown keys skipped,
// every record also accepted in array form (fields in declaration order).
// The readers check shapes only: base64url texts are decoded by their users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <wuk/runtime/result.h>

namespace zul::features::webauthn {

// Longest request text read; the longest real request (1000 allowed
// credentials and their transports, a few KiB of extensions) is far below.
inline constexpr std::size_t kMaxRequestTextBytes = 1024 * 1024;
// Deepest nesting of arrays and objects in a request text.
inline constexpr int kMaxRequestDepth = 128;

struct NativeClientData {
  std::string client_data_json;
  std::string hash_algorithm;
};

struct Rp {
  std::string id;
  std::string name;
};

struct User {
  std::string display_name;
  std::string id;  // base64url user handle
  std::optional<std::string> name;
};

struct PubKeyCredParam {
  std::int32_t alg = 0;  // COSE algorithm identifier
  std::string type;
};

struct PublicKeyCredentialDescriptor {
  std::string id;  // base64url credential id
  std::vector<std::string> transports;
  std::string type;
};

struct AuthenticatorSelection {
  std::optional<std::string> authenticator_attachment;
  std::optional<bool> require_resident_key;
  std::optional<std::string> resident_key;
  std::optional<std::string> user_verification;
};

struct CreateRequest {
  Rp rp;
  User user;
  std::string challenge;
  std::vector<PubKeyCredParam> pub_key_cred_params;
  std::optional<std::uint32_t> timeout;
  std::vector<PublicKeyCredentialDescriptor> exclude_credentials;
  std::optional<AuthenticatorSelection> authenticator_selection;
  std::optional<std::string> attestation;
  std::optional<std::vector<std::string>> attestation_formats;
  std::optional<nlohmann::json> extensions;  // an object, kept as parsed
};

struct NativeCreateRequest {
  Rp rp;
  User user;
  std::vector<PubKeyCredParam> pub_key_cred_params;
  std::optional<std::uint32_t> timeout;
  std::vector<PublicKeyCredentialDescriptor> exclude_credentials;
  std::optional<AuthenticatorSelection> authenticator_selection;
  std::optional<std::string> attestation;
  std::optional<nlohmann::json> extensions;
  NativeClientData client_data;
};

struct GetRequest {
  std::string challenge;
  std::string rp_id;
  std::optional<std::uint32_t> timeout;
  std::optional<std::vector<PublicKeyCredentialDescriptor>> allow_credentials;
  std::optional<std::string> user_verification;  // key absent: "preferred"
  std::optional<std::string> attestation;        // key absent: "none"
  std::optional<std::vector<std::string>> attestation_formats;
  std::optional<nlohmann::json> extensions;
};

struct NativeGetRequest {
  std::string rp_id;
  std::optional<std::uint32_t> timeout;
  std::optional<std::vector<PublicKeyCredentialDescriptor>> allow_credentials;
  std::optional<std::string> user_verification;  // key absent: "preferred"
  std::optional<std::string> attestation;        // key absent: "none"
  std::optional<nlohmann::json> extensions;
  NativeClientData client_data;
  std::optional<std::string> u2f_appid;
};

struct IsUvpaa {};

// The request kinds, by the index the message type is checked against.
enum class RequestKind : int { Create = 0, NativeCreate = 1, Get = 2, NativeGet = 3, IsUvpaa = 4 };

// Exactly one alternative; `index()` is the `RequestKind`.
using RequestType = std::variant<CreateRequest, NativeCreateRequest, GetRequest, NativeGetRequest, IsUvpaa>;

struct Request {
  std::string operation;
  std::int32_t request_id = 0;
  RequestType request;

  RequestKind kind() const noexcept { return static_cast<RequestKind>(request.index()); }
};

// The operation name a response of this kind carries ("native create", ...).
std::string_view request_kind_operation(RequestKind kind) noexcept;

std::string default_attestation();        // "none"
std::string default_user_verification();  // "preferred"

// Text reader. Errors name what failed and end with the line and column at
// which reading stopped.
wuk::Result<Request, std::string> read_request_text(std::string_view text);

// Parses a request text into a generic value under the text reader's
// limits (size, depth); a repeated key keeps its last value.
wuk::Result<nlohmann::json, std::string> parse_request_value(std::string_view text);

// Both of the above from one parse: the generic value, and the envelope or
// the text reader's error. Only a text that does not parse fails.
struct RequestText {
  nlohmann::json value;
  wuk::Result<Request, std::string> request;
};
wuk::Result<RequestText, std::string> parse_request_text(std::string_view text);

// Value readers.
wuk::Result<CreateRequest, std::string> read_create_request(const nlohmann::json &value);
wuk::Result<NativeCreateRequest, std::string> read_native_create_request(const nlohmann::json &value);
wuk::Result<GetRequest, std::string> read_get_request(const nlohmann::json &value);
wuk::Result<NativeGetRequest, std::string> read_native_get_request(const nlohmann::json &value);

}  // namespace zul::features::webauthn
