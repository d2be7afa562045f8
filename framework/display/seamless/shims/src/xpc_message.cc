// Messages as GVariant trees. Every node is a "(yv)": the kind's number and
// the payload (b, x, d, t, ay, a(ayv) of key and child node, av of child
// nodes, () for null). A node from a peer is never trusted; each child node
// is read as a fresh value over the same bytes, so GLib's own nesting limit
// does not cut a tree short of our depth limit of 64.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>

#include "zul/seamless/xpc.hpp"

namespace zul::seamless {

namespace {

// The type checks use this constant, while the g_variant_new and g_variant_get calls spell the
// same format out; the two must stay alike.
constexpr const char *kMessageNodeType = "(yv)";

// Takes over the floating payload and returns a sunk node, so the caller owns one reference and
// has to unref it.
GVariant *message_node(XpcType kind, GVariant *payload) {
  return g_variant_ref_sink(g_variant_new("(yv)", static_cast<guchar>(kind), payload));
}

// An empty container may give a null data pointer, so for n == 0 a valid address is passed
// instead. The result is floating and is consumed by the node or builder it is packed into.
GVariant *message_bytes(const void *data, std::size_t n) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, n ? data : "", n, 1);
}

// The node again as a value of its own over the same bytes (see above);
// null when its bytes are not where a well-formed node keeps them.
GVariant *message_fresh_node(GVariant *node) {
  if (!g_variant_is_of_type(node, G_VARIANT_TYPE(kMessageNodeType))) return nullptr;
  const gsize size = g_variant_get_size(node);
  const void *data = g_variant_get_data(node);
  // A null return makes the decoder turn just this node into Null; the nodes around it still
  // decode.
  if (size == 0 || data == nullptr || reinterpret_cast<std::uintptr_t>(data) % 8 != 0) return nullptr;
  // The new value borrows the bytes, so it holds a reference on the old node and drops it through
  // the destroy notify. FALSE tells GLib not to assume that the bytes are in normal form.
  return g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE(kMessageNodeType), data, size, FALSE,
                                                    reinterpret_cast<GDestroyNotify>(g_variant_unref),
                                                    g_variant_ref(node)));
}

// Copies up to the first NUL, or the whole array when there is none: the five bytes "ab\0cd" give
// "ab". GLib returns a null pointer for an empty array, hence the test before memchr.
std::string message_text_of(GVariant *ay) {
  gsize n = 0;
  const auto *p = static_cast<const char *>(g_variant_get_fixed_array(ay, &n, 1));
  if (p == nullptr) return {};
  const void *nul = std::memchr(p, 0, n);
  return std::string(p, nul ? static_cast<const char *>(nul) - p : n);
}

// Gives back exactly one reference, so a floating value must be sunk before it goes into a
// MessageVariantPtr.
struct MessageUnref {
  void operator()(GVariant *v) const {
    if (v) g_variant_unref(v);
  }
};
using MessageVariantPtr = std::unique_ptr<GVariant, MessageUnref>;

}  // namespace

constexpr auto kMessageErrorTexts = zul::enum_texts<MessageError>({
    {MessageError::ConnectionInterrupted, "ConnectionInterrupted"},
    {MessageError::ConnectionInvalid, "ConnectionInvalid"},
});
static_assert(kMessageErrorTexts.covers(MessageError::ConnectionInterrupted, MessageError::ConnectionInvalid));

const char *message_error_name(MessageError e) { return kMessageErrorTexts.c_str(e, "ConnectionInvalid"); }

// The numbers are positions in the variant v_, so moving or adding an alternative there means
// changing this switch too. Positions 2 and 6 both give Connection; describe tells them apart by
// asking as_client.
XpcType Message::kind() const {
  switch (v_.index()) {
    case 0: return XpcType::Null;
    case 1: return XpcType::Boolean;
    case 2: return XpcType::Connection;
    case 3: return XpcType::Date;
    case 4: return XpcType::Double;
    case 5: return XpcType::FileDescriptor;
    case 6: return XpcType::Connection;
    case 7: return XpcType::Int64;
    case 8: return XpcType::String;
    case 9: return XpcType::Dictionary;
    case 10: return XpcType::Array;
    case 11: return XpcType::Data;
    case 12: return XpcType::Uint64;
    case 13: return XpcType::Uuid;
    case 14: return XpcType::Error;
    default: return XpcType::Unknown;
  }
}

