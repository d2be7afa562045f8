// The pure conversions between what libfido2 delivers, what a request
// carries and what a response holds: the origin override and the legacy
// application identifier of a request's extensions, a new credential's
// public key as a DER SubjectPublicKeyInfo, the CBOR attestation object,
// base64url texts and the client data a browser-style request gets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <wuk/runtime/result.h>

namespace zul::features::webauthn {

struct Origin {
  std::string origin;
  bool same_origin_with_ancestors = false;
};

wuk::Result<Origin, std::string> extract_origin(const std::optional<nlohmann::json> &extensions);
std::optional<std::string> extract_appid(const std::optional<nlohmann::json> &extensions);

// The DER bytes of the key's SubjectPublicKeyInfo for ES256 (-7), EdDSA
// (-8) and RS256 (-257); none for any other algorithm.
wuk::Result<std::optional<std::vector<std::uint8_t>>, std::string> public_key_der(std::int32_t algorithm,
                                                                                  std::span<const std::uint8_t> raw);
// The same as base64url text.
wuk::Result<std::optional<std::string>, std::string> encode_public_key(std::int32_t algorithm,
                                                                       std::span<const std::uint8_t> raw);

// The CBOR attestation object {"fmt", "attStmt", "authData"} from the key's
// statement, the library's CBOR authenticator data item and the format.
wuk::Result<std::vector<std::uint8_t>, std::string> attestation_object(std::span<const std::uint8_t> statement,
                                                                       std::span<const std::uint8_t> auth_data,
                                                                       const std::string &format);
// The same as base64url text.
wuk::Result<std::string, std::string> create_attestation_object(std::span<const std::uint8_t> statement,
                                                                std::span<const std::uint8_t> auth_data,
                                                                const std::string &format);

// The raw authenticator data inside the library's CBOR byte-string item.
wuk::Result<std::vector<std::uint8_t>, std::string> unwrap_auth_data(std::span<const std::uint8_t> item);

// base64url without padding, and the strict decoder with its fault texts
// ("invalid symbol at 3", "invalid length at 5", "non-zero trailing bits at 1").
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);
wuk::Result<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

// The client data JSON a browser-style request gets ("webauthn.create" or
// "webauthn.get"): type, challenge, origin, crossOrigin in that order.
std::string client_data_json(std::string_view type, const std::string &challenge, const Origin &origin);

// SHA-256 of the client data, as the key's client-data hash must be.
std::vector<std::uint8_t> client_data_hash(std::string_view client_data);

// {"operation":"is-uvpaa","requestId":id,"response":{"isUvpaa":false}}.
std::string isuvpaa_response(std::int32_t request_id);

}  // namespace zul::features::webauthn
