// Building the parsed form of a request text: our own reader for the texts
// it takes, nlohmann's SAX parser for every other (it has the refusal texts
// and the number conversions), the value form, and the generic value.
#include "protocol/webauthn_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace zul::features::webauthn::messages_impl {

using Node = WebauthnNode;

// -- arena -------------------------------------------------------------------

void *WebauthnArena::allocate(std::size_t bytes, std::size_t align) {
  const std::uintptr_t mask = align - 1;
  std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(at_) + mask) & ~mask;
  if (at_ == nullptr || at > reinterpret_cast<std::uintptr_t>(end_) ||
      reinterpret_cast<std::uintptr_t>(end_) - at < bytes) {
    // A block of its own for what is larger than the next one.
    const std::size_t size = std::max(bytes + align, next_block_);
    next_block_ *= 2;
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    at_ = blocks_.back().get();
    end_ = at_ + size;
    at = (reinterpret_cast<std::uintptr_t>(at_) + mask) & ~mask;
  }
  std::byte *p = at_ + (at - reinterpret_cast<std::uintptr_t>(at_));
  at_ = p + bytes;
  return p;
}

std::string_view WebauthnArena::store(std::string_view bytes) {
  if (bytes.empty()) return {};
  char *p = allocate_array<char>(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

// -- building ----------------------------------------------------------------

namespace {

// Whether a key of an object (its keys not in increasing order) repeats.
bool webauthn_tree_repeats_key(std::vector<std::string_view>::const_iterator first,
                               std::vector<std::string_view>::const_iterator last) {
  const auto count = last - first;
  if (count <= 16) {
    for (auto a = first; a < last; ++a)
      for (auto b = a + 1; b < last; ++b)
        if (*a == *b) return true;
    return false;
  }
  std::vector<std::string_view> sorted(first, last);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

// Collects the values of the open arrays and objects until each closes,
// then moves them into the arena as one array (and its keys as another).
class WebauthnTreeBuilder {
 public:
  explicit WebauthnTreeBuilder(WebauthnTree &tree) : tree_(tree) {
    values_.reserve(64);
    names_.reserve(32);
  }

  int depth() const noexcept { return depth_; }
  bool in_object() const noexcept { return frames_[depth_ - 1].kind == Node::Kind::Object; }
  WebauthnArena &arena() noexcept { return tree_.arena(); }

  void value(const Node &n) {
    if (depth_ == 0) {
      tree_.mutable_root() = n;
      return;
    }
    Frame &f = frames_[depth_ - 1];
    f.plain = f.plain && n.plain;
    f.distinct = f.distinct && n.distinct;
    values_.push_back(n);
  }
  // Callers keep the depth at most `kMaxRequestDepth`.
  void open(Node::Kind kind) {
    frames_[depth_++] = Frame{kind, true, true, values_.size(), names_.size()};
  }
  void key(std::string_view k) { names_.push_back(k); }
  void close() {
    const Frame f = frames_[--depth_];
    Node n;
    n.kind = f.kind;
    n.plain = f.plain;
    n.distinct = f.distinct;
    const std::size_t count = values_.size() - f.first_value;
    n.size = static_cast<std::uint32_t>(count);
    if (count > 0) {
      Node *children = arena().allocate_array<Node>(count);
      std::copy(values_.begin() + static_cast<std::ptrdiff_t>(f.first_value), values_.end(), children);
      n.children = children;
      values_.resize(f.first_value);
    }
    if (f.kind == Node::Kind::Object) {
      n.names = nullptr;
      if (count > 0) {
        auto first = names_.begin() + static_cast<std::ptrdiff_t>(f.first_name);
        bool sorted = true;
        for (auto it = first + 1; it < names_.end(); ++it)
          if (!(it[-1] < it[0])) sorted = false;
        if (!sorted) {
          n.plain = false;
          if (n.distinct && webauthn_tree_repeats_key(first, names_.end())) n.distinct = false;
        }
        std::string_view *names = arena().allocate_array<std::string_view>(count);
        std::copy(first, names_.end(), names);
        n.names = names;
        names_.resize(f.first_name);
      }
    }
    value(n);
  }

 private:
  struct Frame {
    Node::Kind kind;
    bool plain;
    bool distinct;
    std::size_t first_value;
    std::size_t first_name;
  };
  WebauthnTree &tree_;
  std::vector<Node> values_;
  std::vector<std::string_view> names_;
  std::array<Frame, kMaxRequestDepth> frames_{};
  int depth_ = 0;
};

namespace {

Node webauthn_tree_string_node(std::string_view s) {
  Node n;
  n.kind = Node::Kind::String;
  n.chars = s.data();
  n.size = static_cast<std::uint32_t>(s.size());
  return n;
}

}  // namespace

// -- our reader --------------------------------------------------------------

// Reads the texts a request is made of, in place in its own copy of the
// text (an escape is never shorter than what it stands for), and gives up on
// anything else: every text it takes nlohmann's parser takes too, to the
// same values; every other text is left to that parser. Not taken: floats,
// integers beyond 64 bits, a byte-order mark, nesting beyond the limit, and
// every malformed text.
class WebauthnTreeReader {
 public:
  WebauthnTreeReader(char *text, std::size_t size, WebauthnTreeBuilder &builder)
      : p_(text), end_(text + size), b_(builder) {}

  bool read() {
    skip_space();
    for (;;) {
      // A value is expected at p_.
      switch (*p_) {
        case '{':
          if (b_.depth() >= kMaxRequestDepth) return false;
          b_.open(Node::Kind::Object);
          ++p_;
          skip_space();
          if (*p_ == '}') {
            ++p_;
            b_.close();
            break;
          }
          if (!member_key()) return false;
          continue;
        case '[':
          if (b_.depth() >= kMaxRequestDepth) return false;
          b_.open(Node::Kind::Array);
          ++p_;
          skip_space();
          if (*p_ == ']') {
            ++p_;
            b_.close();
            break;
          }
          continue;
        case '"': {
          std::string_view s;
          ++p_;
          if (!string(s)) return false;
          b_.value(webauthn_tree_string_node(s));
          break;
        }
        case 't':
          if (!(p_[1] == 'r' && p_[2] == 'u' && p_[3] == 'e')) return false;
          p_ += 4;
          b_.value(boolean(true));
          break;
        case 'f':
          if (!(p_[1] == 'a' && p_[2] == 'l' && p_[3] == 's' && p_[4] == 'e')) return false;
          p_ += 5;
          b_.value(boolean(false));
          break;
        case 'n':
          if (!(p_[1] == 'u' && p_[2] == 'l' && p_[3] == 'l')) return false;
          p_ += 4;
          b_.value(Node{});
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: the next one, the end of its array or object, or
      // the end of the text.
      for (;;) {
        skip_space();
        if (b_.depth() == 0) return p_ == end_;
        const bool object = b_.in_object();
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (object && !member_key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        b_.close();
      }
    }
  }

 private:
  static Node boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return n;
  }

  void skip_space() {
    while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
  }

  // `"key"` then `:`, leaving p_ at the member's value.
  bool member_key() {
    if (*p_ != '"') return false;
    ++p_;
    std::string_view k;
    if (!string(k)) return false;
    b_.key(k);
    skip_space();
    if (*p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  // Integers only; the value kinds nlohmann gives them (unsigned without a
  // sign, signed with one).
  bool number() {
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (*p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (v > (UINT64_MAX - d) / 10) return false;  // nlohmann makes it a float
        v = v * 10 + d;
        ++p_;
      }
    } else {
      return false;
    }
    if (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9')) return false;
    Node n;
    if (negative) {
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      n.kind = Node::Kind::Int;
      n.integer = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
    } else {
      n.kind = Node::Kind::Uint;
      n.unsigned_integer = v;
    }
    b_.value(n);
    return true;
  }

  static bool continuation(char c, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const auto u = static_cast<unsigned char>(c);
    return u >= lo && u <= hi;
  }

  // Bytes of the well-formed UTF-8 sequence at p (the ranges nlohmann
  // accepts: no overlong forms, no surrogates, nothing past U+10FFFF), else 0.
  static int utf8_length(const char *p) {
    const auto c = static_cast<unsigned char>(p[0]);
    if (c >= 0xC2 && c <= 0xDF) return continuation(p[1]) ? 2 : 0;
    if (c == 0xE0) return continuation(p[1], 0xA0, 0xBF) && continuation(p[2]) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return continuation(p[1]) && continuation(p[2]) ? 3 : 0;
    if (c == 0xED) return continuation(p[1], 0x80, 0x9F) && continuation(p[2]) ? 3 : 0;
    if (c == 0xF0) return continuation(p[1], 0x90, 0xBF) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return continuation(p[1]) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    if (c == 0xF4) return continuation(p[1], 0x80, 0x8F) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    return 0;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after `\u`, else -1.
  int code_unit() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(*p_);
      if (h < 0) return -1;
      v = v * 16 + h;
      ++p_;
    }
    return v;
  }

  // Where a run of plain bytes (no quote, backslash, control byte or byte
  // above 0x7F) starting at p ends.
  const char *plain_run(const char *p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      // Signed: bytes above 0x7F count as below 0x20.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    for (;;) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c > 0x7F) return p;
      ++p;
    }
  }

  // The string whose opening quote is just behind p_; escapes are decoded
  // into the text's own bytes.
  bool string(std::string_view &out) {
    char *const start = p_;
    char *w = nullptr;  // where decoded bytes go once an escape was seen
    for (;;) {
      char *run_end = const_cast<char *>(plain_run(p_));
      if (w != nullptr && run_end > p_) {
        std::memmove(w, p_, static_cast<std::size_t>(run_end - p_));
        w += run_end - p_;
      }
      p_ = run_end;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>((w ? w : p_) - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (w == nullptr) w = p_;
        if (!escape(w)) return false;
        continue;
      }
      if (c < 0x80) return false;  // a control byte, or the text's end
      const int n = utf8_length(p_);
      if (n == 0) return false;
      if (w != nullptr) {
        std::memmove(w, p_, static_cast<std::size_t>(n));
        w += n;
      }
      p_ += n;
    }
  }

  // The escape at p_ (a backslash), written at w.
  bool escape(char *&w) {
    ++p_;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        int cp = code_unit();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!(p_[0] == '\\' && p_[1] == 'u')) return false;
          p_ += 2;
          const int low = code_unit();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        const auto u = static_cast<unsigned>(cp);
        if (u < 0x80) {
          *w++ = static_cast<char>(u);
        } else if (u < 0x800) {
          *w++ = static_cast<char>(0xC0 | (u >> 6));
          *w++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
          *w++ = static_cast<char>(0xE0 | (u >> 12));
          *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *w++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
          *w++ = static_cast<char>(0xF0 | (u >> 18));
          *w++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
          *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *w++ = static_cast<char>(0x80 | (u & 0x3F));
        }
        return true;
      }
      default:
        return false;
    }
    *w++ = c;
    return true;
  }

  // The text ends in a NUL byte past `end_`, which no rule takes: a read
  // one byte at a time never passes it.
  char *p_;
  char *const end_;
  WebauthnTreeBuilder &b_;
};

// -- nlohmann's SAX parser -----------------------------------------------------

// The same tree from nlohmann's SAX events; refuses nesting deeper than the
// limit.
class WebauthnTreeSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit WebauthnTreeSax(WebauthnTreeBuilder &builder) : b_(builder) {}

  bool null() {
    b_.value(Node{});
    return true;
  }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    b_.value(n);
    return true;
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.integer = v;
    b_.value(n);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Uint;
    n.unsigned_integer = v;
    b_.value(n);
    return true;
  }
  bool number_float(number_float_t v, const string_t &s) {
    Node n = webauthn_tree_string_node(b_.arena().store(s));
    n.kind = Node::Kind::Float;
    n.floating = v;
    n.plain = false;
    n.distinct = false;
    b_.value(n);
    return true;
  }
  bool string(string_t &v) {
    b_.value(webauthn_tree_string_node(b_.arena().store(v)));
    return true;
  }
  bool binary(binary_t &) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t &k) {
    b_.key(b_.arena().store(k));
    return true;
  }
  bool end_object() {
    b_.close();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() {
    b_.close();
    return true;
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) {
    error_position = position;
    error = e.what();
    return false;
  }

  bool too_deep = false;
  std::size_t error_position = 0;
  std::string error;

 private:
  bool open(Node::Kind kind) {
    if (b_.depth() >= kMaxRequestDepth) {
      too_deep = true;
      return false;
    }
    b_.open(kind);
    return true;
  }

  WebauthnTreeBuilder &b_;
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

namespace {

std::string webauthn_tree_too_long(std::size_t size) {
  return fmt::format("request text of {} bytes is longer than {} bytes", size, kMaxRequestTextBytes);
}

}  // namespace

wuk::Result<WebauthnTree, std::string> webauthn_parse_tree_by_sax(std::string_view text) {
  if (text.size() > kMaxRequestTextBytes) return wuk::err(webauthn_tree_too_long(text.size()));
  WebauthnTree tree(text.size() + 1024);
  bool ok = false;
  WebauthnTreeBuilder builder(tree);
  WebauthnTreeSax events(builder);
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &events, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception &e) {
    return wuk::err(fmt::format("invalid JSON: {}", e.what()));
  }
  if (events.too_deep) return wuk::err(fmt::format("nesting deeper than {} levels", kMaxRequestDepth));
  if (!ok) {
    bool at_end = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (at_end) return wuk::err(fmt::format("unexpected end of input at {}", webauthn_position(text, text.size())));
    // nlohmann counts the position one past the offending character.
    std::size_t at = events.error_position > 0 ? events.error_position - 1 : 0;
    return wuk::err(fmt::format("{} at {}", events.error, webauthn_position(text, at)));
  }
  return tree;
}