// Numbers carry their kind: an int64 of 3 prints as "3i" and a uint64 of 3 as "3u", so two
// messages that differ only in number type also differ in a log line. Strings are quoted but not
// escaped.
std::string describe(const Message &m) {
  if (m.is_null()) return "null";
  if (auto *b = m.as_bool()) return *b ? "true" : "false";
  if (m.as_client()) return "<client>";
  if (auto *d = m.as_date()) return fmt::format("date({}ns)", d->time_since_epoch().count());
  if (auto *d = m.as_double()) return fmt::format("{}", *d);
  if (auto *f = m.as_fd()) return fmt::format("fd({})", f->fd);
  if (auto *i = m.as_int64()) return fmt::format("{}i", *i);
  if (auto *s = m.as_string()) return fmt::format("\"{}\"", *s);
  if (auto *u = m.as_uint64()) return fmt::format("{}u", *u);
  if (auto *d = m.as_data()) return fmt::format("data({} bytes)", d->bytes.size());
  if (auto *u = m.as_uuid()) {
    std::string out = "uuid(";
    for (auto b : *u) out += fmt::format("{:02x}", b);
    return out + ")";
  }
  if (auto *e = m.as_error()) return message_error_name(*e);
  if (auto *a = m.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + describe((*a)[i]);
    return out + "]";
  }
  if (auto *d = m.as_dictionary()) {
    std::string out = "{";
    bool first = true;
    for (auto &[k, v] : *d) {
      out += (first ? "" : ", ") + fmt::format("\"{}\": ", k) + describe(v);
      first = false;
    }
    return out + "}";
  }
  // Reached when none of the accessors above matched.
  return "<listener>";
}

// Looks at the tag alone and does not check that the payload fits it, so a node reported as Int64
// here can still decode to Null in variant_to_message.
XpcType variant_to_xpctype(GVariant *node) {
  if (node == nullptr || !g_variant_is_of_type(node, G_VARIANT_TYPE(kMessageNodeType))) return XpcType::Unknown;
  guchar tag = 0;
  MessageVariantPtr inner;
  {
    // g_variant_get hands out a new reference for the "v", which has to be released although only
    // the tag is wanted.
    GVariant *payload = nullptr;
    g_variant_get(node, "(yv)", &tag, &payload);
    inner.reset(payload);
  }
  return tag <= 16 ? static_cast<XpcType>(tag) : XpcType::Unknown;
}

// Builds the tree from the leaves up. On success the caller owns the returned reference; an Error
// value anywhere inside makes the whole conversion fail, and no partial tree comes back.
wuk::Result<GVariant *, std::string> message_to_variant(const Message &m) {
  switch (m.kind()) {
    case XpcType::Boolean: return message_node(XpcType::Boolean, g_variant_new_boolean(*m.as_bool()));
    case XpcType::Date:
      return message_node(XpcType::Date, g_variant_new_int64(m.as_date()->time_since_epoch().count()));
    case XpcType::Double: return message_node(XpcType::Double, g_variant_new_double(*m.as_double()));
    case XpcType::Int64: return message_node(XpcType::Int64, g_variant_new_int64(*m.as_int64()));
    case XpcType::Uint64: return message_node(XpcType::Uint64, g_variant_new_uint64(*m.as_uint64()));
    case XpcType::String: {
      // Texts end at their first NUL, as the peers read them.
      const std::string &s = *m.as_string();
      return message_node(XpcType::String, message_bytes(s.data(), std::strlen(s.c_str())));
    }
    case XpcType::Data: {
      const auto &b = m.as_data()->bytes;
      return message_node(XpcType::Data, message_bytes(b.data(), b.size()));
    }
    case XpcType::Uuid: return message_node(XpcType::Uuid, message_bytes(m.as_uuid()->data(), 16));
    case XpcType::Dictionary: {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ayv)"));
      for (const auto &[key, value] : *m.as_dictionary()) {
        auto child = message_to_variant(value);
        if (child.is_err()) {
          // The children added so far belong to the builder and would leak if it were left without
          // being ended or cleared.
          g_variant_builder_clear(&b);
          return child;
        }
        // The child is already sunk, so the builder takes a reference of its own and ours is
        // dropped on the next line. Keys end at their first NUL like texts, so "a\0b" and "a\0c"
        // both go out as "a", and the decoder keeps the later one.
        g_variant_builder_add(&b, "(@ayv)", message_bytes(key.data(), std::strlen(key.c_str())), child.value());
        g_variant_unref(child.value());
      }
      return message_node(XpcType::Dictionary, g_variant_builder_end(&b));
    }
    case XpcType::Array: {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
      for (const auto &value : *m.as_array()) {
        auto child = message_to_variant(value);
        if (child.is_err()) {
          g_variant_builder_clear(&b);
          return child;
        }
        g_variant_builder_add(&b, "v", child.value());
        g_variant_unref(child.value());
      }
      return message_node(XpcType::Array, g_variant_builder_end(&b));
    }
    case XpcType::Error: return wuk::err(std::string("Cannot convert error to `xpc` object!"));
    default:
      // Null, and what cannot cross a socket (connections, listeners, descriptors).
      return message_node(XpcType::Null, g_variant_new_tuple(nullptr, 0));
  }
}

