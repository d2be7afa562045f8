// BIO_read_asn1: one DER element (or an indefinite-length element up to the
// end of the stream) from a stream that may deliver its bytes a few at a
// time, with truncated, malformed and oversized input.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

// A read-only stream over a byte string, at most `chunk` bytes per read,
// failing with -1 once `fail_at` bytes have been delivered (when set).
struct Source {
  std::vector<uint8_t> data;
  // Doubles as the count of bytes delivered so far, which tests read back to see how far the
  // reader went.
  size_t pos = 0;
  int chunk = 1 << 30;
  // Negative means never fail, while 0 makes the very first read fail.
  long fail_at = -1;
  int reads = 0;
};

int source_read(BIO *bio, char *buf, int len) {
  Source *s = static_cast<Source *>(BIO_get_data(bio));
  s->reads++;
  // The limit is checked only before copying, so a read that starts below fail_at may run past it
  // unless chunk is 1.
  if (s->fail_at >= 0 && s->pos >= static_cast<size_t>(s->fail_at)) return -1;
  // Once pos reaches the end the minimum is 0, so the stream reports its end as 0, distinct from
  // the -1 of a failed read.
  size_t n = std::min<size_t>({s->data.size() - s->pos, static_cast<size_t>(len),
                               static_cast<size_t>(s->chunk)});
  if (n > 0) memcpy(buf, s->data.data() + s->pos, n);  // data() of an empty source is null
  s->pos += n;
  return static_cast<int>(n);
}

// The BIO only borrows `s`, which must outlive it; callers can still inspect the Source after
// BIO_free.
BIO *NewSource(Source *s) {
  // Built once on first use and shared by all sources, since per-stream state lives in the data
  // pointer.
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(0x0400 | 0x70, "test source");
    BIO_meth_set_read(m, source_read);
    return m;
  }();
  BIO *bio = BIO_new(method);
  BIO_set_data(bio, s);
  BIO_set_init(bio, 1);
  return bio;
}

struct Result {
  int ok;
  std::vector<uint8_t> out;
  uint32_t error;
};

