/*
 * Turns request text or a generic JSON value into typed request records, with a tree of nodes in
 * between. Text is parsed by SAX into the tree under the size and depth limits; the tree is then
 * read through field tables, one per record, which read_record matches against an object's keys or
 * an array's positions. Readers return an optional error text, where an empty optional means
 * success, and the first error ends the read. A tree can also become a generic value or be brought
 * into value form, and the functions at the end join these steps for callers.
 */
#include "protocol/webauthn_messages.h"

#include <algorithm>
#include <numeric>

#include "protocol/webauthn_tree.h"

#include <array>
#include <cassert>
#include <cinttypes>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace zul::features::webauthn {

namespace messages_impl {

using Node = WebauthnNode;
using Error = std::string;
using MaybeError = std::optional<Error>;

// -- tree building ---------------------------------------------------------

// Builds the tree by SAX; refuses nesting deeper than the limit.
class WebauthnTreeSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  // nlohmann calls this for numbers written with a minus sign and number_unsigned for the other
  // whole numbers, so -5 becomes an Int node and 5 a Uint node.
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Uint;
    n.unsigned_integer = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t &s) {
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    // Keeps the number as written, so that an error can quote 1.50 and not a rewritten 1.5.
    n.text = s;
    n.plain = false;
    // Marks the container around the float at once; close() carries the mark outwards from there.
    if (!stack_.empty()) stack_.back()->plain = false;
    return add(std::move(n));
  }
  bool string(string_t &v) {
    Node n;
    n.kind = Node::Kind::String;
    // The parser lends its buffer by non-const reference, so the string can be taken without a
    // copy.
    n.text = std::move(v);
    return add(std::move(n));
  }
  // JSON text has no binary values; the SAX interface asks for the callback all the same.
  bool binary(binary_t &) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t &k) {
    Node *top = stack_.back();
    // Keys must strictly rise to keep the mark, so a repeat clears it as well: after "a" and "c",
    // both "b" and a second "c" do.
    if (!top->keys.empty() && !(top->keys.back() < k)) top->plain = false;
    top->keys.push_back(std::move(k));
    // Opens the value's place together with its key, so the two lists stay equally long and slot()
    // finds the place at the end.
    stack_.back()->values.emplace_back();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // Keeps the place and the text for the caller and stops the parse; nothing is thrown from here.
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) {
    error_position_ = position;
    error_ = e.what();
    return false;
  }

  // The stack points here while the outermost container is open, so the builder must not be moved
  // or copied during a parse.
  Node root;
  bool too_deep = false;
  std::size_t error_position_ = 0;
  std::string error_;

 private:
  // Where the next value goes: the root, an array's new element, or the
  // value slot of the key just read.
  Node *slot() {
    // An empty stack means that the value is the whole document.
    if (stack_.empty()) return &root;
    Node *top = stack_.back();
    if (top->kind == Node::Kind::Array) return &top->items.emplace_back();
    return &top->values.back();
  }
  bool add(Node n) {
    *slot() = std::move(n);
    return true;
  }
  // Arrays and objects count towards the depth, plain values do not. With kMaxRequestDepth
  // containers open, one more is refused.
  bool open(Node::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxRequestDepth) {
      // Stopping here does not go through parse_error, so this flag is how the caller tells a
      // depth refusal from a syntax error.
      too_deep = true;
      return false;
    }
    Node *n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  // Hands a lost plain mark to the parent. In {"a":[{"c":1,"b":2}]} the key "b" clears it on the
  // inner object, closing that clears it on the array, and closing the array clears it on the
  // root.
  bool close() {
    bool plain = stack_.back()->plain;
    stack_.pop_back();
    if (!plain && !stack_.empty()) stack_.back()->plain = false;
    return true;
  }

  // The open containers, outermost first. The pointers hold because a container gets no new
  // element while a child of it is open; when its list grows, the nodes that move are closed ones.
  std::vector<Node *> stack_;
};

std::string webauthn_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

