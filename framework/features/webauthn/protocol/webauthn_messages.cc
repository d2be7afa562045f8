#include "protocol/webauthn_messages.h"

#include <algorithm>
#include <numeric>

#include "protocol/webauthn_tree.h"

#include <array>
#include <cassert>
#include <cinttypes>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <zul/core/enum_text.hpp>

namespace zul::features::webauthn {

namespace messages_impl {

using Node = WebauthnNode;
using Error = std::string;
using MaybeError = std::optional<Error>;

// -- value kinds -----------------------------------------------------------

std::string webauthn_describe(const Node &n) {
  constexpr std::size_t kShown = 32;
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
      return fmt::format("integer `{}`", n.integer);
    case Node::Kind::Uint:
      return fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", n.text().substr(0, kShown));
    case Node::Kind::String:
      return fmt::format("string of {} bytes", n.size);
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

Error webauthn_kind_error(const Node &n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", webauthn_describe(n), expected);
}

MaybeError read_text(const Node &n, std::string &out) {
  if (n.kind != Node::Kind::String) return webauthn_kind_error(n, "a string");
  out.assign(n.chars, n.size);
  return std::nullopt;
}

MaybeError read_bool(const Node &n, bool &out) {
  if (n.kind != Node::Kind::Bool) return webauthn_kind_error(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

template <class Int>
MaybeError read_integer(const Node &n, Int &out, std::string_view name) {
  using L = std::numeric_limits<Int>;
  if (n.kind == Node::Kind::Int) {
    if (n.integer < static_cast<std::int64_t>(L::min()) ||
        (n.integer >= 0 && static_cast<std::uint64_t>(n.integer) > static_cast<std::uint64_t>(L::max())))
      return fmt::format("invalid value: {}, expected {}", webauthn_describe(n), name);
    out = static_cast<Int>(n.integer);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Uint) {
    if (n.unsigned_integer > static_cast<std::uint64_t>(L::max()))
      return fmt::format("invalid value: {}, expected {}", webauthn_describe(n), name);
    out = static_cast<Int>(n.unsigned_integer);
    return std::nullopt;
  }
  return webauthn_kind_error(n, name);
}

MaybeError read_i32(const Node &n, std::int32_t &out) { return read_integer(n, out, "i32"); }
MaybeError read_u32(const Node &n, std::uint32_t &out) { return read_integer(n, out, "u32"); }

MaybeError read_map(const Node &n, nlohmann::json &out) {
  if (n.kind != Node::Kind::Object) return webauthn_kind_error(n, "a map");
  out = webauthn_json_of(n);
  return std::nullopt;
}

template <class T, class F>
MaybeError read_list(const Node &n, std::vector<T> &out, F &&read_element) {
  if (n.kind != Node::Kind::Array) return webauthn_kind_error(n, "a sequence");
  out.clear();
  out.reserve(n.size);
  // Read in place: on an error the record that holds the list is dropped.
  for (const auto &e : n.items())
    if (auto err = read_element(e, out.emplace_back())) return err;
  return std::nullopt;
}

MaybeError read_text_list(const Node &n, std::vector<std::string> &out) { return read_list(n, out, read_text); }

template <class T, class F>
MaybeError read_optional(const Node &n, std::optional<T> &out, F &&read_value) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto err = read_value(n, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

// -- records ---------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// A record field: its key, whether it must be there, and how it is read
// into its slot (plain function pointers: a record read constructs and
// calls nothing heavier, and a request may hold a thousand descriptors).
struct WebauthnField {
  std::string_view key;  // its length counted once, where the field is made
  Presence presence;
  void *slot;
  MaybeError (*read_slot)(const Node &, void *);
  std::string (*default_text)() = nullptr;  // Defaulted fields only

  MaybeError read(const Node &n) const { return read_slot(n, slot); }
  void set_default() const { *static_cast<std::optional<std::string> *>(slot) = default_text(); }
};

// The record rules shared by both readers (object and array forms).
// The most fields a record has (a request record has ten).
constexpr std::size_t kMaxRecordFields = 16;

// `probe`: only whether the value reads matters, not which error: an object
// without a required key is refused before any member is read.
MaybeError read_record(const Node &n, std::string_view record, std::span<WebauthnField> fields, bool probe = false) {
  assert(fields.size() <= kMaxRecordFields);
  if (n.kind == Node::Kind::Object) {
    if (probe) {
      for (const auto &field : fields) {
        if (field.presence != Presence::Required) continue;
        const auto keys = n.keys();
        if (std::find(keys.begin(), keys.end(), field.key) == keys.end())
          return fmt::format("missing field `{}`", field.key);
      }
    }
    // Records have few fields: no allocation per record read.
    std::array<bool, kMaxRecordFields> filled{};
    const auto keys = n.keys();
    for (std::size_t m = 0; m < keys.size(); ++m) {
      const std::string_view key = keys[m];
      const Node &value = n.children[m];
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        if (filled[i]) return fmt::format("duplicate field `{}`", key);
        filled[i] = true;
        if (auto err = fields[i].read(value)) return err;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (filled[i]) continue;
      if (fields[i].presence == Presence::Defaulted) fields[i].set_default();
      else if (fields[i].presence == Presence::Required)
        return fmt::format("missing field `{}`", fields[i].key);
    }
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Array) {
    const auto items = n.items();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (fields[i].presence == Presence::Defaulted) {
          fields[i].set_default();
          continue;
        }
        return fmt::format("invalid length {}, expected struct {} with {} elements", i, record, fields.size());
      }
      if (auto err = fields[i].read(items[i])) return err;
    }
    if (items.size() > fields.size())
      return fmt::format("invalid length {}, expected fewer elements in array", items.size());
    return std::nullopt;
  }
  return webauthn_kind_error(n, fmt::format("struct {}", record));
}

template <auto Read, class T>
WebauthnField required(std::string_view key, T &slot) {
  return {key, Presence::Required, &slot,
          [](const Node &n, void *s) -> MaybeError { return Read(n, *static_cast<T *>(s)); }};
}

template <auto Read, class T>
WebauthnField optional(std::string_view key, std::optional<T> &slot) {
  return {key, Presence::Optional, &slot, [](const Node &n, void *s) -> MaybeError {
            return read_optional(n, *static_cast<std::optional<T> *>(s), Read);
          }};
}

WebauthnField defaulted_text(std::string_view key, std::optional<std::string> &slot, std::string (*deflt)()) {
  return {key, Presence::Defaulted, &slot,
          [](const Node &n, void *s) -> MaybeError {
            return read_optional(n, *static_cast<std::optional<std::string> *>(s), read_text);
          },
          deflt};
}

MaybeError read_node(const Node &n, NativeClientData &out) {
  std::array fields{required<read_text>("clientDataJson", out.client_data_json),
                    required<read_text>("hashAlgorithm", out.hash_algorithm)};
  return read_record(n, "NativeClientData", fields);
}

MaybeError read_node(const Node &n, Rp &out) {
  std::array fields{required<read_text>("id", out.id), required<read_text>("name", out.name)};
  return read_record(n, "Rp", fields);
}

MaybeError read_node(const Node &n, User &out) {
  std::array fields{required<read_text>("displayName", out.display_name), required<read_text>("id", out.id),
                    optional<read_text>("name", out.name)};
  return read_record(n, "User", fields);
}

MaybeError read_node(const Node &n, PubKeyCredParam &out) {
  std::array fields{required<read_i32>("alg", out.alg), required<read_text>("type", out.type)};
  return read_record(n, "PubKeyCredParam", fields);
}

MaybeError read_node(const Node &n, PublicKeyCredentialDescriptor &out) {
  std::array fields{required<read_text>("id", out.id), required<read_text_list>("transports", out.transports),
                    required<read_text>("type", out.type)};
  return read_record(n, "PublicKeyCredentialDescriptor", fields);
}

MaybeError read_node(const Node &n, AuthenticatorSelection &out) {
  std::array fields{optional<read_text>("authenticatorAttachment", out.authenticator_attachment),
                    optional<read_bool>("requireResidentKey", out.require_resident_key),
                    optional<read_text>("residentKey", out.resident_key),
                    optional<read_text>("userVerification", out.user_verification)};
  return read_record(n, "AuthenticatorSelection", fields);
}

template <class T>
MaybeError read_node_list(const Node &n, std::vector<T> &out) {
  return read_list(n, out, [](const Node &e, T &v) { return read_node(e, v); });
}

template <class T>
MaybeError read_node_into(const Node &n, T &out) {
  return read_node(n, out);
}

MaybeError read_node(const Node &n, CreateRequest &out, bool probe = false) {
  std::array fields{
      required<read_node_into<Rp>>("rp", out.rp),
      required<read_node_into<User>>("user", out.user),
      required<read_text>("challenge", out.challenge),
      required<read_node_list<PubKeyCredParam>>("pubKeyCredParams", out.pub_key_cred_params),
      optional<read_u32>("timeout", out.timeout),
      required<read_node_list<PublicKeyCredentialDescriptor>>("excludeCredentials", out.exclude_credentials),
      optional<read_node_into<AuthenticatorSelection>>("authenticatorSelection", out.authenticator_selection),
      optional<read_text>("attestation", out.attestation),
      optional<read_text_list>("attestationFormats", out.attestation_formats),
      optional<read_map>("extensions", out.extensions),
  };
  return read_record(n, "CreateRequest", fields, probe);
}

MaybeError read_node(const Node &n, NativeCreateRequest &out, bool probe = false) {
  std::array fields{
      required<read_node_into<Rp>>("rp", out.rp),
      required<read_node_into<User>>("user", out.user),
      required<read_node_list<PubKeyCredParam>>("pubKeyCredParams", out.pub_key_cred_params),
      optional<read_u32>("timeout", out.timeout),
      required<read_node_list<PublicKeyCredentialDescriptor>>("excludeCredentials", out.exclude_credentials),
      optional<read_node_into<AuthenticatorSelection>>("authenticatorSelection", out.authenticator_selection),
      optional<read_text>("attestation", out.attestation),
      optional<read_map>("extensions", out.extensions),
      required<read_node_into<NativeClientData>>("clientData", out.client_data),
  };
  return read_record(n, "NativeCreateRequest", fields, probe);
}

MaybeError read_node(const Node &n, GetRequest &out, bool probe = false) {
  std::array fields{
      required<read_text>("challenge", out.challenge),
      required<read_text>("rpId", out.rp_id),
      optional<read_u32>("timeout", out.timeout),
      optional<read_node_list<PublicKeyCredentialDescriptor>>("allowCredentials", out.allow_credentials),
      defaulted_text("userVerification", out.user_verification, default_user_verification),
      defaulted_text("attestation", out.attestation, default_attestation),
      optional<read_text_list>("attestationFormats", out.attestation_formats),
      optional<read_map>("extensions", out.extensions),
  };
  return read_record(n, "GetRequest", fields, probe);
}

MaybeError read_node(const Node &n, NativeGetRequest &out, bool probe = false) {
  std::array fields{
      required<read_text>("rpId", out.rp_id),
      optional<read_u32>("timeout", out.timeout),
      optional<read_node_list<PublicKeyCredentialDescriptor>>("allowCredentials", out.allow_credentials),
      defaulted_text("userVerification", out.user_verification, default_user_verification),
      defaulted_text("attestation", out.attestation, default_attestation),
      optional<read_map>("extensions", out.extensions),
      required<read_node_into<NativeClientData>>("clientData", out.client_data),
      optional<read_text>("u2fAppid", out.u2f_appid),
  };
  return read_record(n, "NativeGetRequest", fields, probe);
}

// Alternative K of the request kinds, read from `n`, or taken from `known`
// when that holds what reading `n` as K gives.
template <std::size_t K>
bool webauthn_read_alternative(const Node &n, RequestType &out, std::optional<RequestType> *known) {
  if (known && *known && (*known)->index() == K) {
    out = std::move(**known);
    known->reset();
    return true;
  }
  if (std::variant_alternative_t<K, RequestType> r; !read_node(n, r, true)) {
    out = std::move(r);
    return true;
  }
  return false;
}

// The first alternative the value reads as, else IsUvpaa for null.
MaybeError read_request_type(const Node &n, RequestType &out, std::optional<RequestType> *known) {
  if (webauthn_read_alternative<0>(n, out, known) || webauthn_read_alternative<1>(n, out, known) ||
      webauthn_read_alternative<2>(n, out, known) || webauthn_read_alternative<3>(n, out, known))
    return std::nullopt;
  if (n.kind == Node::Kind::Null) {
    out = IsUvpaa{};
    return std::nullopt;
  }
  return Error("data did not match any variant of untagged enum RequestType");
}

// The envelope's "request" slot: where the inner request goes, and what
// may already be known of it.
struct WebauthnRequestSlot {
  RequestType *request;
  std::optional<RequestType> *known;
};

MaybeError read_request_slot(const Node &n, WebauthnRequestSlot &slot) {
  return read_request_type(n, *slot.request, slot.known);
}

MaybeError read_envelope(const Node &n, Request &out, std::optional<RequestType> *known) {
  WebauthnRequestSlot request{&out.request, known};
  std::array fields{required<read_text>("operation", out.operation), required<read_i32>("requestId", out.request_id),
                    required<read_request_slot>("request", request)};
  if (n.kind == Node::Kind::Array && n.size > fields.size()) return Error("trailing characters");
  return read_record(n, "Request", fields);
}

template <class T>
wuk::Result<T, std::string> webauthn_read_value(const nlohmann::json &value) {
  T out{};
  if (auto err = read_node(webauthn_tree_of(value).root(), out)) return wuk::err(std::move(*err));
  return out;
}

}  // namespace messages_impl


namespace {
constexpr auto kRequestKindOperations = zul::enum_texts<RequestKind>({
    {RequestKind::Create, "create"},
    {RequestKind::NativeCreate, "native create"},
    {RequestKind::Get, "get"},
    {RequestKind::NativeGet, "native get"},
    {RequestKind::IsUvpaa, "is-uvpaa"},
});
static_assert(kRequestKindOperations.covers(RequestKind::Create, RequestKind::IsUvpaa));
}  // namespace

std::string_view request_kind_operation(RequestKind kind) noexcept { return kRequestKindOperations.text(kind); }

std::string default_attestation() { return "none"; }
std::string default_user_verification() { return "preferred"; }

namespace messages_impl {

wuk::Result<Request, std::string> webauthn_read_envelope(const Node &tree, std::string_view text,
                                                         std::optional<RequestType> *known) {
  Request out;
  if (auto err = read_envelope(tree, out, known))
    return wuk::err(fmt::format("{} at {}", *err, webauthn_position(text, text.size())));
  return out;
}

template <class T>
wuk::Result<T, std::string> webauthn_read_node(const Node &node) {
  T out{};
  if (auto err = read_node(node, out)) return wuk::err(std::move(*err));
  return out;
}

wuk::Result<CreateRequest, std::string> webauthn_read_create(const Node &node) {
  return webauthn_read_node<CreateRequest>(node);
}
wuk::Result<NativeCreateRequest, std::string> webauthn_read_native_create(const Node &node) {
  return webauthn_read_node<NativeCreateRequest>(node);
}
wuk::Result<GetRequest, std::string> webauthn_read_get(const Node &node) { return webauthn_read_node<GetRequest>(node); }
wuk::Result<NativeGetRequest, std::string> webauthn_read_native_get(const Node &node) {
  return webauthn_read_node<NativeGetRequest>(node);
}

}  // namespace messages_impl

wuk::Result<Request, std::string> read_request_text(std::string_view text) {
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree) return wuk::err(std::move(tree).error());
  return messages_impl::webauthn_read_envelope(tree.value().root(), text);
}

wuk::Result<nlohmann::json, std::string> parse_request_value(std::string_view text) {
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree) return wuk::err(std::move(tree).error());
  return messages_impl::webauthn_json_of(tree.value().root());
}

wuk::Result<RequestText, std::string> parse_request_text(std::string_view text) {
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree) return wuk::err(std::move(tree).error());
  return RequestText{messages_impl::webauthn_json_of(tree.value().root()),
                     messages_impl::webauthn_read_envelope(tree.value().root(), text)};
}

wuk::Result<CreateRequest, std::string> read_create_request(const nlohmann::json &value) {
  return messages_impl::webauthn_read_value<CreateRequest>(value);
}
wuk::Result<NativeCreateRequest, std::string> read_native_create_request(const nlohmann::json &value) {
  return messages_impl::webauthn_read_value<NativeCreateRequest>(value);
}
wuk::Result<GetRequest, std::string> read_get_request(const nlohmann::json &value) {
  return messages_impl::webauthn_read_value<GetRequest>(value);
}
wuk::Result<NativeGetRequest, std::string> read_native_get_request(const nlohmann::json &value) {
  return messages_impl::webauthn_read_value<NativeGetRequest>(value);
}

}  // namespace zul::features::webauthn