// Runs one BIO_read_asn1 call on a fresh BIO. The error queue is emptied first, so r.error can
// only come from this run, and again afterwards, so nothing leaks into the next case.
Result Read(Source *s, size_t max_len) {
  BIO *bio = NewSource(s);
  ERR_clear_error();
  uint8_t *out = nullptr;
  size_t out_len = 0;
  Result r;
  r.ok = BIO_read_asn1(bio, &out, &out_len, max_len);
  // The returned buffer belongs to the caller, so it is copied before being freed; on failure
  // r.out stays empty.
  if (r.ok) r.out.assign(out, out + out_len);
  ZIDUVUD_free(out);
  r.error = ERR_peek_last_error();
  ERR_clear_error();
  BIO_free(bio);
  return r;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A definite-length element with `len` content bytes (pattern), in the
// minimal length form.
std::vector<uint8_t> Element(uint8_t tag, size_t len) {
  std::vector<uint8_t> v{tag};
  if (len < 128) {
    v.push_back(static_cast<uint8_t>(len));
  } else {
    std::vector<uint8_t> l;
    // Inserting at the front puts the most significant byte first without leading zeros: 70000 is
    // 0x011170, giving the header 04 83 01 11 70, and 200 gives 04 81 C8.
    for (size_t x = len; x != 0; x >>= 8) l.insert(l.begin(), static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(0x80 | l.size()));
    v.insert(v.end(), l.begin(), l.end());
  }
  // The pattern repeats only every 256 bytes, so dropped, duplicated or reordered chunks normally
  // show up in a comparison.
  for (size_t i = 0; i < len; i++) v.push_back(static_cast<uint8_t>(i * 7 + 1));
  return v;
}

uint32_t Asn1(int reason) { return ERR_PACK(ERR_LIB_ASN1, reason); }

TEST(BioReadAsn1, Table) {
  const auto small = Bytes({0x30, 0x03, 0x02, 0x01, 0x05});
  // Twelve bytes with no end-of-contents marker: the element is simply whatever the stream holds.
  // It needs max_len 13, because a limit reached before the end is seen counts as failure.
  const auto indefinite = Concat(Bytes({0x30, 0x80}), std::vector<uint8_t>(10, 0xAA));
  const auto long1 = Element(0x04, 200);
  const auto long3 = Element(0x04, 70000);
  struct Case {
    const char *what;
    std::vector<uint8_t> input;
    size_t max_len;
    size_t want_len;  // 0: failure
    uint32_t want_error;
  } cases[] = {
      {"short form", small, 100, 5, 0},
      {"short form, trailing bytes untouched", Concat(small, Bytes({1, 2, 3})), 100, 5, 0},
      {"max_len exactly the element", small, 5, 5, 0},
      {"max_len one short", small, 4, 0, Asn1(ASN1_R_TOO_LONG)},
      {"empty stream", {}, 100, 0, Asn1(ASN1_R_HEADER_TOO_LONG)},
      {"one byte only", Bytes({0x30}), 100, 0, Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"contents cut short", Bytes({0x30, 0x05, 0x01}), 100, 0, Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"high tag number form", Bytes({0x1F, 0x01, 0x00}), 100, 0, Asn1(ASN1_R_DECODE_ERROR)},
      {"long form below 128", Bytes({0x30, 0x81, 0x05, 1, 2, 3, 4, 5}), 100, 0,
       Asn1(ASN1_R_DECODE_ERROR)},
      {"long form leading zero", Concat(Bytes({0x04, 0x82, 0x00, 0xC8}), long1), 1000, 0,
       Asn1(ASN1_R_DECODE_ERROR)},
      {"five length octets", Bytes({0x04, 0x85, 1, 0, 0, 0, 0}), 100, 0,
       Asn1(ASN1_R_DECODE_ERROR)},
      {"0x80 on a primitive element", Bytes({0x04, 0x80, 0, 0}), 100, 0,
       Asn1(ASN1_R_DECODE_ERROR)},
      {"length octets cut short", Bytes({0x04, 0x82, 0x01}), 100, 0,
       Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"one length octet", long1, 1000, long1.size(), 0},
      {"three length octets, grows past the first chunk", long3, 100000, long3.size(), 0},
      {"declared length above 2^31 - 1", Bytes({0x04, 0x84, 0x80, 0, 0, 0}), SIZE_MAX, 0,
       Asn1(ASN1_R_TOO_LONG)},
      {"declared huge, stream short", Bytes({0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2}),
       SIZE_MAX, 0, Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"indefinite, max_len 13", indefinite, 13, 12, 0},
      {"indefinite, max_len 12", indefinite, 12, 0, Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"indefinite, max_len 1", indefinite, 1, 0, Asn1(ASN1_R_NOT_ENOUGH_DATA)},
      {"indefinite, nothing after the header", Bytes({0x30, 0x80}), 3, 2, 0},
  };
  for (const auto &c : cases) {
    // Every case must give the same result whether the bytes arrive at once, singly or in threes,
    // so short reads inside header or contents must be resumed.
    for (int chunk : {1 << 30, 1, 3}) {
      Source s;
      s.data = c.input;
      s.chunk = chunk;
      Result r = Read(&s, c.max_len);
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
      if (c.want_len == 0) {
        EXPECT_EQ(0, r.ok);
        EXPECT_EQ(c.want_error, r.error);
      } else {
        ASSERT_EQ(1, r.ok);
        // Must stop the case on a mismatch, as the comparison below walks the input by the length
        // of r.out.
        ASSERT_EQ(c.want_len, r.out.size());
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), c.input.begin()));
        // A definite element is read no further than its end.
        if (c.input[1] != 0x80) {
          // With trailing bytes, for instance, pos must stop at 5 of 8. Indefinite input is exempt
          // because it is read to the end of the stream.
          EXPECT_EQ(c.want_len, s.pos);
        }
      }
    }
  }
}

