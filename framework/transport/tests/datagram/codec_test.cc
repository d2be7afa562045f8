// Field encodings, preamble, datagram header and correction header.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "test_util.h"
#include "datagram/binary.h"
#include "wuk/datagram/datagram.h"
#include "wuk/datagram/header.h"

using namespace wuk::datagram;
using namespace wuk::datagram;
using namespace wuk::datagram::binary;
using dgtest::hex;

// Checks the datagram wire format from the bottom up: integers, copies across a buffer held in two
// pieces, the preamble, then the full header with its optional correction part. Header tests start
// from plain_header, change a few fields, turn the result into bytes with written and compare
// those with a hex vector or read them back. Tables of cases pin the exact error texts and, where
// an input breaks several rules, which one is reported. Malformed bytes come back as an error or
// an empty result, while misuse by the calling code throws wuk::Panic.
static std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, and the remaining bits
// hold the value, high byte first. 64 no longer fits in six bits, so it becomes 0x4000 + 64 = 40
// 40; 16384 needs more than 14 bits and becomes 80 00 40 00. The table takes the values on both
// sides of each change of length.
TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  struct Case {
    std::uint64_t value;
    std::size_t len;
    std::string wire;
  } cases[] = {
      {0, 1, "00"},
      {63, 1, "3f"},
      {64, 2, "4040"},
      {16383, 2, "7fff"},
      {16384, 4, "80004000"},
      {0x3FFFFFFF, 4, "bfffffff"},
      {0x40000000, 8, "c000000040000000"},
      {0x3FFFFFFFFFFFFFFFull, 8, "ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(sizeof_u64_varlen(c.value), c.len);
    std::uint8_t buf[8] = {};
    ASSERT_EQ(write_u64_varlen(c.value, buf), c.len);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + c.len), hex(c.wire));
    auto r = read_u64_varlen(std::span<const std::uint8_t>(buf, c.len));
    // The result is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.value);
    EXPECT_EQ(r->second, c.len);
    // One byte short is incomplete, not a smaller value.
    EXPECT_FALSE(read_u64_varlen(std::span<const std::uint8_t>(buf, c.len - 1)));
  }
}

// Two of the 64 bits go to the length, which makes 1 << 62 the smallest value that cannot be
// written. The writer and the size function both refuse such values, each with its own name in the
// text. FAIL() is reached when nothing was thrown.
TEST(Varint, ValuesAbove62BitsArePanics) {
  std::uint8_t buf[8];
  try {
    write_u64_varlen(1ull << 62, buf);
    FAIL();
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "val > 0x3FFF_FFFF_FFFF_FFFF in write_u64_varlen");
  }
  try {
    (void)sizeof_u64_varlen(~0ull);
    FAIL();
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "val > 0x3FFF_FFFF_FFFF_FFFF in sizeof_u64_varlen");
  }
}

// Fixed-width fields are stored low byte first, unlike the variable-length integers: 0x1234 is
// written as 34 12. A span shorter than the field panics instead of giving a partial value, as the
// 7-byte read and the 1-byte write show.
TEST(FixedWidth, LittleEndianAndBoundsChecked) {
  std::uint8_t buf[8] = {};
  write_u16_le(0x1234, buf);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(read_u16_le(buf), 0x1234);
  write_u64_le(0x0102030405060708ull, buf);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(read_u64_le(buf), 0x0102030405060708ull);
  EXPECT_THROW(read_u64_le(std::span<const std::uint8_t>(buf, 7)), wuk::Panic);
  EXPECT_THROW(write_u16_le(1, std::span<std::uint8_t>(buf, 1)), wuk::Panic);
}

// The two sources act as one run of five bytes, 1 2 3 4 5, read from the given offset. Whatever
// part of the destination lies past the end of that run is set to zero, so offset 4 with three
// bytes wanted gives 5, 0, 0.
TEST(SplitCopies, TableOfOffsets) {
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5};
  struct Case {
    std::size_t dst_len, offset;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {4, 2, {3, 4, 5, 0}},   // tail of A, all of B, one zero
      {5, 0, {1, 2, 3, 4, 5}},
      {2, 3, {4, 5}},
      {3, 4, {5, 0, 0}},
      {2, 9, {0, 0}},
      {0, 0, {}},
  };
  for (const auto &c : cases) {
    // The 0xEE filling makes an untouched byte differ from one that was set to zero.
    std::vector<std::uint8_t> dst(c.dst_len, 0xEE);
    copy_split_slices_to_slice(a, b, dst, c.offset);
    EXPECT_EQ(dst, c.want) << c.dst_len << "@" << c.offset;
  }
}