std::optional<WebauthnTree> webauthn_read_tree(std::string_view text) {
  if (text.size() > kMaxRequestTextBytes) return std::nullopt;
  // The text's copy and a request's nodes (two to three times the text's
  // bytes) fit the first block.
  WebauthnTree tree(4 * text.size() + 1024);
  char *copy = tree.arena().allocate_array<char>(text.size() + 1);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  WebauthnTreeBuilder builder(tree);
  if (!WebauthnTreeReader(copy, text.size(), builder).read()) return std::nullopt;
  return tree;
}

wuk::Result<WebauthnTree, std::string> webauthn_parse_tree(std::string_view text) {
  if (text.size() > kMaxRequestTextBytes) return wuk::err(webauthn_tree_too_long(text.size()));
  if (auto tree = webauthn_read_tree(text)) return std::move(*tree);
  return webauthn_parse_tree_by_sax(text);
}

// -- other forms ---------------------------------------------------------------

namespace {

void webauthn_tree_fill_of(const nlohmann::json &v, Node &n, WebauthnArena &arena) {
  n = Node{};
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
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
      n = webauthn_tree_string_node(arena.store(v.dump()));
      n.kind = Node::Kind::Float;
      n.floating = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n = webauthn_tree_string_node(v.get_ref<const std::string &>());
      break;
    case nlohmann::json::value_t::array: {
      n.kind = Node::Kind::Array;
      n.size = static_cast<std::uint32_t>(v.size());
      Node *items = arena.allocate_array<Node>(v.size());
      std::size_t i = 0;
      for (const auto &e : v) webauthn_tree_fill_of(e, items[i++], arena);
      n.children = items;
      break;
    }
    case nlohmann::json::value_t::object: {
      n.kind = Node::Kind::Object;
      n.size = static_cast<std::uint32_t>(v.size());
      Node *values = arena.allocate_array<Node>(v.size());
      auto *names = arena.allocate_array<std::string_view>(v.size());
      std::size_t i = 0;
      for (const auto &[k, e] : v.items()) {
        names[i] = k;
        webauthn_tree_fill_of(e, values[i++], arena);
      }
      n.children = values;
      n.names = names;
      break;
    }
  }
}