Message variant_to_message(GVariant *node) { return variant_to_message_at_depth(node, 0); }

// The depth counts containers above this node. With the limit at 64, arrays and dictionaries at
// depths 0 to 63 are opened and one at depth 64 becomes Null, while a plain value at depth 64
// still decodes. That bounds the recursion whatever a peer sends.
Message variant_to_message_at_depth(GVariant *untrusted, int depth) {
  MessageVariantPtr node(message_fresh_node(untrusted));
  if (!node) return Message::null();
  guchar tag = 0;
  MessageVariantPtr inner;
  {
    GVariant *payload = nullptr;
    g_variant_get(node.get(), "(yv)", &tag, &payload);
    inner.reset(payload);
  }
  GVariant *v = inner.get();
  // The tag and the payload type come separately from the peer, and GLib's getters demand the
  // right type, so each case checks before it reads.
  auto is = [v](const char *type) { return g_variant_is_of_type(v, G_VARIANT_TYPE(type)); };
  switch (static_cast<XpcType>(tag)) {
    case XpcType::Boolean:
      if (is("b")) return Message::boolean(g_variant_get_boolean(v));
      break;
    case XpcType::Date:
      if (is("x")) return Message::date_ns(g_variant_get_int64(v));
      break;
    case XpcType::Double:
      if (is("d")) return Message::real(g_variant_get_double(v));
      break;
    case XpcType::Int64:
      if (is("x")) return Message::int64(g_variant_get_int64(v));
      break;
    case XpcType::Uint64:
      if (is("t")) return Message::uint64(g_variant_get_uint64(v));
      break;
    case XpcType::String:
      if (is("ay")) return Message::string(message_text_of(v));
      break;
    case XpcType::Data:
      if (is("ay")) {
        gsize n = 0;
        const auto *p = static_cast<const std::uint8_t *>(g_variant_get_fixed_array(v, &n, 1));
        // Checked before the copy, so an oversized payload costs no allocation here.
        if (n > kXpcMaxData) {
          std::fprintf(stderr, "Data payload %zu exceeds cap; decoding to Null\n", static_cast<std::size_t>(n));
          return Message::null();
        }
        // An empty array has a null pointer but is valid data; it becomes empty Data and not Null.
        return Message::data(p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>());
      }
      break;
    case XpcType::Uuid:
      if (is("ay")) {
        gsize n = 0;
        const auto *p = static_cast<const std::uint8_t *>(g_variant_get_fixed_array(v, &n, 1));
        if (p != nullptr && n == 16) {
          Message::Uuid u{};
          std::memcpy(u.data(), p, 16);
          return Message::uuid(u);
        }
      }
      break;
    case XpcType::Dictionary:
      if (is("a(ayv)") && depth < kXpcMaxDepth) {
        Message::Dictionary d;
        const gsize n = g_variant_n_children(v);
        for (gsize i = 0; i < n; ++i) {
          MessageVariantPtr entry(g_variant_get_child_value(v, i));
          MessageVariantPtr key(g_variant_get_child_value(entry.get(), 0));
          MessageVariantPtr boxed(g_variant_get_child_value(entry.get(), 1));
          // Each step down returns a new reference: the entry, its key, the "v" box, and the node
          // inside the box.
          MessageVariantPtr child(g_variant_get_variant(boxed.get()));
          // A repeated key from a peer replaces the earlier value.
          d.insert_or_assign(message_text_of(key.get()), variant_to_message_at_depth(child.get(), depth + 1));
        }
        return Message::dictionary(std::move(d));
      }
      break;
    case XpcType::Array:
      if (is("av") && depth < kXpcMaxDepth) {
        Message::Array a;
        const gsize n = g_variant_n_children(v);
        a.reserve(n);
        for (gsize i = 0; i < n; ++i) {
          MessageVariantPtr boxed(g_variant_get_child_value(v, i));
          MessageVariantPtr child(g_variant_get_variant(boxed.get()));
          a.push_back(variant_to_message_at_depth(child.get(), depth + 1));
        }
        return Message::array(std::move(a));
      }
      break;
    default: break;
  }
  // Mismatched payloads, containers that are too deep and kinds without a case end here. A bad
  // array element thus turns into Null in its place, and the array keeps its length.
  return Message::null();
}