wuk::Result<Node, Error> webauthn_parse_tree(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse work.
  if (text.size() > kMaxRequestTextBytes)
    return wuk::err(fmt::format("request text of {} bytes is longer than {} bytes", text.size(),
                                kMaxRequestTextBytes));
  WebauthnTreeSax sax;
  bool ok = false;
  try {
    // The last two arguments make bytes after the value an error and refuse comments.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception &e) {
    // Syntax errors come through parse_error, so this is for what is thrown while the tree is
    // built, such as a failed allocation.
    return wuk::err(fmt::format("invalid JSON: {}", e.what()));
  }
  // Must be tested before ok: a depth stop also leaves ok false, but with no parser text to show.
  if (sax.too_deep) return wuk::err(fmt::format("nesting deeper than {} levels", kMaxRequestDepth));
  if (!ok) {
    // True for a text that is empty or all blanks. One that breaks off inside a value, such as
    // {"a":, gets the parser's own message below.
    bool at_end = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (at_end) return wuk::err(fmt::format("unexpected end of input at {}", webauthn_position(text, text.size())));
    // nlohmann counts the position one past the offending character.
    std::size_t at = sax.error_position_ > 0 ? sax.error_position_ - 1 : 0;
    // On the first line a parser position of 5 becomes offset 4 and is shown as column 5; position
    // 0 stays 0 and does not wrap around.
    return wuk::err(fmt::format("{} at {}", sax.error_, webauthn_position(text, at)));
  }
  // The root is a member of the builder, so without the explicit move the whole tree would be
  // copied.
  return std::move(sax.root);
}

// The tree of an already parsed value (keys in its own order).
Node webauthn_tree_of(const nlohmann::json &v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::Int;
      n.integer = v.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Uint;
      n.unsigned_integer = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.floating = v.get<double>();
      // The generic value no longer knows how the number was written, so the text is its dump:
      // 1.50 in a request reads 1.5 here.
      n.text = v.dump();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = v.get<std::string>();
      break;
    // A binary value has no node kind and is left as a null node, like a discarded one.
    case nlohmann::json::value_t::binary:
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto &e : v) n.items.push_back(webauthn_tree_of(e));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      n.keys.reserve(v.size());
      n.values.reserve(v.size());
      // nlohmann's default object is a sorted map, so the keys arrive in rising order and without
      // repeats.
      for (const auto &[k, e] : v.items()) {
        n.keys.push_back(k);
        n.values.push_back(webauthn_tree_of(e));
      }
      break;
  }
  return n;
}

// A generic value of the tree (a repeated key keeps its last value).
nlohmann::json webauthn_json_of(const Node &n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return n.boolean;
    case Node::Kind::Int:
      return n.integer;
    case Node::Kind::Uint:
      return n.unsigned_integer;
    case Node::Kind::Float:
      return n.floating;
    case Node::Kind::String:
      return n.text;
    case Node::Kind::Array: {
      // Made as an array explicitly, since a default value would turn an empty array into null.
      nlohmann::json a = nlohmann::json::array();
      for (const auto &e : n.items) a.push_back(webauthn_json_of(e));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning through the key overwrites an earlier value, which is how the last of several
      // equal keys wins.
      for (std::size_t i = 0; i < n.keys.size(); ++i) o[n.keys[i]] = webauthn_json_of(n.values[i]);
      return o;
    }
  }
  return nullptr;
}