void webauthn_tree_fill_value(const Node &n, Node &out, WebauthnArena &arena) {
  out = Node{};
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
    case Node::Kind::Float: {
      std::string_view text = arena.store(nlohmann::json(n.floating).dump());
      out.chars = text.data();
      out.size = static_cast<std::uint32_t>(text.size());
      out.floating = n.floating;
      out.plain = false;
      out.distinct = false;
      break;
    }
    case Node::Kind::String:
      out.chars = n.chars;
      out.size = n.size;
      break;
    case Node::Kind::Array: {
      auto items = n.items();
      Node *copy = arena.allocate_array<Node>(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) webauthn_tree_fill_value(items[i], copy[i], arena);
      out.children = copy;
      out.size = n.size;
      break;
    }
    case Node::Kind::Object: {
      auto keys = n.keys();
      auto values = n.values();
      std::vector<std::uint32_t> order(keys.size());
      std::iota(order.begin(), order.end(), std::uint32_t{0});
      std::stable_sort(order.begin(), order.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
      // Of a run of equal keys the last read wins.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || keys[order[i + 1]] != keys[order[i]]) order[kept++] = order[i];
      Node *copy = arena.allocate_array<Node>(kept);
      auto *names = arena.allocate_array<std::string_view>(kept);
      for (std::size_t i = 0; i < kept; ++i) {
        names[i] = keys[order[i]];
        webauthn_tree_fill_value(values[order[i]], copy[i], arena);
      }
      out.children = copy;
      out.names = names;
      out.size = static_cast<std::uint32_t>(kept);
      break;
    }
  }
}

}  // namespace

