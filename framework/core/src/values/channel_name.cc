/*
 * Builds, parses and compares channel names held in one reference-counted object that the C++
 * handle and the C functions share. Every creation path ends in make(), which stores the parts and
 * works out the text form once. Equality, order and hash read only that text form, so they agree
 * with each other. The C++ handle owns one reference and gives it back through the C unref
 * function.
 */
#include "values/channel_name.h"

#include <atomic>
#include <optional>

#include <zul/core/gtype.h>
#include <zul/core/utf8.hpp>

#include "util/fatal.h"
#include "util/refcount.h"

// The count starts at 1, and that first reference belongs to whoever called make(). The other
// fields are written only there, so holders of a reference can read them without a lock.
struct _ZulChannelName {
  zul::RefCount refs{1};
  std::string name;
  std::optional<std::string> namespace_;
  std::string representation;
};

namespace zul {

namespace {

// Does no checking of its own beyond UTF-8. The parts are stored as given, but an invalid part is
// left out of the representation: namespace "a" with an invalid name gives "a::". An empty
// namespace is stored as present, yet the representation is then the name alone.
ZulChannelName *make(std::optional<std::string_view> namespace_, std::string_view name) {
  auto *value = new _ZulChannelName;
  value->name = std::string(name);
  if (namespace_) value->namespace_ = std::string(*namespace_);
  const bool ns_used = namespace_ && !namespace_->empty() && utf8_valid(*namespace_);
  const std::string_view name_part = utf8_valid(name) ? name : std::string_view();
  value->representation = ns_used ? std::string(*namespace_) + "::" + std::string(name_part) : std::string(name_part);
  return value;
}

}  // namespace

ChannelName ChannelName::create(std::string_view namespace_, std::string_view name) {
  if (namespace_.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    fatal("Invalid channel name: texts must not contain a NUL byte");
  return ChannelName(make(namespace_, name));
}

wuk::Result<ChannelName, std::string> ChannelName::from_str(std::string_view text) {
  if (text.empty()) return wuk::err(std::string("Empty string"));
  // A parsed text may come from a peer: a NUL byte in it is a format error,
  // not the programming error it is for the constructor.
  if (text.find('\0') != std::string_view::npos) return wuk::err(std::string("Invalid format"));
  // The first "::" splits the text and a second one in the rest is refused: "a::b::c" fails, while
  // "a:::b" gives namespace "a" and name ":b".
  const auto sep = text.find("::");
  if (sep == std::string_view::npos) return ChannelName(make(std::nullopt, text));
  const std::string_view ns = text.substr(0, sep);
  const std::string_view name = text.substr(sep + 2);
  if (ns.empty() || name.empty() || name.find("::") != std::string_view::npos) return wuk::err(std::string("Invalid format"));
  return create(ns, name);
}

ChannelName::ChannelName(const ChannelName &other) noexcept : raw_(other.raw_) {
  // A moved-from handle holds null and may still be copied or destroyed, hence the test here and
  // in the destructor.
  if (raw_ != nullptr) ref_shared(raw_);
}

// The argument is already a copy or a moved handle. After the swap it carries the old reference,
// which its destructor releases, so self-assignment needs no special case.
ChannelName &ChannelName::operator=(ChannelName other) noexcept {
  std::swap(raw_, other.raw_);
  return *this;
}

ChannelName::~ChannelName() {
  if (raw_ != nullptr) zul_channel_name_unref(raw_);
}

// The accessors dereference raw_ without a test, so they must not be called on a moved-from
// handle. The views stay valid only while some reference is held.
std::string_view ChannelName::name() const noexcept { return raw_->name; }
bool ChannelName::has_namespace() const noexcept { return raw_->namespace_.has_value(); }
std::string_view ChannelName::namespace_() const noexcept {
  return raw_->namespace_ ? std::string_view(*raw_->namespace_) : std::string_view();
}
std::string_view ChannelName::representation() const noexcept { return raw_->representation; }
std::string ChannelName::display() const {
  return utf8_valid(raw_->representation) ? raw_->representation : std::string("invalid");
}

// The match is exact and case-sensitive: "zul" is reserved, "Zul" and "zul2" are not.
bool ChannelName::is_namespace_reserved() const noexcept {
  if (!raw_->namespace_ || !utf8_valid(*raw_->namespace_)) return false;
  return *raw_->namespace_ == "zul" || *raw_->namespace_ == kWebRedirectionNamespace;
}

ZulChannelName *ChannelName::to_c() const noexcept { return zul_channel_name_ref(raw_); }

bool operator==(const ChannelName &a, const ChannelName &b) noexcept {
  return a.raw_ == b.raw_ || a.representation() == b.representation();
}

// Hashes the same text that operator== compares, as an unordered container needs.
std::size_t ChannelNameHash::operator()(const ChannelName &name) const noexcept {
  return g_str_hash(name.raw()->representation.c_str());
}

}  // namespace zul

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_channel_name_get_type, "ZulChannelName", zul_channel_name_ref, zul_channel_name_unref)

ZulChannelName *zul_channel_name_new(const char *namespace_, const char *name) {
  ZUL_REQUIRE_NON_NULL(name);
  // A null namespace is stored as absent and "" as present but empty. The two compare equal, but
  // only the first makes zul_channel_name_get_namespace return null.
  if (namespace_ == nullptr) return zul::make(std::nullopt, name);
  return zul::make(std::string_view(namespace_), name);
}

ZulChannelName *zul_channel_name_new_from_string(const char *text) {
  const char *name = text;  // the text is this function's "name" argument
  ZUL_REQUIRE_NON_NULL(name);
  if (!zul::utf8_valid(text)) return nullptr;
  auto parsed = zul::ChannelName::from_str(text);
  // to_c() adds a reference for the caller, and the one held by `parsed` is dropped on return,
  // which leaves a count of 1.
  if (parsed) return parsed.value().to_c();
  return nullptr;
}

ZulChannelName *zul_channel_name_ref(ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  return zul::ref_shared(channel_name);
}

void zul_channel_name_unref(ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  zul::unref_shared(channel_name);
}

// The pointer belongs to the channel name and must not be freed or used after the last unref.
const char *zul_channel_name_get_name(const ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  return channel_name->name.c_str();
}

const char *zul_channel_name_get_namespace(const ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  return channel_name->namespace_ ? channel_name->namespace_->c_str() : nullptr;
}

const char *zul_channel_name_get_representation(const ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  return channel_name->representation.c_str();
}

gboolean zul_channel_name_equal(gconstpointer channel_name1, gconstpointer channel_name2) {
  const auto *a = static_cast<const ZulChannelName *>(channel_name1);
  const auto *b = static_cast<const ZulChannelName *>(channel_name2);
  ZUL_REQUIRE_NON_NULL(channel_name1);
  ZUL_REQUIRE_NON_NULL(channel_name2);
  return g_str_equal(a->representation.c_str(), b->representation.c_str());
}

guint zul_channel_name_hash(gconstpointer channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  return g_str_hash(static_cast<const ZulChannelName *>(channel_name)->representation.c_str());
}

gboolean zul_channel_name_is_namespace_reserved(const ZulChannelName *channel_name) {
  ZUL_REQUIRE_NON_NULL(channel_name);
  // The temporary handle releases one reference when it dies, so one is taken first; otherwise
  // this query would use up the caller's own.
  return zul::ChannelName(zul_channel_name_ref(const_cast<ZulChannelName *>(channel_name))).is_namespace_reserved();
}

}  // extern "C"
