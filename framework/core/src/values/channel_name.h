// Channel names: an optional namespace and a name, compared, hashed and
// ordered by their text form ("namespace::name", or the name alone).
#pragma once

#include <string>
#include <string_view>

#include <zul/zul-maker.h>
#include <zul/zul-values.h>

#include "wuk/runtime/result.h"

namespace zul {

// The namespace of the built-in web-redirection extension's channels.
inline constexpr std::string_view kWebRedirectionNamespace = ZUL_MAKER_ID ".zul.web.redir";

// A shared handle (atomic reference count) on an immutable channel name.
class ChannelName {
 public:
  // Both texts are used as they are; a NUL byte inside either is a
  // programming error that stops the process.
  static ChannelName create(std::string_view namespace_, std::string_view name);
  // Parses a text form: the name, or "error text" ("Empty string", "Invalid format";
  // a NUL byte anywhere in the text is "Invalid format").
  static wuk::Result<ChannelName, std::string> from_str(std::string_view text);

  // Takes over one reference of `raw`.
  explicit ChannelName(ZulChannelName *raw) noexcept : raw_(raw) {}
  ChannelName(const ChannelName &other) noexcept;
  ChannelName(ChannelName &&other) noexcept : raw_(other.raw_) { other.raw_ = nullptr; }
  ChannelName &operator=(ChannelName other) noexcept;
  ~ChannelName();

  std::string_view name() const noexcept;
  // nullptr-free view; has_namespace() tells an absent one from an empty one.
  bool has_namespace() const noexcept;
  std::string_view namespace_() const noexcept;
  std::string_view representation() const noexcept;
  // The representation, or "invalid" when it is not valid UTF-8.
  std::string display() const;
  bool is_namespace_reserved() const noexcept;

  ZulChannelName *raw() const noexcept { return raw_; }
  // A new reference for C callers.
  ZulChannelName *to_c() const noexcept;

  friend bool operator==(const ChannelName &a, const ChannelName &b) noexcept;
  friend bool operator<(const ChannelName &a, const ChannelName &b) noexcept {
    return a.representation() < b.representation();
  }

 private:
  ZulChannelName *raw_;
};

struct ChannelNameHash {
  std::size_t operator()(const ChannelName &name) const noexcept;
};

}  // namespace zul