// The reverse copy keeps to the same numbering: positions 0 to 2 lie in a, 3 and 4 in b. Writing
// three bytes at offset 1 fills a[1], a[2] and b[0]. Bytes that would land past the end are
// dropped without an error.
TEST(SplitCopies, WriteAcrossAndPastTheEnd) {
  std::vector<std::uint8_t> a(3, 0), b(2, 0);
  const std::vector<std::uint8_t> src = {9, 8, 7};
  copy_slice_to_split_slices(src, a, b, 1);
  EXPECT_EQ(a, (std::vector<std::uint8_t>{0, 9, 8}));
  EXPECT_EQ(b, (std::vector<std::uint8_t>{7, 0}));
  copy_slice_to_split_slices(src, a, b, 4);  // only one byte fits in B
  EXPECT_EQ(b, (std::vector<std::uint8_t>{7, 9}));
  std::vector<std::uint8_t> a2(3, 0), b2(2, 0);
  copy_slice_to_split_slices(src, a2, b2, 5);  // past both: nothing written
  EXPECT_EQ(a2, std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(b2, std::vector<std::uint8_t>(2, 0));
}

// A preamble is the protocol id as a variable-length integer followed by one byte for the version.
// That gives 1 + 1 = 2 bytes for id 63, 2 + 1 = 3 for id 64, and 8 + 1 = 9 from 1 << 30 on.
TEST(Preamble, LengthsAndRejections) {
  const std::pair<std::uint64_t, std::size_t> lens[] = {{63, 2},      {64, 3},          {16383, 3},
                                                        {16384, 5},   {(1u << 30) - 1, 5}, {1u << 30, 9}};
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  for (auto [pid, len] : lens) EXPECT_EQ((Preamble{pid, DgramVersion::Control}.wire_len()), len) << pid;

  auto decode = [](std::vector<std::uint8_t> v) {
    return DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(std::move(v))});
  };
  // With the id alone there is no version, so there is no preamble either.
  EXPECT_FALSE(decode({0x05}));
  auto ok = decode({0x05, 0x03});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->protocol_id, 5u);
  EXPECT_EQ(ok->version, DgramVersion::Control);
  EXPECT_EQ(ok->preamble_len, 2u);
  EXPECT_TRUE(ok->remaining().empty());
  EXPECT_FALSE(decode({0x05, 0x04}));
  // 0x40 announces a two-byte integer of which the second byte is absent.
  EXPECT_FALSE(decode({0x40}));
  // 45 00 is 0x4500 with the length bits on top; without them the id is 0x500. The version follows
  // at the third byte, and the two bytes after it are a view into the datagram's own storage, not
  // a copy.
  auto more = decode({0x45, 0x00, 0x02, 0xAA, 0xBB});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->protocol_id, 0x500u);
  EXPECT_EQ(more->remaining().size(), 2u);
  EXPECT_TRUE(more->remaining().shares_storage_with(more->raw.bytes));

  std::vector<std::uint8_t> bytes = {0x05, 0x01, 0x07};
  std::span<const std::uint8_t> cursor(bytes);
  // Reading from a span moves the caller's cursor past the preamble: two of the three bytes are
  // used and one is left for the next reader.
  auto p = Preamble::try_read_from_wire(cursor);
  ASSERT_TRUE(p);
  EXPECT_EQ(cursor.size(), 1u);
}

TEST(RawDatagrams, DebugTexts) {
  DatagramRaw raw{wuk::Bytes::copy_from("\x05\x03", 2)};
  EXPECT_EQ(raw.debug(), "DatagramRaw(b\"\\x05\\x03\")");
  LocalRecoveryRequest l{{1, 2}};
  EXPECT_EQ(l.debug(), "LocalRecoveryRequest { request: [1, 2] }");
  // This moves the bytes out of the request, so its debug text has to be taken first.
  auto d = std::move(l).into_datagram_raw();
  EXPECT_EQ(d.bytes.size(), 2u);
}

