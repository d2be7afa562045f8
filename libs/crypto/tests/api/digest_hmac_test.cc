// Digests and HMAC of the typed API: the NIST and RFC 4231 files read
// through the vector reader; empty input, wrong-length imports, copies that go
// on independently and keys longer than the block.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quzlc/api/digest.h"
#include "quzlc/api/hex.h"
#include "quzlc/api/hmac.h"
#include "vectors.h"

namespace {

namespace digest = quzlc::api::digest;
namespace hmac = quzlc::api::hmac;
namespace hex = quzlc::api::hex;

// Checks digests and HMAC tags against published vectors and against each other, with the one-shot
// calls as reference for the streaming contexts. The file-driven tests loop over a table of file
// and algorithm, take each field out of a case by name, and count the cases so that a file
// yielding none fails. The edge-case tests build their inputs in code and cover copies, key
// handling, damaged tags and concurrent use. Finishing or signing consumes a context, which is why
// those calls are made on moved objects.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// SHAVS short and long messages: Len in bits (whole bytes here), the message
// and its digest; one-shot and a context fed in two pieces.
TEST(ApiDigest, ShavsFiles) {
  const struct {
    const char *file;
    const digest::Algorithm *alg;
  } files[] = {
      {"hashes/SHA1/SHA1ShortMsg.rsp", &digest::kSha1},
      {"hashes/SHA1/SHA1LongMsg.rsp", &digest::kSha1},
      {"hashes/SHA2/SHA224ShortMsg.rsp", &digest::kSha224},
      {"hashes/SHA2/SHA256ShortMsg.rsp", &digest::kSha256},
      {"hashes/SHA2/SHA256LongMsg.rsp", &digest::kSha256},
      {"hashes/SHA2/SHA384ShortMsg.rsp", &digest::kSha384},
      {"hashes/SHA2/SHA512ShortMsg.rsp", &digest::kSha512},
      {"hashes/SHA2/SHA512_256ShortMsg.rsp", &digest::kSha512_256},
      {"hashes/SHA3/SHA3_256ShortMsg.rsp", &digest::kSha3_256},
      {"hashes/SHA3/SHA3_256LongMsg.rsp", &digest::kSha3_256},
      {"hashes/SHA3/SHA3_384ShortMsg.rsp", &digest::kSha3_384},
      {"hashes/SHA3/SHA3_512ShortMsg.rsp", &digest::kSha3_512},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.file);
    size_t n = 0;
    for (auto &c : quzlc_test::read_vector_cases(f.file)) {
      auto &tc = c.test_case;
      const size_t bits = tc.consume_usize("Len").value();
      std::vector<uint8_t> msg = tc.consume_bytes("Msg").value();
      const std::vector<uint8_t> md = tc.consume_bytes("MD").value();
      // The digest calls take whole bytes, so a length with leftover bits could not be fed and
      // would make the division below lose part of the message.
      ASSERT_EQ(0u, bits % 8);
      msg.resize(bits / 8);  // Len = 0 comes with "Msg = 00"
      SCOPED_TRACE(c.line);
      EXPECT_EQ(md, to_vec(digest::digest(*f.alg, msg).bytes()));
      digest::Context ctx(*f.alg);
      // Rounds down, so messages of 0 and 1 bytes also cover an empty first update; a message of 3
      // bytes is split into 1 and 2.
      const size_t half = msg.size() / 2;
      ctx.update(std::span(msg).first(half));
      ctx.update(std::span(msg).subspan(half));
      EXPECT_EQ(md, to_vec(std::move(ctx).finish().bytes()));
      // Fails when a case holds a field this test did not read, so new kinds of data in a file are
      // not silently ignored.
      EXPECT_TRUE(tc.unconsumed().empty());
      n++;
    }
    // Without this a file with no cases would pass, as the loop body would never run.
    EXPECT_GT(n, 0u);
  }
}

TEST(ApiDigest, EdgeCases) {
  // The SHA-256 value of the empty message, which is a valid input and not an error.
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            hex::encode(digest::digest(digest::kSha256, {}).bytes()));
  const auto abc = digest::digest(digest::kSha1, bytes_of("abc"));
  // The printable form is the algorithm's name, a colon and the digest in lower-case hex.
  EXPECT_EQ("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d", abc.debug());
  EXPECT_EQ(48u, digest::digest(digest::kSha384, {}).bytes().size());

  std::vector<uint8_t> d31(31, 7), d32(32, 7);
  // An imported digest must have exactly the algorithm's output length, 32 bytes for SHA-256. Its
  // content cannot be checked: 32 bytes of 07 are accepted as they are.
  EXPECT_TRUE(digest::Digest::import_less_safe(d31, digest::kSha256).is_err());
  auto imported = digest::Digest::import_less_safe(d32, digest::kSha256);
  ASSERT_TRUE(imported.is_ok());
  EXPECT_EQ(d32, to_vec(imported.value().bytes()));

  // A copy goes on independently: the transcript fork.
  digest::Context a(digest::kSha256);
  a.update(bytes_of("ab"));
  // Copied after "ab" was absorbed, so both contexts share that prefix.
  digest::Context b = a;
  b.update(bytes_of("c"));
  // The original is finished only after the copy took in "c"; shared state between the two would
  // show up here as the digest of "abc".
  EXPECT_EQ(hex::encode(digest::digest(digest::kSha256, bytes_of("ab")).bytes()),
            hex::encode(std::move(a).finish().bytes()));
  EXPECT_EQ(hex::encode(digest::digest(digest::kSha256, bytes_of("abc")).bytes()),
            hex::encode(std::move(b).finish().bytes()));
}

