// DER readers, byte containers and endian words of the typed API: each
// reader's accepted and refused forms as a table, the cursor after a read,
// a buffer taken from a slice, every released buffer block wiped before the
// allocator has it, the byte builder both ways, and byte-array views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal.h"
#include "quzlc/api/buffer.h"
#include "quzlc/api/endian.h"
#include "quzlc/api/hex.h"
#include "quzlc/api/io/der.h"

namespace {

namespace der = quzlc::api::io::der;
using Bytes = std::vector<uint8_t>;

// Runs small DER inputs, secret buffers, byte builders and endian words through their typed
// wrappers and compares the outcome as plain byte vectors. The DER tests share one shape: decode
// the hex of a table row, put a reader over it, assert success or refusal, and touch the value
// only after success. Hex text in the tables must be valid, since the decoding helper takes the
// result's value unchecked. The wiping test works through globals shared with a free hook, so it
// has to install the hook, announce each size before the matching release, and replace the hook
// before reading the counters.
Bytes der_hex(const char *text) { return quzlc::api::hex::decode(text).value(); }
Bytes der_vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(ApiDer, ReadElement) {
  const struct {
    const char *input;
    bool ok;
    uint8_t tag;
    const char *value;
  } cases[] = {
      {"0400", true, 0x04, ""},
      {"3003020101", true, 0x30, "020101"},
      {"30817f", false, 0, ""},           // long form for a length below 128
      {"308105aabbccddee", false, 0, ""},  // the same, with the bytes present
      {"048200ff", false, 0, ""},          // two-byte length with a leading zero
      {"1f0100", false, 0, ""},            // high tag number
      {"04", false, 0, ""},                // no length
      {"0480", false, 0, ""},              // indefinite length
      {"048300010000", false, 0, ""},      // three-byte length
      {"0403aabb", false, 0, ""},          // fewer bytes than the length
      {"", false, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes in = der_hex(c.input);
    der::Reader r(in);
    auto got = der::read_tag_and_get_value(r);
    // A mismatch ends the test here, so value() is not reached on a refused element.
    ASSERT_EQ(c.ok, got.is_ok());
    if (!c.ok) continue;
    EXPECT_EQ(c.tag, got.value().first);
    EXPECT_EQ(der_hex(c.value), der_vec(got.value().second));
  }
  // 0x81 with 128 bytes and 0x82 with 256.
  for (size_t n : {128, 255, 256, 65535}) {
    Bytes in = {0x04};
    // The shortest length form depends on n: 128 gives the header 04 81 80, while 256 gives 04 82
    // 01 00. Lengths below 128 would need the one-byte form and are covered by the table above.
    if (n < 256) in.insert(in.end(), {0x81, static_cast<uint8_t>(n)});
    else in.insert(in.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    // Appends n content bytes after the header, so the element fills the input exactly and
    // at_end() below proves that the header and all content were consumed.
    in.resize(in.size() + n, 0xAB);
    der::Reader r(in);
    auto got = der::read_tag_and_get_value(r);
    ASSERT_TRUE(got.is_ok()) << n;
    EXPECT_EQ(n, got.value().second.size());
    EXPECT_TRUE(r.at_end());
  }
}

TEST(ApiDer, CursorMovesPastEachElement) {
  const Bytes in = der_hex("020105040201ff");
  der::Reader r(in);
  EXPECT_EQ(Bytes{5}, der_vec(der::positive_integer(r).value()));
  // Tag, length and one content byte: the next element starts at offset 3.
  EXPECT_EQ(3u, r.position());
  EXPECT_TRUE(der::expect_tag_and_get_value(r, 0x02).is_err());  // an OCTET STRING comes
  // The refused read still consumed its element: 3 bytes of INTEGER plus 4 of OCTET STRING make up
  // all 7. Callers cannot retry the same element with another tag after a mismatch.
  EXPECT_TRUE(r.at_end());
}

// Accepted values come back without their sign byte: 02 02 00 80 yields 80. The same zero before
// 7f is refused because it is not needed, and 80 alone is refused as negative. Empty content and a
// foreign tag such as 03 fail as well.
TEST(ApiDer, Integers) {
  const struct {
    const char *input;
    // Smallest value allowed. It bounds the whole number, not a single byte: 01 00 is 256 and
    // passes a minimum of 5 although both of its bytes are smaller.
    uint8_t min;
    const char *result;  // null: refused
  } cases[] = {
      {"020100", 1, nullptr},  {"020100", 0, "00"},        {"02020080", 1, "80"},   {"0202007f", 1, nullptr},
      {"020180", 1, nullptr},  {"02017f", 1, "7f"},        {"020101", 2, nullptr},  {"020102", 2, "02"},
      {"0200", 0, nullptr},    {"0203008000", 1, "8000"},  {"02020001", 0, nullptr}, {"0302007f", 0, nullptr},
      {"02020100", 5, "0100"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " min " + std::to_string(c.min));
    const Bytes in = der_hex(c.input);
    der::Reader r(in);
    // Rows with minimum 1 go through positive_integer, so the two entry points share one table;
    // the other rows pass their minimum explicitly.
    auto got = c.min == 1 ? der::positive_integer(r) : der::nonnegative_integer(r, c.min);
    ASSERT_EQ(c.result != nullptr, got.is_ok());
    if (c.result) { EXPECT_EQ(der_hex(c.result), der_vec(got.value())); }
  }
}

// The first content byte of a BIT STRING counts the unused bits and is not part of the result: 03
// 03 00 ab cd yields ab cd. A count of 1, a missing count byte and a different tag are all
// refused, while a count of 0 with nothing after it is an empty string.
TEST(ApiDer, BitStrings) {
  const struct {
    const char *input;
    const char *result;
  } cases[] = {{"030100", ""}, {"0300", nullptr}, {"030201ff", nullptr}, {"030300abcd", "abcd"}, {"040100", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes in = der_hex(c.input);
    der::Reader r(in);
    auto got = der::bit_string_with_no_unused_bits(r);
    ASSERT_EQ(c.result != nullptr, got.is_ok());
    if (c.result) { EXPECT_EQ(der_hex(c.result), der_vec(got.value())); }
  }
}

// Carries no data; it serves only as the type argument that names this Buffer instantiation.
struct Pkcs8Tag {};
using SecretBuffer = quzlc::api::buffer::Buffer<Pkcs8Tag>;

TEST(ApiBuffer, TakeFromSliceZeroesTheSource) {
  // Not const, because taking the bytes overwrites the source in place.
  Bytes source = {1, 2, 3, 4, 5};
  const SecretBuffer b = SecretBuffer::take_from_slice(source);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), der_vec(b.as_ref()));
  EXPECT_EQ(Bytes(5, 0), source);
}

// Every block that reaches the system allocator holds zeros only.
std::vector<size_t> g_buffer_sizes;
// Sticky: once a block with a nonzero byte is seen it stays false until a test resets it.
bool g_buffer_all_zero = true;
size_t g_buffer_frees = 0;
// Stands in for the system free. It looks at the size announced last, so only one buffer may be
// outstanding per announcement, and it reads 8 bytes beyond that size, so the block handed over
// must be at least n + 8 bytes long. The block is inspected before it is really freed.
void buffer_checking_free(void *block) {
  const size_t n = g_buffer_sizes.empty() ? 0 : g_buffer_sizes.back();
  const auto *p = static_cast<const uint8_t *>(block);
  for (size_t i = 0; i < n + 8; i++) g_buffer_all_zero = g_buffer_all_zero && p[i] == 0;
  ++g_buffer_frees;
  free(block);
}

TEST(ApiBuffer, ReleasedStorageIsWiped) {
  // Installed before the first buffer exists, so that each release below is seen.
  quzlc::set_system_free_for_testing(buffer_checking_free);
  g_buffer_all_zero = true;
  g_buffer_frees = 0;
  for (size_t n : {1, 31, 4096}) {
    Bytes secret(n, 0xA5);
    // Announced before the inner scope, since the buffer is released at that scope's closing brace
    // and the hook reads the size at that moment.
    g_buffer_sizes.push_back(n);
    { const SecretBuffer b = SecretBuffer::copy_of(secret); }
  }
  {
    SecretBuffer moved = SecretBuffer::copy_of(Bytes(64, 0x5A));
    g_buffer_sizes.push_back(64);
    // The move hands the block over instead of copying it. Both objects are destroyed at the end
    // of this scope, but only the target has something to release.
    SecretBuffer target = std::move(moved);
    EXPECT_EQ(0u, moved.size());
    EXPECT_EQ(64u, target.size());
  }
  // Done before the checks, so that later releases in the process do not reach the hook and its
  // stale size.
  quzlc::set_system_free_for_testing(nullptr);
  // Three releases from the loop and one for the moved pair. A second release by the moved-from
  // buffer would make it five.
  EXPECT_EQ(4u, g_buffer_frees);
  EXPECT_TRUE(g_buffer_all_zero);
}

TEST(ApiBuffer, ByteBuilder) {
  quzlc::api::buffer::LcCBB growable(4);
  ASSERT_EQ(1, CBB_add_u8(growable.as_mut_ptr(), 0x30));
  ASSERT_EQ(1, CBB_add_u8(growable.as_mut_ptr(), 0x00));
  // into_vec() and finish() are called on an rvalue: the builder is given up by them and is not
  // written to again.
  auto v = std::move(growable).into_vec();
  ASSERT_TRUE(v.is_ok());
  EXPECT_EQ((Bytes{0x30, 0x00}), v.value());

  Bytes mine(3, 0);
  auto fixed = quzlc::api::buffer::LcCBB::new_from_slice(mine);
  ASSERT_EQ(1, CBB_add_u8(fixed.as_mut_ptr(), 7));
  auto n = std::move(fixed).finish();
  ASSERT_TRUE(n.is_ok());
  // The count of bytes written, not the capacity of 3.
  EXPECT_EQ(1u, n.value());
  EXPECT_EQ(7, mine[0]);

  // A write past the caller's memory fails, and so does the finish after it.
  Bytes one(1, 0);
  auto full = quzlc::api::buffer::LcCBB::new_from_slice(one);
  EXPECT_EQ(1, CBB_add_u8(full.as_mut_ptr(), 1));
  // The CBB functions report failure as 0. The builder has room for one byte, which the first
  // write used.
  EXPECT_EQ(0, CBB_add_u8(full.as_mut_ptr(), 2));
  EXPECT_TRUE(std::move(full).finish().is_err());

  // An empty growable builder gives an empty string.
  quzlc::api::buffer::LcCBB empty(0);
  auto e = std::move(empty).into_vec();
  ASSERT_TRUE(e.is_ok());
  EXPECT_TRUE(e.value().empty());
}

TEST(ApiEndian, ByteArrayViews) {
  namespace endian = quzlc::api::endian;
  const std::array<endian::LittleEndian<uint32_t>, 2> le = {endian::LittleEndian<uint32_t>::from(1),
                                                             endian::LittleEndian<uint32_t>::from(2)};
  // Each word is laid out least significant byte first, whatever the host's order, and the words
  // follow each other without padding.
  EXPECT_EQ(der_hex("0100000002000000"), der_vec(endian::as_byte_array(le)));
  const std::array<endian::BigEndian<uint64_t>, 4> be = {
      endian::BigEndian<uint64_t>::from(1), endian::BigEndian<uint64_t>::from(0x0102030405060708),
      endian::BigEndian<uint64_t>::from(0), endian::BigEndian<uint64_t>::from(UINT64_MAX)};
  const auto bytes = endian::as_byte_array(be);
  // The view's length is part of its type: 4 words of 8 bytes.
  static_assert(decltype(bytes)::extent == 32);
  EXPECT_EQ(der_hex("00000000000000010102030405060708"), der_vec(bytes.first(16)));
  // get() undoes the storage order and returns the number that from() was given.
  EXPECT_EQ(0x0102030405060708u, be[1].get());
  const std::array<endian::LittleEndian<uint64_t>, 3> le64 = {};
  // decltype does not evaluate the call, so this checks the type alone: 3 words of 8 bytes.
  static_assert(decltype(endian::as_byte_array(le64))::extent == 24);
}

}  // namespace