namespace {
// The starting point of the header tests. Its id, sizes and protocol id are below 64, so each of
// the five leading integers takes one byte and the fixed part starts at offset 5; tests that patch
// or read bytes by position rely on that. A body of 16 in datagrams of 1000 makes a message of one
// datagram.
DgramHeader plain_header() {
  DgramHeader h;
  h.protocol_id = 5;
  h.version = DgramVersion::PlainData;
  h.id = 1;
  h.message_body_size = 16;
  h.message_payload_size = 0;
  h.dgram_size = 1000;
  h.index = 0;
  h.timestamp = 0x1122334455667788ull;
  return h;
}
std::vector<std::uint8_t> written(const DgramHeader &h) {
  // The buffer is exactly len() bytes, so a len() that is too small shows up as a failed write.
  std::vector<std::uint8_t> out(h.len());
  auto r = h.write(out);
  EXPECT_TRUE(r.is_ok());
  return out;
}
}  // namespace

// Five one-byte integers, then dgram_size, index and timestamp with the low byte first: 5 + 2 + 2
// + 8 = 17. 1000 is 0x03E8 and is therefore written e8 03.
TEST(Header, PlainVector) {
  auto h = plain_header();
  EXPECT_EQ(h.len(), 17u);
  EXPECT_EQ(written(h), hex("05 00 01 10 00 e803 0000 8877665544332211"));
  auto back = DgramHeader::read(written(h));
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back.value().timestamp, h.timestamp);
  EXPECT_EQ(back.value().dgram_size, 1000);
  EXPECT_FALSE(back.value().fec);
  // The display counts datagrams from one, so index 0 is shown as 1/1.
  EXPECT_EQ(h.display(), "[plain 1:1/1]");
}

// The correction header adds 8 bytes behind the timestamp, 17 + 8 = 25. Its first byte carries the
// algorithm shifted left by three, so 08 is algorithm 1, and the closing 01 00 is
// blocks_in_message.
TEST(Header, FecVector) {
  auto h = plain_header();
  h.version = DgramVersion::DataAndFec;
  h.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 1, 0, 0, 1};
  EXPECT_EQ(h.len(), 25u);
  auto w = written(h);
  EXPECT_EQ(w, hex("05 01 01 10 00 e803 0000 8877665544332211 08 01 0000 0000 0100"));
  auto back = DgramHeader::read(w);
  ASSERT_TRUE(back.is_ok());
  ASSERT_TRUE(back.value().fec);
  EXPECT_EQ(*back.value().fec, *h.fec);
  EXPECT_EQ(h.display(), "[data 1:1/1, fec b0]");
  // The display follows the correction type: a data datagram shows its place in the message, a
  // correction datagram shows the algorithm and its block.
  h.fec->type = FecDgramType::ErrorCorrection1;
  h.fec->block = 2;
  EXPECT_EQ(h.display(), "[fec(Xor) 1:ErrorCorrection1, fec b2 0]");
}

// The writer does not copy the fields blindly: the version decides what becomes of the index and
// of the correction header.
TEST(Header, WriteRules) {
  auto h = plain_header();
  h.version = DgramVersion::Recovery;
  h.index = 7;
  auto w = written(h);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(read_u16_le(std::span<const std::uint8_t>(w).subspan(7)), 0);  // index written as 0

  auto f = plain_header();
  f.version = DgramVersion::DataAndFec;  // no FEC header: written as plain
  std::vector<std::uint8_t> plain_out(64);
  auto n = f.write(plain_out);
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(n.value(), 17u);
  EXPECT_EQ(plain_out[1], 0);

  // The opposite mismatch, a correction header on a plain datagram, is a programming error and
  // panics.
  auto bad = plain_header();
  bad.fec = FecHeader{};
  std::vector<std::uint8_t> out(64);
  try {
    (void)bad.write(out);
    FAIL();
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "FEC data found in PlainData header");
  }
  // One byte less than the 17 needed, which is an ordinary error and not a panic.
  std::vector<std::uint8_t> small(16);
  auto r = plain_header().write(small);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().to_string(), "invalid data: Datagram out buffer is shorter than version PlainData header size");
}