TEST(ApiHmac, Rfc4231Files) {
  const struct {
    const char *file;
    const hmac::Algorithm *alg;
  } files[] = {
      {"HMAC/rfc-4231-sha224.txt", &hmac::kHmacSha224},
      {"HMAC/rfc-4231-sha256.txt", &hmac::kHmacSha256},
      {"HMAC/rfc-4231-sha384.txt", &hmac::kHmacSha384},
      {"HMAC/rfc-4231-sha512.txt", &hmac::kHmacSha512},
      {"HMAC/rfc-2202-sha1.txt", &hmac::kHmacSha1},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.file);
    size_t n = 0;
    for (auto &c : quzlc_test::read_vector_cases(f.file)) {
      auto &tc = c.test_case;
      SCOPED_TRACE(c.line);
      const auto key = tc.consume_bytes("Key").value();
      const auto msg = tc.consume_bytes("Msg").value();
      const auto md = tc.consume_bytes("MD").value();
      const hmac::Key k(*f.alg, key);
      const auto tag = hmac::sign(k, msg);
      EXPECT_EQ(md, to_vec(tag.bytes()));
      // Verification gets the tag from the file and not the one just computed, so it is checked
      // independently of sign().
      EXPECT_TRUE(hmac::verify(k, msg, md).is_ok());
      n++;
    }
    // Guards against a file that yields no cases.
    EXPECT_GT(n, 0u);
  }
}

TEST(ApiHmac, EdgeCases) {
  // A key longer than the block signs as its hash does.
  const std::vector<uint8_t> long_key(200, 0x5a);
  // HMAC replaces a key longer than the hash's block by its digest. The block of SHA-256 is 64
  // bytes and this key has 200, so signing with the key and with its 32-byte digest must agree.
  const auto hashed = digest::digest(digest::kSha256, long_key);
  const auto msg = bytes_of("message");
  EXPECT_EQ(to_vec(hmac::sign(hmac::Key(hmac::kHmacSha256, long_key), msg).bytes()),
            to_vec(hmac::sign(hmac::Key(hmac::kHmacSha256, hashed.bytes()), msg).bytes()));

  auto empty = hmac::Key::try_new(hmac::kHmacSha256, {});
  // A key of zero length is accepted. Its printable form names the algorithm only.
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ("Key { algorithm: Algorithm(SHA256) }", empty.value().debug());

  const hmac::Key k(hmac::kHmacSha384, bytes_of("key"));
  const auto tag = to_vec(hmac::sign(k, msg).bytes());
  EXPECT_EQ(48u, tag.size());
  EXPECT_TRUE(hmac::verify(k, msg, tag).is_ok());
  // The first 47 of 48 bytes are correct, yet a truncated tag is refused.
  EXPECT_TRUE(hmac::verify(k, msg, std::span(tag).first(47)).is_err());
  auto flipped = tag;
  // Changes one bit of the last byte, so a comparison that stopped early would miss it.
  flipped[47] ^= 1;
  EXPECT_TRUE(hmac::verify(k, msg, flipped).is_err());

  // Contexts from one key are independent, and one key signs on several
  // threads at once.
  auto c1 = hmac::Context::with_key(k);
  auto c2 = hmac::Context::with_key(k);
  // The updates of the two contexts are interleaved on purpose: c1 receives "mess" and "age"
  // around the other message and must still match the one-shot tag of "message".
  c1.update(bytes_of("mess"));
  c2.update(bytes_of("other"));
  c1.update(bytes_of("age"));
  EXPECT_EQ(tag, to_vec(std::move(c1).sign().bytes()));
  EXPECT_EQ(to_vec(hmac::sign(k, bytes_of("other")).bytes()), to_vec(std::move(c2).sign().bytes()));
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread assigns its own element, and the outer vector must
  // not grow while they run.
  std::vector<std::vector<uint8_t>> tags(4);
  // The index is captured by value because the loop changes it while threads are running. The key,
  // message and tags are captured by reference, so the threads must be joined before these go out
  // of scope.
  for (int i = 0; i < 4; i++) threads.emplace_back([&, i] { tags[i] = to_vec(hmac::sign(k, msg).bytes()); });
  for (auto &t : threads) t.join();
  // Compared after the joins, so no element is read while a thread may still write it.
  for (const auto &t : tags) EXPECT_EQ(tag, t);
}

}  // namespace