// Value form of a tree: what `webauthn_tree_of(webauthn_json_of(node))`
// gives, without the generic value in between.
Node webauthn_value_tree(const Node &n) {
  Node out;
  out.kind = n.kind;
  switch (n.kind) {
    case Node::Kind::Null:
      break;
    case Node::Kind::Bool:
      out.boolean = n.boolean;
      break;
    case Node::Kind::Int:
      out.integer = n.integer;
      break;
    case Node::Kind::Uint:
      out.unsigned_integer = n.unsigned_integer;
      break;
    case Node::Kind::Float:
      out.floating = n.floating;
      // Written again from the number, as the generic value would write it, and not copied from
      // the source text.
      out.text = nlohmann::json(n.floating).dump();
      out.plain = false;
      break;
    case Node::Kind::String:
      out.text = n.text;
      break;
    case Node::Kind::Array:
      out.items.reserve(n.items.size());
      for (const auto &e : n.items) out.items.push_back(webauthn_value_tree(e));
      break;
    case Node::Kind::Object: {
      // Positions are sorted and not the members themselves, so the source stays untouched and a
      // dropped member is never converted.
      std::vector<std::size_t> order(n.keys.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Has to be stable: equal keys must keep their reading order for the loop below to pick the
      // last. For keys b, a, b with values 1, 2, 3 the order is 1, 0, 2; the first b is skipped
      // because another follows it, which leaves a with 2 and b with 3.
      std::stable_sort(order.begin(), order.end(),
                       [&n](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Of a run of equal keys the last read wins.
        if (i + 1 < order.size() && n.keys[order[i + 1]] == n.keys[order[i]]) continue;
        out.keys.push_back(n.keys[order[i]]);
        out.values.push_back(webauthn_value_tree(n.values[order[i]]));
      }
      break;
    }
  }
  return out;
}

// Gives null for a node that is not an object as well as for a missing key. The result points into
// the tree and lives no longer than it.
const Node *webauthn_member(const Node &n, std::string_view key) {
  if (n.kind != Node::Kind::Object) return nullptr;
  // Searches from the end, so a repeated key gives the same value as webauthn_json_of would keep.
  for (std::size_t i = n.keys.size(); i-- > 0;)
    if (n.keys[i] == key) return &n.values[i];
  return nullptr;
}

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
      // A float keeps its source text, which can be very long, so the message shows at most 32
      // bytes of it.
      return fmt::format("floating point `{}`", n.text.substr(0, kShown));
    case Node::Kind::String:
      // Gives the length alone, which keeps a string's content out of error texts.
      return fmt::format("string of {} bytes", n.text.size());
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// Reading a three-byte string as a boolean gives "invalid type: string of 3 bytes, expected a
// boolean".
Error webauthn_kind_error(const Node &n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", webauthn_describe(n), expected);
}

MaybeError read_text(const Node &n, std::string &out) {
  if (n.kind != Node::Kind::String) return webauthn_kind_error(n, "a string");
  out = n.text;
  return std::nullopt;
}

MaybeError read_bool(const Node &n, bool &out) {
  if (n.kind != Node::Kind::Bool) return webauthn_kind_error(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

// Reads a whole number into a narrower type, refusing one that does not fit; the slot is written
// after the range test has passed.
template <class Int>
MaybeError read_integer(const Node &n, Int &out, std::string_view name) {
  using L = std::numeric_limits<Int>;
  if (n.kind == Node::Kind::Int) {
    // The upper bound is compared as unsigned, and just for values from 0 up, because a negative
    // number cast to unsigned would look huge. For u32 the lower bound is 0, so -1 already fails
    // the first part.
    if (n.integer < static_cast<std::int64_t>(L::min()) ||
        (n.integer >= 0 && static_cast<std::uint64_t>(n.integer) > static_cast<std::uint64_t>(L::max())))
      return fmt::format("invalid value: {}, expected {}", webauthn_describe(n), name);
    out = static_cast<Int>(n.integer);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Uint) {
    // For i32 2147483647 fits and 2147483648 is refused; for u32 the last value that fits is
    // 4294967295.
    if (n.unsigned_integer > static_cast<std::uint64_t>(L::max()))
      return fmt::format("invalid value: {}, expected {}", webauthn_describe(n), name);
    out = static_cast<Int>(n.unsigned_integer);
    return std::nullopt;
  }
  // A float ends here as the wrong kind, even a whole one such as 1.0.
  return webauthn_kind_error(n, name);
}

MaybeError read_i32(const Node &n, std::int32_t &out) { return read_integer(n, out, "i32"); }
MaybeError read_u32(const Node &n, std::uint32_t &out) { return read_integer(n, out, "u32"); }

// Keeps the object as a generic value. Repeated keys inside it are merged to the last, while
// read_record refuses repeats of a record's own fields.
MaybeError read_map(const Node &n, nlohmann::json &out) {
  if (n.kind != Node::Kind::Object) return webauthn_kind_error(n, "a map");
  out = webauthn_json_of(n);
  return std::nullopt;
}

// Stops at the first element that fails; the list then holds the elements before it, so callers
// must not use it after an error.
template <class T, class F>
MaybeError read_list(const Node &n, std::vector<T> &out, F &&read_element) {
  if (n.kind != Node::Kind::Array) return webauthn_kind_error(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto &e : n.items) {
    T value{};
    if (auto err = read_element(e, value)) return err;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

MaybeError read_text_list(const Node &n, std::vector<std::string> &out) { return read_list(n, out, read_text); }

// An explicit null reads as no value. Otherwise the slot is set once the inner read has succeeded,
// so an error leaves it unchanged.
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

// The two functions hold references to the record being filled, so a field table must not outlive
// that record. The readers below build theirs as locals for a single read.
struct WebauthnField {
  const char *key;
  Presence presence;
  std::function<MaybeError(const Node &)> read;
  std::function<void()> set_default;  // Defaulted fields only
};

// The record rules shared by both readers (object and array forms).
// The most fields a record has (a request record has ten).
constexpr std::size_t kMaxRecordFields = 16;

// `probe`: only whether the value reads matters, not which error: an object
// without a required key is refused before any member is read.
MaybeError read_record(const Node &n, std::string_view record, std::span<WebauthnField> fields, bool probe = false) {
  // The filled array below has this fixed size and is indexed by field, so a record with more
  // fields needs a larger constant first.
  assert(fields.size() <= kMaxRecordFields);
  if (n.kind == Node::Kind::Object) {
    // Lets a value of another kind fail early: an object without "rp" is dropped as a
    // CreateRequest before its lists and texts are read.
    if (probe) {
      for (const auto &field : fields) {
        if (field.presence != Presence::Required) continue;
        if (std::find(n.keys.begin(), n.keys.end(), field.key) == n.keys.end())
          return fmt::format("missing field `{}`", field.key);
      }
    }
    // Records have few fields: no allocation per record read.
    std::array<bool, kMaxRecordFields> filled{};
    // Members are taken in the order they stand, so the first bad one names the error. A key that
    // matches no field is passed over.
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      const std::string &key = n.keys[m];
      const Node &value = n.values[m];
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        // Tested before the read, so a repeated field is refused even when both values are the
        // same.
        if (filled[i]) return fmt::format("duplicate field `{}`", key);
        filled[i] = true;
        if (auto err = fields[i].read(value)) return err;
        break;
      }
    }
    // Runs after all members are read, so a bad member is reported ahead of a missing one. Missing
    // fields are found in table order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (filled[i]) continue;
      if (fields[i].presence == Presence::Defaulted) fields[i].set_default();
      else if (fields[i].presence == Presence::Required)
        return fmt::format("missing field `{}`", fields[i].key);
    }
    return std::nullopt;
  }
  // In array form position decides: ["a","b"] read as Rp gives id "a" and name "b". The order of
  // each field table is therefore part of the format and must not be changed casually.
  if (n.kind == Node::Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n.items.size()) {
        // Only Defaulted fields may be left off the end of an array. A User of two elements fails
        // at the optional name with "invalid length 2, expected struct User with 3 elements"; a
        // null in that place would do.
        if (fields[i].presence == Presence::Defaulted) {
          fields[i].set_default();
          continue;
        }
        return fmt::format("invalid length {}, expected struct {} with {} elements", i, record, fields.size());
      }
      if (auto err = fields[i].read(n.items[i])) return err;
    }
    // Tested after the fields are read, so a bad element is reported before the surplus ones.
    if (n.items.size() > fields.size())
      return fmt::format("invalid length {}, expected fewer elements in array", n.items.size());
    return std::nullopt;
  }
  return webauthn_kind_error(n, fmt::format("struct {}", record));
}

template <class T, class F>
WebauthnField required(const char *key, T &slot, F read) {
  return {key, Presence::Required, [&slot, read](const Node &n) { return read(n, slot); }, {}};
}

template <class T, class F>
WebauthnField optional(const char *key, std::optional<T> &slot, F read) {
  return {key, Presence::Optional, [&slot, read](const Node &n) { return read_optional(n, slot, read); }, {}};
}

// The default stands in for a missing key alone. An explicit null goes through read_optional and
// leaves the slot empty, so "attestation": null differs from no "attestation" at all.
WebauthnField defaulted_text(const char *key, std::optional<std::string> &slot, std::string (*deflt)()) {
  return {key, Presence::Defaulted, [&slot](const Node &n) { return read_optional(n, slot, read_text); },
          [&slot, deflt] { slot = deflt(); }};
}

MaybeError read_node(const Node &n, NativeClientData &out) {
  std::array fields{required("clientDataJson", out.client_data_json, read_text),
                    required("hashAlgorithm", out.hash_algorithm, read_text)};
  return read_record(n, "NativeClientData", fields);
}

MaybeError read_node(const Node &n, Rp &out) {
  std::array fields{required("id", out.id, read_text), required("name", out.name, read_text)};
  return read_record(n, "Rp", fields);
}

MaybeError read_node(const Node &n, User &out) {
  std::array fields{required("displayName", out.display_name, read_text), required("id", out.id, read_text),
                    optional("name", out.name, read_text)};
  return read_record(n, "User", fields);
}

MaybeError read_node(const Node &n, PubKeyCredParam &out) {
  std::array fields{required("alg", out.alg, read_i32), required("type", out.type, read_text)};
  return read_record(n, "PubKeyCredParam", fields);
}

// The transports list is required even though it may be empty; one descriptor without it fails the
// whole list that holds it.
MaybeError read_node(const Node &n, PublicKeyCredentialDescriptor &out) {
  std::array fields{required("id", out.id, read_text), required("transports", out.transports, read_text_list),
                    required("type", out.type, read_text)};
  return read_record(n, "PublicKeyCredentialDescriptor", fields);
}

MaybeError read_node(const Node &n, AuthenticatorSelection &out) {
  std::array fields{optional("authenticatorAttachment", out.authenticator_attachment, read_text),
                    optional("requireResidentKey", out.require_resident_key, read_bool),
                    optional("residentKey", out.resident_key, read_text),
                    optional("userVerification", out.user_verification, read_text)};
  return read_record(n, "AuthenticatorSelection", fields);
}

template <class T>
MaybeError read_node_list(const Node &n, std::vector<T> &out) {
  // The lambda is needed because read_node is a set of overloads and cannot be passed by name.
  return read_list(n, out, [](const Node &e, T &v) { return read_node(e, v); });
}

// Gives the field tables one nameable function per record type. It leaves probe at false, so
// nested records are read the normal way even while the outer one is probed.
template <class T>
MaybeError read_node_into(const Node &n, T &out) {
  return read_node(n, out);
}

MaybeError read_node(const Node &n, CreateRequest &out, bool probe = false) {
  std::array fields{
      required("rp", out.rp, read_node_into<Rp>),
      required("user", out.user, read_node_into<User>),
      required("challenge", out.challenge, read_text),
      required("pubKeyCredParams", out.pub_key_cred_params, read_node_list<PubKeyCredParam>),
      optional("timeout", out.timeout, read_u32),
      required("excludeCredentials", out.exclude_credentials, read_node_list<PublicKeyCredentialDescriptor>),
      optional("authenticatorSelection", out.authenticator_selection, read_node_into<AuthenticatorSelection>),
      optional("attestation", out.attestation, read_text),
      optional("attestationFormats", out.attestation_formats, read_text_list),
      optional("extensions", out.extensions, read_map),
  };
  return read_record(n, "CreateRequest", fields, probe);
}

// Asks for clientData where CreateRequest asks for challenge. Unknown keys are skipped, so an
// object with both can read as either kind, and the order of attempts in read_request_type then
// decides.
MaybeError read_node(const Node &n, NativeCreateRequest &out, bool probe = false) {
  std::array fields{
      required("rp", out.rp, read_node_into<Rp>),
      required("user", out.user, read_node_into<User>),
      required("pubKeyCredParams", out.pub_key_cred_params, read_node_list<PubKeyCredParam>),
      optional("timeout", out.timeout, read_u32),
      required("excludeCredentials", out.exclude_credentials, read_node_list<PublicKeyCredentialDescriptor>),
      optional("authenticatorSelection", out.authenticator_selection, read_node_into<AuthenticatorSelection>),
      optional("attestation", out.attestation, read_text),
      optional("extensions", out.extensions, read_map),
      required("clientData", out.client_data, read_node_into<NativeClientData>),
  };
  return read_record(n, "NativeCreateRequest", fields, probe);
}

// The two texts with defaults are filled in just when their keys are missing; the other optional
// fields stay empty.
MaybeError read_node(const Node &n, GetRequest &out, bool probe = false) {
  std::array fields{
      required("challenge", out.challenge, read_text),
      required("rpId", out.rp_id, read_text),
      optional("timeout", out.timeout, read_u32),
      optional("allowCredentials", out.allow_credentials, read_node_list<PublicKeyCredentialDescriptor>),
      defaulted_text("userVerification", out.user_verification, default_user_verification),
      defaulted_text("attestation", out.attestation, default_attestation),
      optional("attestationFormats", out.attestation_formats, read_text_list),
      optional("extensions", out.extensions, read_map),
  };
  return read_record(n, "GetRequest", fields, probe);
}

MaybeError read_node(const Node &n, NativeGetRequest &out, bool probe = false) {
  std::array fields{
      required("rpId", out.rp_id, read_text),
      optional("timeout", out.timeout, read_u32),
      optional("allowCredentials", out.allow_credentials, read_node_list<PublicKeyCredentialDescriptor>),
      defaulted_text("userVerification", out.user_verification, default_user_verification),
      defaulted_text("attestation", out.attestation, default_attestation),
      optional("extensions", out.extensions, read_map),
      required("clientData", out.client_data, read_node_into<NativeClientData>),
      optional("u2fAppid", out.u2f_appid, read_text),
  };
  return read_record(n, "NativeGetRequest", fields, probe);
}

// Alternative K of the request kinds, read from `n`, or taken from `known`
// when that holds what reading `n` as K gives.
template <std::size_t K>
bool webauthn_read_alternative(const Node &n, RequestType &out, std::optional<RequestType> *known) {
  // Taken only at the turn of its own kind, so an earlier alternative that reads still wins over
  // the known record.
  if (known && *known && (*known)->index() == K) {
    out = std::move(**known);
    // Cleared after the move, so that an emptied record cannot be taken a second time.
    known->reset();
    return true;
  }
  // An empty error means success. The reason for a failure is dropped, which is why probing is
  // enough, and each attempt fills its own fresh record so a failed one leaves nothing in out.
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
  // The record readers refuse null, being neither object nor array, so a null request always gets
  // this far.
  if (n.kind == Node::Kind::Null) {
    out = IsUvpaa{};
    return std::nullopt;
  }
  return Error("data did not match any variant of untagged enum RequestType");
}

// The "request" key must be present even when its value is null. The operation text is not
// compared here with the kind that the inner request reads as.
MaybeError read_envelope(const Node &n, Request &out, std::optional<RequestType> *known) {
  std::array fields{
      required("operation", out.operation, read_text), required("requestId", out.request_id, read_i32),
      WebauthnField{"request", Presence::Required,
                    [&out, known](const Node &v) { return read_request_type(v, out.request, known); },
                    {}}};
  // Refuses an array of more than three elements before reading one, with a text of its own;
  // read_record would notice it after reading the fields.
  if (n.kind == Node::Kind::Array && n.items.size() > fields.size()) return Error("trailing characters");
  return read_record(n, "Request", fields);
}

template <class T>
wuk::Result<T, std::string> webauthn_read_value(const nlohmann::json &value) {
  T out{};
  // The temporary tree lives until the call ends, which is long enough because the record keeps
  // copies of the texts it takes.
  if (auto err = read_node(webauthn_tree_of(value), out)) return wuk::err(std::move(*err));
  return out;
}

}  // namespace messages_impl