// Pins the order of the checks, because a datagram with several faults must keep reporting the
// same one. The version is judged before the id is read, the body size before the payload size,
// and the algorithm before a zero dgram_size.
TEST(Header, ReadErrorsInOrder) {
  auto fec = plain_header();
  fec.version = DgramVersion::DataAndFec;
  fec.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 1, 0, 0, 1};
  auto fec_bytes = written(fec);
  // Offsets in the correction vector: 5 and 6 hold dgram_size, and 17 is the first byte behind the
  // timestamp.
  auto zero_size_bad_algo = fec_bytes;
  zero_size_bad_algo[5] = zero_size_bad_algo[6] = 0;  // dgram_size 0
  zero_size_bad_algo[17] = 0x80;                      // algorithm byte 16 << 3
  auto zero_size = fec_bytes;
  zero_size[5] = zero_size[6] = 0;

  // c000000080000000 is 0x80000000 in eight bytes, the first size that is refused. The case with
  // both sizes that large shows the body being named first.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"no payload size", hex("05 00 01 10"), "Datagram is too short"},
      {"nothing after version", hex("05 00"), "Datagram is too short"},
      {"empty", {}, "Datagram is too short"},
      {"incomplete id", hex("05 00 40"), "Datagram is too short"},
      {"version 4", hex("05 04 01 10 00") + std::vector<std::uint8_t>(12, 0), "Unsupported dgram version 4"},
      {"body too large before payload",
       hex("05 00 01 c000000080000000 c000000080000000") + std::vector<std::uint8_t>(12, 0),
       "Message body size is too large"},
      {"payload too large", hex("05 00 01 10 c000000080000000") + std::vector<std::uint8_t>(12, 0),
       "Message payload size is too large"},
      {"short plain", hex("05 00 01 10 00 e803 0000"), "Datagram is shorter than version PlainData header size"},
      {"ends inside fec header", std::vector<std::uint8_t>(fec_bytes.begin(), fec_bytes.end() - 1),
       "Datagram is shorter than version DataAndFec header size"},
      {"bad algorithm before zero size", zero_size_bad_algo, "Received invalid value 16 for fec algorithm"},
      {"zero size", zero_size, "Invalid datagram header with zero dgram_size"},
  };
  for (const auto &c : cases) {
    auto r = DgramHeader::read(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), "invalid data: " + c.error) << c.name;
  }
}