TEST(BioReadAsn1, IndefiniteGrowsStepwiseToTheEnd) {
  // 20,000 bytes after the header: several 4,096-byte steps.
  Source s;
  // The inner element has a four-byte header, so the whole stream is 2 + 4 + 19990 = 19996 bytes.
  s.data = Concat(Bytes({0x30, 0x80}), Element(0x04, 19990));
  s.chunk = 1000;
  Result r = Read(&s, 1 << 20);
  ASSERT_EQ(1, r.ok);
  EXPECT_EQ(s.data, r.out);
  // Reaching max_len exactly before the end of the stream fails.
  Source t;
  t.data = s.data;
  EXPECT_EQ(0, Read(&t, s.data.size()).ok);
  Source u;
  u.data = s.data;
  // One spare byte of limit is enough for the reader to find the end of the stream.
  EXPECT_EQ(1, Read(&u, s.data.size() + 1).ok);
}

// A failed read must not pass for the end of the stream: failing at 0 gives NOT_ENOUGH_DATA, where
// an empty stream gives HEADER_TOO_LONG, and an indefinite element must not succeed with partial
// contents.
TEST(BioReadAsn1, ReadErrors) {
  struct Case {
    std::vector<uint8_t> input;
    long fail_at;
  } cases[] = {
      {Bytes({0x30, 0x03, 2, 1, 5}), 0},                    // first read fails
      {Bytes({0x30, 0x03, 2, 1, 5}), 3},                    // in the contents
      {Concat(Bytes({0x30, 0x80}), Bytes({1, 2, 3})), 4},  // indefinite
      {Element(0x04, 300), 2},                              // in the length octets
  };
  for (const auto &c : cases) {
    Source s;
    s.data = c.input;
    // Single-byte reads make the failure land exactly on fail_at; a larger read starting at 2
    // could deliver the rest of a five-byte input and miss a fail_at of 3.
    s.chunk = 1;
    s.fail_at = c.fail_at;
    // The limit exceeds the longest input, 304 bytes, so it cannot be what causes the failure.
    Result r = Read(&s, 1000);
    EXPECT_EQ(0, r.ok) << c.fail_at;
    EXPECT_EQ(Asn1(ASN1_R_NOT_ENOUGH_DATA), r.error) << c.fail_at;
  }
}

// Reads two adjacent elements through one BIO, so the second call works only if the first consumed
// exactly its 5004 bytes.
TEST(BioReadAsn1, FromAFileOnDisk) {
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  const auto first = Element(0x30, 5000);
  const auto second = Bytes({0x02, 0x01, 0x07});
  fwrite(first.data(), 1, first.size(), f);
  fwrite(second.data(), 1, second.size(), f);
  // Returns to the start, and C also requires a reposition or flush between writing and reading
  // the same stream.
  rewind(f);
  // BIO_CLOSE hands `f` to the BIO, so BIO_free closes it and no fclose is needed.
  BIO *bio = BIO_new_fp(f, BIO_CLOSE);
  uint8_t *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(1, BIO_read_asn1(bio, &out, &out_len, 1 << 16));
  EXPECT_EQ(first, std::vector<uint8_t>(out, out + out_len));
  ZIDUVUD_free(out);
  ASSERT_EQ(1, BIO_read_asn1(bio, &out, &out_len, 1 << 16));
  EXPECT_EQ(second, std::vector<uint8_t>(out, out + out_len));
  ZIDUVUD_free(out);
  ERR_clear_error();
  // Both elements are consumed, so this call meets a clean end of file and must report it like an
  // empty stream.
  EXPECT_EQ(0, BIO_read_asn1(bio, &out, &out_len, 1 << 16));
  EXPECT_EQ(Asn1(ASN1_R_HEADER_TOO_LONG), ERR_peek_last_error());
  ERR_clear_error();
  BIO_free(bio);
}

}  // namespace
