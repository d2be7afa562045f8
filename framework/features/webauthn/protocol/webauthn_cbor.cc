#include "protocol/webauthn_cbor.h"

#include <fmt/format.h>

namespace zul::features::webauthn::cbor {

namespace cbor_impl {

// Read twice: first only checked, making nothing, then made. A count in a
// head is only a claim until its items are there, and a claim is only
// bounded by the bytes left, which every level of a nesting can claim
// again: made in one pass, each level would reserve its claim before the
// items were found missing, 16 levels of a 1 MiB input some 1.2 GB.
// Checked first, every reservation is for items that are there, and what an
// item holds is what it is.
class CborReader {
 public:
  CborReader(std::span<const std::uint8_t> in, bool make) : in_(in), make_(make) {}

  wuk::Result<Item, std::string> item(int depth) {
    if (depth > kMaxCborDepth) return fail("nesting deeper than 16");
    if (pos_ >= in_.size()) return fail("unexpected end of data");
    const std::uint8_t initial = in_[pos_++];
    const int major = initial >> 5;
    const int info = initial & 31;
    std::uint64_t arg = 0;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
      const std::size_t n = std::size_t{1} << (info - 24);
      if (in_.size() - pos_ < n) return fail("unexpected end of data");
      for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | in_[pos_++];
    } else if (info == 31) {
      return fail("indefinite length not supported");
    } else {
      return fail("reserved additional information");
    }
    Item out;
    switch (major) {
      case 0:
        out.kind = Kind::Unsigned;
        out.value = arg;
        return out;
      case 1:
        out.kind = Kind::Negative;
        out.value = arg;
        return out;
      case 2:
      case 3: {
        if (arg > in_.size() - pos_) return fail("string longer than the data");
        out.kind = major == 2 ? Kind::Bytes : Kind::Text;
        if (make_)
          out.bytes.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           in_.begin() + static_cast<std::ptrdiff_t>(pos_ + arg));
        pos_ += static_cast<std::size_t>(arg);
        return out;
      }
      case 4:
      case 5: {
        // Every item takes at least one byte: a count beyond what is left
        // cannot be real (refused at once, not when the data runs out).
        const std::uint64_t left = in_.size() - pos_;
        if (arg > left || (major == 5 && arg > left / 2)) return fail("more items than the data holds");
        out.kind = major == 4 ? Kind::Array : Kind::Map;
        const std::uint64_t count = major == 4 ? arg : arg * 2;
        if (make_) out.items.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
          auto child = item(depth + 1);
          if (!child) return child;
          if (make_) out.items.push_back(std::move(child).value());
        }
        return out;
      }
      case 6: {
        out.kind = Kind::Tag;
        out.value = arg;
        auto child = item(depth + 1);
        if (!child) return child;
        if (make_) out.items.push_back(std::move(child).value());
        return out;
      }
      default:
        if (info < 24 || info == 24) {
          if (info == 24 && arg < 32) return fail("simple value in two bytes below 32");
          out.kind = Kind::Simple;
          out.value = arg;
          return out;
        }
        out.kind = Kind::Float;
        out.value = arg;
        out.float_bytes = 1 << (info - 24);
        return out;
    }
  }

  std::size_t position() const noexcept { return pos_; }

 private:
  wuk::Result<Item, std::string> fail(std::string_view what) {
    return wuk::err(fmt::format("{} at offset {}", what, pos_));
  }

  std::span<const std::uint8_t> in_;
  const bool make_;
  std::size_t pos_ = 0;
};

void cbor_head(int major, std::uint64_t arg, std::vector<std::uint8_t> &out) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  }
  int n = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffu ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

}  // namespace cbor_impl

wuk::Result<Item, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCborBytes) return wuk::err(std::string("data longer than 1 MiB"));
  cbor_impl::CborReader check(bytes, false);
  auto checked = check.item(1);
  if (!checked) return checked;
  if (check.position() != bytes.size())
    return wuk::err(fmt::format("{} bytes after the item", bytes.size() - check.position()));
  cbor_impl::CborReader reader(bytes, true);
  return reader.item(1);
}

void encode(const Item &item, std::vector<std::uint8_t> &out) {
  switch (item.kind) {
    case Kind::Unsigned: cbor_impl::cbor_head(0, item.value, out); return;
    case Kind::Negative: cbor_impl::cbor_head(1, item.value, out); return;
    case Kind::Bytes:
    case Kind::Text:
      cbor_impl::cbor_head(item.kind == Kind::Bytes ? 2 : 3, item.bytes.size(), out);
      out.insert(out.end(), item.bytes.begin(), item.bytes.end());
      return;
    case Kind::Array:
      cbor_impl::cbor_head(4, item.items.size(), out);
      for (const auto &i : item.items) encode(i, out);
      return;
    case Kind::Map:
      cbor_impl::cbor_head(5, item.items.size() / 2, out);
      for (const auto &i : item.items) encode(i, out);
      return;
    case Kind::Tag:
      cbor_impl::cbor_head(6, item.value, out);
      for (const auto &i : item.items) encode(i, out);
      return;
    case Kind::Simple:
      if (item.value < 24) {
        out.push_back(static_cast<std::uint8_t>(0xe0 | item.value));
      } else {
        out.push_back(0xf8);
        out.push_back(static_cast<std::uint8_t>(item.value));
      }
      return;
    case Kind::Float: {
      // Floats keep the width they were read in.
      const int info = item.float_bytes == 2 ? 25 : item.float_bytes == 4 ? 26 : 27;
      out.push_back(static_cast<std::uint8_t>(0xe0 | info));
      for (int i = item.float_bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(item.value >> (8 * i)));
      return;
    }
  }
}

}  // namespace zul::features::webauthn::cbor