WebauthnTree webauthn_tree_of(const nlohmann::json &v) {
  WebauthnTree tree;
  webauthn_tree_fill_of(v, tree.mutable_root(), tree.arena());
  return tree;
}

WebauthnTree webauthn_value_tree(const Node &n) {
  WebauthnTree tree;
  webauthn_tree_fill_value(n, tree.mutable_root(), tree.arena());
  return tree;
}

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
      return std::string(n.text());
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      a.get_ref<nlohmann::json::array_t &>().reserve(n.size);
      for (const auto &e : n.items()) a.push_back(webauthn_json_of(e));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      auto keys = n.keys();
      auto values = n.values();
      for (std::size_t i = 0; i < keys.size(); ++i) o[std::string(keys[i])] = webauthn_json_of(values[i]);
      return o;
    }
  }
  return nullptr;
}

const Node *webauthn_member(const Node &n, std::string_view key) {
  auto keys = n.keys();
  for (std::size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &n.children[i];
  return nullptr;
}

bool webauthn_same_tree(const Node &a, const Node &b) {
  if (a.kind != b.kind || a.plain != b.plain || a.distinct != b.distinct) return false;
  switch (a.kind) {
    case Node::Kind::Null:
      return true;
    case Node::Kind::Bool:
      return a.boolean == b.boolean;
    case Node::Kind::Int:
      return a.integer == b.integer;
    case Node::Kind::Uint:
      return a.unsigned_integer == b.unsigned_integer;
    case Node::Kind::Float:
      return std::memcmp(&a.floating, &b.floating, sizeof a.floating) == 0 && a.text() == b.text();
    case Node::Kind::String:
      return a.text() == b.text();
    case Node::Kind::Array:
    case Node::Kind::Object: {
      if (a.size != b.size) return false;
      if (a.kind == Node::Kind::Object && !std::equal(a.keys().begin(), a.keys().end(), b.keys().begin())) return false;
      for (std::uint32_t i = 0; i < a.size; ++i)
        if (!webauthn_same_tree(a.children[i], b.children[i])) return false;
      return true;
    }
  }
  return false;
}

}  // namespace zul::features::webauthn::messages_impl
