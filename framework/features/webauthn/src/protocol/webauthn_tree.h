// The parsed form of a request text that both the text reader and the
// request checks read, so that a request is parsed only once on its way to
// the key work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>

#include "protocol/webauthn_messages.h"
#include "protocol/webauthn_validation.h"

namespace zul::features::webauthn::messages_impl {

// One parsed JSON value as the readers see it: objects keep their keys in
// the order they were read, repeated keys included.
struct WebauthnNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Every object below (and this one) has its keys in strictly increasing
  // order, and no number below is a float: the tree reads the same in
  // document order as a generic value would (sorted, no repeated keys).
  bool plain = true;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // string value, or the number as written for floats
  std::vector<WebauthnNode> items;
  // Object members as parallel lists (a pair of an incomplete type is not
  // allowed inside the type itself).
  std::vector<std::string> keys;
  std::vector<WebauthnNode> values;
};

// Parses under the text reader's limits (size, depth).
wuk::Result<WebauthnNode, std::string> webauthn_parse_tree(std::string_view text);

// The tree a generic value of `node` would give: keys sorted, a repeated
// key keeping its last value, floats written as the value writes them.
WebauthnNode webauthn_value_tree(const WebauthnNode &node);

// The value of the last member named `key` of an object, else null.
const WebauthnNode *webauthn_member(const WebauthnNode &node, std::string_view key);

// The text reader's envelope from a parsed tree (`text` gives the position
// its errors end with). `known`, when given, may hold what reading the inner
// request as its kind gives (taken instead of reading it again).
wuk::Result<Request, std::string> webauthn_read_envelope(const WebauthnNode &tree, std::string_view text,
                                                         std::optional<RequestType> *known = nullptr);

// The value readers over a tree in value form (see `webauthn_value_tree`).
wuk::Result<CreateRequest, std::string> webauthn_read_create(const WebauthnNode &node);
wuk::Result<NativeCreateRequest, std::string> webauthn_read_native_create(const WebauthnNode &node);
wuk::Result<GetRequest, std::string> webauthn_read_get(const WebauthnNode &node);
wuk::Result<NativeGetRequest, std::string> webauthn_read_native_get(const WebauthnNode &node);

// The request checks (`validate_request`) over a tree in value form.
// `read`, when given, receives the inner request record the checks read.
wuk::Result<Valid, std::string> webauthn_validate_tree(const WebauthnNode &request, std::int32_t message_type,
                                                       std::optional<RequestType> *read = nullptr);

}  // namespace zul::features::webauthn::messages_impl