TEST(Header, NonMinimalIntegersAreRefusedNeverShifted) {
  // Any header whose integers are written longer than their shortest form
  // decodes as its shortest form would, or is refused; it never decodes to
  // other values, nor to a data area that starts inside the header.
  std::mt19937_64 rng(15);
  // Takes one of the bounds and then a value below it, so that short and long encodings both turn
  // up often. Drawing from the full range would give almost nothing but long ones.
  auto pick = [&](std::initializer_list<std::uint64_t> bounds) {
    auto it = bounds.begin() + static_cast<std::ptrdiff_t>(rng() % bounds.size());
    return rng() % *it;
  };
  const DgramVersion versions[] = {DgramVersion::PlainData, DgramVersion::DataAndFec, DgramVersion::Recovery};
  int refused = 0, kept = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    DgramHeader h;
    h.protocol_id = pick({64, 16384, 1u << 30, 1ull << 62});
    h.version = versions[rng() % 3];
    // Ids start at 1, so the three choices give 1 to 63, 1 to 16383 and 1 to (1 << 30) - 1.
    h.id = 1 + pick({63, 16383, (1u << 30) - 1});
    h.message_body_size = static_cast<std::uint32_t>(pick({64, 16384, 0x80000000u}));
    h.message_payload_size = static_cast<std::uint32_t>(pick({64, 16384, 0x80000000u}));
    // The range is 1 to 65535, since the reader refuses a dgram_size of zero.
    h.dgram_size = static_cast<std::uint16_t>(1 + rng() % 65535);
    h.index = static_cast<std::uint16_t>(rng());
    h.timestamp = rng();
    // Without this the writer would turn the header into a plain one, and the version in the
    // values below would no longer match the bytes.
    if (h.version == DgramVersion::DataAndFec) h.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 5, 0, 1, 3};
    const std::vector<std::uint8_t> tail = {0xAA, 0xBB, 0xCC};
    const auto minimal = written(h) + tail;
    const auto expected = DgramHeader::read(minimal);
    ASSERT_TRUE(expected);

    // The same header with each integer written in a length of 1, 2, 4 or
    // 8 bytes that holds it, chosen at random.
    const std::uint64_t values[5] = {h.protocol_id, static_cast<std::uint64_t>(h.version), h.id,
                                     h.message_body_size, h.message_payload_size};
    std::vector<std::uint8_t> wide;
    bool widened = false;
    for (const std::uint64_t v : values) {
      const std::size_t shortest = sizeof_u64_varlen(v);
      // The draw is raised to the shortest length that holds the value, so an integer can be
      // widened but not cut.
      std::size_t len = std::size_t{1} << (rng() % 4);
      if (len < shortest) len = shortest;
      widened |= len != shortest;
      // The length bits for 1, 2, 4 and 8 bytes. They are merged into the first byte after the
      // value is laid out high byte first: 1 in two bytes is 00 01 and becomes 40 01.
      const std::uint8_t tag = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xC0;
      for (std::size_t i = 0; i < len; ++i) wide.push_back(static_cast<std::uint8_t>(v >> (8 * (len - 1 - i))));
      wide[wide.size() - len] |= tag;
    }
    // The length of the five integers in the minimal form. The fixed part and the tail behind them
    // are taken over unchanged, so the integers are the sole difference between the two inputs.
    std::size_t varints = 0;
    for (const std::uint64_t v : values) varints += sizeof_u64_varlen(v);
    wide.insert(wide.end(), minimal.begin() + static_cast<std::ptrdiff_t>(varints), minimal.end());

    const auto got = DgramHeader::read(wide);
    // No integer was lengthened, so the bytes equal the minimal form and must decode to the same
    // header.
    if (!widened) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got.value().display(), expected.value().display());
      EXPECT_EQ(got.value().timestamp, h.timestamp);
      ++kept;
      continue;
    }
    ASSERT_FALSE(got) << iter;
    EXPECT_NE(got.error().to_string().find("is not in its shortest form"), std::string::npos)
        << got.error().to_string();
    ++refused;
  }
  // Guards against a test that passes because one of the two outcomes hardly occurred. The fixed
  // seed keeps the counts the same from run to run.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(kept, 50);

  // The field named is the first one written too long.
  auto r = DgramHeader::read(hex("05 00 4001 10 00 e803 0000 0000000000000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: Datagram header field id is not in its shortest form");
  // Protocol id and version are both too long here, and the protocol id comes first.
  r = DgramHeader::read(hex("4005 4000 01 10 00 e803 0000 0000000000000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid data: Datagram header field protocol id is not in its shortest form");
}

// The last argument is dgram_size, and zero is refused when the header is made as well as when it
// is read.
TEST(Header, NewPlainAndLengths) {
  auto r = DgramHeader::new_plain(5, 1, 10, 0, 0, 0);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().to_string(), "invalid data: Invalid datagram header with zero dgram_size");
  auto t0 = DgramHeader::new_timestamp();
  auto ok = DgramHeader::new_plain(5, 1, 10, 0, 0, 100);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_GE(ok.value().timestamp, t0);
  // 5008 needs two bytes, so the integers take 1 + 1 + 1 + 2 + 1 = 6 and the fixed part 20. Those
  // 20 are dgram_size, index and timestamp (12) plus the correction header (8).
  EXPECT_EQ(DgramHeader::precalc_len(5, DgramVersion::DataAndFec, 1, 5008, 0), 26u);
  EXPECT_EQ(DgramHeader::inner_header_size(DgramVersion::DataAndFec), 20u);
  EXPECT_EQ(DgramHeader::inner_header_size(DgramVersion::Recovery), 12u);
  // A control datagram has no such header, so asking for its length panics.
  EXPECT_THROW((void)DgramHeader::precalc_len(5, DgramVersion::Control, 1, 0, 0), wuk::Panic);
}