// The native kinds have names of their own, and validate_request_of does not accept those two as
// operations.
std::string_view request_kind_operation(RequestKind kind) noexcept {
  switch (kind) {
    case RequestKind::Create:
      return "create";
    case RequestKind::NativeCreate:
      return "native create";
    case RequestKind::Get:
      return "get";
    case RequestKind::NativeGet:
      return "native get";
    case RequestKind::IsUvpaa:
      return "is-uvpaa";
  }
  return "unknown";
}

// These two are plain functions because defaulted_text takes a function pointer; both get records
// use them.
std::string default_attestation() { return "none"; }
std::string default_user_verification() { return "preferred"; }

namespace messages_impl {

wuk::Result<Request, std::string> webauthn_read_envelope(const Node &tree, std::string_view text,
                                                         std::optional<RequestType> *known) {
  Request out;
  // Nodes keep no offsets, so an envelope error is placed at the end of the text, wherever the bad
  // value stands.
  if (auto err = read_envelope(tree, out, known))
    return wuk::err(fmt::format("{} at {}", *err, webauthn_position(text, text.size())));
  return out;
}

// Reads without probing, so the error names the first problem met in member order.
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
  return messages_impl::webauthn_read_envelope(tree.value(), text);
}

// Checks the text as JSON and nothing beyond that: a bare number or array also gives a value.
wuk::Result<nlohmann::json, std::string> parse_request_value(std::string_view text) {
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree) return wuk::err(std::move(tree).error());
  return messages_impl::webauthn_json_of(tree.value());
}

// A text that does not parse fails as a whole. When it parses but is no valid request, the call
// still succeeds, and the envelope's error sits in the result beside the generic value.
wuk::Result<RequestText, std::string> parse_request_text(std::string_view text) {
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree) return wuk::err(std::move(tree).error());
  return RequestText{messages_impl::webauthn_json_of(tree.value()),
                     messages_impl::webauthn_read_envelope(tree.value(), text)};
}

// This and the three readers below go through a tree built from the value; their errors carry no
// position, since there is no text to point into.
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
