// The parsed form of a request text that both the text reader and the
// request checks read, so that a request is parsed only once on its way to
// the key work.
//
// A tree is one allocation arena: its nodes are small plain records that
// point into it (strings, element and member arrays), so building one costs
// a few allocations however many values the text holds, and dropping it a
// few frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <wuk/runtime/result.h>

#include "protocol/webauthn_messages.h"
#include "protocol/webauthn_validation.h"

namespace zul::features::webauthn::messages_impl {

// One parsed JSON value as the readers see it: objects keep their keys in
// the order they were read, repeated keys included. The node only points at
// what it holds; the tree that made it owns that.
struct WebauthnNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Every object below (and this one) has its keys in strictly increasing
  // order, and no number below is a float: the tree reads the same in
  // document order as a generic value would (sorted, no repeated keys).
  bool plain = true;
  // No object below (or this one) repeats a key, and no number below is a
  // float (a plain tree is distinct): wherever reading it succeeds, it reads
  // the same in document order as in value form, each member being read on
  // its own; only which failure is named first can differ.
  bool distinct = true;
  // Bytes of a string (or of a float as written), elements of an array,
  // members of an object.
  std::uint32_t size = 0;
  union {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer;
    double floating;
    const std::string_view *names;  // an object's member keys
  };
  union {
    const char *chars = nullptr;     // a string, or a float as written
    const WebauthnNode *children;    // an array's elements, an object's member values
  };

  // The string value, or a float's number as written (else empty).
  std::string_view text() const noexcept {
    return kind == Kind::String || kind == Kind::Float ? std::string_view(chars, size) : std::string_view();
  }
  std::span<const WebauthnNode> items() const noexcept {
    return kind == Kind::Array ? std::span<const WebauthnNode>(children, size) : std::span<const WebauthnNode>();
  }
  std::span<const std::string_view> keys() const noexcept {
    return kind == Kind::Object ? std::span<const std::string_view>(names, size) : std::span<const std::string_view>();
  }
  std::span<const WebauthnNode> values() const noexcept {
    return kind == Kind::Object ? std::span<const WebauthnNode>(children, size) : std::span<const WebauthnNode>();
  }
};

// Bump allocation in blocks that never move; everything goes at once.
class WebauthnArena {
 public:
  explicit WebauthnArena(std::size_t first_block = 4096) : next_block_(first_block < 256 ? 256 : first_block) {}

  void *allocate(std::size_t bytes, std::size_t align);
  template <class T>
  T *allocate_array(std::size_t n) {
    return static_cast<T *>(allocate(n * sizeof(T), alignof(T)));
  }
  std::string_view store(std::string_view bytes);

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte *at_ = nullptr;
  std::byte *end_ = nullptr;
  std::size_t next_block_;
};

// A parsed value and the arena its nodes live in (movable; the nodes stay
// where they are).
class WebauthnTree {
 public:
  explicit WebauthnTree(std::size_t first_block = 4096) : arena_(std::make_unique<WebauthnArena>(first_block)) {}

  const WebauthnNode &root() const noexcept { return root_; }
  WebauthnNode &mutable_root() noexcept { return root_; }
  WebauthnArena &arena() noexcept { return *arena_; }

 private:
  WebauthnNode root_;
  std::unique_ptr<WebauthnArena> arena_;
};

// Parses under the text reader's limits (size, depth). Texts our own reader
// takes are read by it; any other (a refusal, a float, a byte-order mark,
// an integer beyond 64 bits) is read again by nlohmann's SAX parser, whose
// refusal texts and number conversions are the reader's.
wuk::Result<WebauthnTree, std::string> webauthn_parse_tree(std::string_view text);
// Our reader alone: the tree, or nothing for a text it does not take.
std::optional<WebauthnTree> webauthn_read_tree(std::string_view text);
// The same through nlohmann's SAX parser alone (the reference the fast
// reader is checked against).
wuk::Result<WebauthnTree, std::string> webauthn_parse_tree_by_sax(std::string_view text);

// The tree a generic value of `node` would give: keys sorted, a repeated
// key keeping its last value, floats written as the value writes them. Its
// strings are those of `node`'s tree, which must outlive it.
WebauthnTree webauthn_value_tree(const WebauthnNode &node);

// The value of the last member named `key` of an object, else null.
const WebauthnNode *webauthn_member(const WebauthnNode &node, std::string_view key);

// Whether two trees hold the same values, keys in the same order, and the
// same plain and distinct marks.
bool webauthn_same_tree(const WebauthnNode &a, const WebauthnNode &b);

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

// A generic value of a tree (a repeated key keeps its last value), and the
// tree of a generic value (its strings are the value's).
nlohmann::json webauthn_json_of(const WebauthnNode &node);
WebauthnTree webauthn_tree_of(const nlohmann::json &value);

// "line L column C" of a byte offset.
std::string webauthn_position(std::string_view text, std::size_t offset);

// The request checks (`validate_request`) over a tree in value form.
// `read`, when given, receives the inner request record the checks read.
// `quiet`: nothing is logged of a refusal (only returned); lines of checks
// that pass are logged as usual.
wuk::Result<Valid, std::string> webauthn_validate_tree(const WebauthnNode &request, std::int32_t message_type,
                                                       std::optional<RequestType> *read = nullptr,
                                                       bool quiet = false);

}  // namespace zul::features::webauthn::messages_impl