// A frame is a four-byte little-endian length and then the node. The length leaves out its own
// four bytes: a node of 300 bytes starts with 2c 01 00 00 and makes a frame of 304 bytes.
wuk::Result<std::vector<std::uint8_t>, std::string> encode_frame(const Message &m) {
  auto node = message_to_variant(m);
  if (node.is_err()) return wuk::err(node.error());
  MessageVariantPtr owned(node.value());
  // The payload is little-endian on the wire too; decode_frame_payload swaps it back on a
  // big-endian host.
  if (G_BYTE_ORDER == G_BIG_ENDIAN) owned.reset(g_variant_ref_sink(g_variant_byteswap(owned.get())));
  const gsize size = g_variant_get_size(owned.get());
  if (size > kXpcMaxFrame) return wuk::err(fmt::format("message of {} bytes exceeds the frame cap", size));
  std::vector<std::uint8_t> out(4 + size);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  // Serialised where the node's alignment holds, then copied behind the length.
  if (size > 0) std::memcpy(out.data() + 4, g_variant_get_data(owned.get()), size);
  return out;
}

// Expects the bytes after the length, as FrameReader passes them on. Malformed input gives no
// error, only Null for whatever could not be read.
Message decode_frame_payload(std::vector<std::uint8_t> payload) {
  if (payload.empty()) return Message::null();
  // The payload's block is aligned for any node (operator new); GLib takes
  // it over without a copy.
  auto *owned = new std::vector<std::uint8_t>(std::move(payload));
  GBytes *bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t> *>(p); }, owned);
  GVariant *node = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kMessageNodeType), bytes, FALSE));
  // The node keeps its own reference on the bytes, so the vector lives until the last value over
  // it is gone.
  g_bytes_unref(bytes);
  if (G_BYTE_ORDER == G_BIG_ENDIAN) {
    GVariant *swapped = g_variant_ref_sink(g_variant_byteswap(node));
    g_variant_unref(node);
    node = swapped;
  }
  // Texts and data are copied while decoding, so the message does not depend on the node released
  // next.
  Message m = variant_to_message(node);
  g_variant_unref(node);
  return m;
}

// Takes the stream in pieces of any size; a header or body may be split over several calls, and
// one call may deliver several frames. Once it has returned false it stays false and reads nothing
// more, since the start of the next frame can no longer be found.
bool FrameReader::feed(const std::uint8_t *data, std::size_t size,
                       const std::function<void(std::vector<std::uint8_t> &&)> &on_frame) {
  while (!failed_ && size > 0) {
    if (header_have_ < 4) {
      const std::size_t take = std::min<std::size_t>(4 - header_have_, size);
      std::memcpy(header_.data() + header_have_, data, take);
      header_have_ += take;
      data += take;
      size -= take;
      if (header_have_ < 4) break;
      // Each byte is widened before the shift, because a top byte of 0x80 or more would not fit an
      // int when shifted by 24.
      announced_ = static_cast<std::size_t>(header_[0]) | static_cast<std::size_t>(header_[1]) << 8 |
                   static_cast<std::size_t>(header_[2]) << 16 | static_cast<std::size_t>(header_[3]) << 24;
      // Tested before the reserve, so a peer cannot claim a large block with four bytes. A length
      // equal to the cap passes, as it does in encode_frame.
      if (announced_ > kXpcMaxFrame) {
        failed_ = true;
        break;
      }
      body_.clear();
      body_.reserve(announced_);
    }
    // Runs in the same pass as the end of the header even if no input is left, so a frame of
    // length 0 is delivered at once and does not wait for the next byte.
    const std::size_t take = std::min(announced_ - body_.size(), size);
    body_.insert(body_.end(), data, data + take);
    data += take;
    size -= take;
    if (body_.size() == announced_) {
      // The state is reset before the callback, so the reader already stands at the next header
      // when on_frame runs.
      header_have_ = 0;
      on_frame(std::exchange(body_, {}));
    }
  }
  return !failed_;
}

}  // namespace zul::seamless