// These rules concern how fields fit together, not how they are encoded. Index and block are
// counted from zero, so with three datagrams index 3 is already out of range, and so is block 2 of
// 2. A block covers block_len datagrams from its base: base 1 with length 3 would end at 4, past
// the last one.
TEST(Header, ConsistencyChecksInOrder) {
  auto base = plain_header();
  base.message_body_size = 3000;
  base.dgram_size = 1000;  // N = 3
  auto with_fec = [&](FecHeader f, std::uint16_t index) {
    auto h = base;
    h.version = DgramVersion::DataAndFec;
    h.fec = f;
    h.index = index;
    return h;
  };
  auto zero_id = base;
  zero_id.id = 0;
  auto far = base;
  far.index = 3;
  struct Case {
    DgramHeader h;
    std::string error;  // empty: passes
  } cases[] = {
      {base, ""},
      {zero_id, "Header has id = 0"},
      {far, "Header of [plain 1:4/3] datagram index is too large (3 on a max of 3)"},
      {with_fec({DgramFecAlgorithm::Xor, FecDgramType::Data, 3, 1, 0, 1}, 1),
       "Header fec block ends after last dgram (block:1 len:3 dgrams:3)"},
      {with_fec({DgramFecAlgorithm::Xor, FecDgramType::Data, 1, 0, 0, 1}, 2),
       "Header fec block does not contain the datagram (index:2 block:0 len:1)"},
      {with_fec({DgramFecAlgorithm::Xor, FecDgramType::ErrorCorrection1, 1, 0, 0, 4}, 0),
       "Header fec declares more blocks than dgrams (blocks:4 dgrams:3)"},
      {with_fec({DgramFecAlgorithm::Xor, FecDgramType::ErrorCorrection1, 1, 0, 2, 2}, 0),
       "Header fec block is greater than blocks_in_message (2 vs 2)"},
      {with_fec({DgramFecAlgorithm::Xor, FecDgramType::Data, 3, 0, 0, 1}, 2), ""},
  };
  for (const auto &c : cases) {
    auto r = c.h.consistency_check();
    // The text after << is evaluated on failure alone, so error() is not called on a good result.
    if (c.error.empty()) {
      EXPECT_TRUE(r.is_ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.is_ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Datagrams of one message must agree on version, sizes and correction layout. Cases that change
// two fields at once show which comparison comes first: version before body size, body size before
// dgram_size, blocks_in_message before algorithm.
TEST(Header, CompatibilityInOrder) {
  auto a = plain_header();
  a.version = DgramVersion::DataAndFec;
  a.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 1, 0, 0, 1};
  // Returns a changed copy, so that a stays the common reference for the whole table.
  auto mod = [&](auto f) {
    auto b = a;
    f(b);
    return b;
  };
  struct Case {
    DgramHeader b;
    std::string error;
  } cases[] = {
      {a, ""},
      {mod([](DgramHeader &b) { b.version = DgramVersion::PlainData; b.message_body_size = 1; }),
       "Headers version are incompatible (DataAndFec vs PlainData)"},
      {mod([](DgramHeader &b) { b.message_body_size = 17; b.dgram_size = 1; }),
       "Headers message_body_size are incompatible (16 vs 17)"},
      {mod([](DgramHeader &b) { b.message_payload_size = 2; }), "Headers message_payload_size are incompatible (0 vs 2)"},
      {mod([](DgramHeader &b) { b.dgram_size = 999; }), "Headers dgram_size are incompatible (1000 vs 999)"},
      {mod([](DgramHeader &b) { b.fec.reset(); }), "Headers have inconsistent FEC headers"},
      {mod([](DgramHeader &b) { b.fec->blocks_in_message = 2; b.fec->algorithm = DgramFecAlgorithm::None; }),
       "Fec headers blocks_in_message are incompatible (1 vs 2)"},
      {mod([](DgramHeader &b) { b.fec->algorithm = DgramFecAlgorithm::None; }),
       "Fec headers algorithms are incompatible (Xor vs None)"},
      {mod([](DgramHeader &b) { b.fec->block_len = 2; }), "Fec headers for block 0 have incompatible block_len (1 vs 2)"},
      {mod([](DgramHeader &b) { b.fec->block = 1; b.fec->block_len = 2; b.fec->base = 5; }), ""},
  };
  // The last case passes although block_len and base differ, because it belongs to another block;
  // block_len is compared within the same block.
  for (const auto &c : cases) {
    auto r = a.check_header_compatibility(c.b);
    if (c.error.empty()) {
      EXPECT_TRUE(r.is_ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.is_ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Comparing headers of two different messages is misuse and panics, so callers have to match the
  // ids first.
  auto other = a;
  other.id = 2;
  EXPECT_THROW((void)a.check_header_compatibility(other), wuk::Panic);
}

// The key tells apart the datagrams of a message, data and correction alike. Data uses its index
// and the message id, here (3, 1). Correction uses a value with high bits set and the block at the
// bottom, 0xFEC10002 for block 2, so block 3 does not collide with data index 3.
TEST(Header, UniqueKeys) {
  auto d = plain_header();
  d.version = DgramVersion::DataAndFec;
  d.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 5, 0, 3, 4};
  d.index = 3;
  auto c = d;
  c.fec->type = FecDgramType::ErrorCorrection1;
  c.fec->block = 2;
  c.index = 0;
  EXPECT_EQ(d.dgram_unique_key(), std::make_pair(3u, std::uint64_t{1}));
  EXPECT_EQ(c.dgram_unique_key().first, 0xFEC10002u);
  c.fec->block = 3;
  EXPECT_NE(c.dgram_unique_key(), d.dgram_unique_key());
}

// An algorithm needs both a version that carries correction data and a block length above zero.
// The reverse is allowed: DataAndFec with no algorithm passes.
TEST(Profile, ChecksByVersion) {
  struct Case {
    DgramProfile p;
    std::string error;
  } cases[] = {
      {{DgramFecAlgorithm::None, DgramVersion::PlainData, 0}, ""},
      {{DgramFecAlgorithm::Xor, DgramVersion::PlainData, 5}, "A Xor FEC is specified on a PlainData header"},
      {{DgramFecAlgorithm::None, DgramVersion::DataAndFec, 0}, ""},
      {{DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 0}, "A Xor FEC is specified without fec block len"},
      {{DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 5}, ""},
      {{DgramFecAlgorithm::Xor, DgramVersion::Recovery, 5}, "A Xor FEC is specified on a Recovery header"},
  };
  for (const auto &c : cases) {
    auto r = c.p.check_consistent();
    if (c.error.empty()) EXPECT_TRUE(r.is_ok());
    else {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_THROW((void)(DgramProfile{DgramFecAlgorithm::None, DgramVersion::Control, 0}.check_consistent()), wuk::Panic);
}

// The numbers after the text depend on the kind: for a stream error the first is the stream and
// the second the connection. Some kinds print their text as it is, others quote and escape it, as
// the socket case with its inner quote shows.
TEST(Errors, DisplayTexts) {
  EXPECT_EQ(Error::invalid_data("x").to_string(), "invalid data: x");
  EXPECT_EQ(Error(Error::Kind::ConnectionNotFound, {}, 7).to_string(), "connection 7 not found");
  EXPECT_EQ(Error(Error::Kind::StreamNotFound, {}, 3, 9).to_string(), "stream 3 not found on conn 9");
  EXPECT_EQ(Error(Error::Kind::InvalidSockets, "a\"b").to_string(), "invalid sockets: \"a\\\"b\"");
  EXPECT_EQ(Error(Error::Kind::InvalidRetryToken, {}, 0, 0, true).to_string(), "Invalid RETRY token (expired: true)");
  EXPECT_EQ(Error::serialization("bad").to_string(), "protobuf (de)serialization failed: \"bad\"");
  EXPECT_EQ(Error(Error::Kind::ConnectionClosedByPeer).to_string(), "connection has been closed");
  EXPECT_EQ(Error(Error::Kind::FeatureNotNegotiated, "X").to_string(), "feature X used without negotiation");
}
