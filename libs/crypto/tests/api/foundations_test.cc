// Error kinds and the hex codec.
#include <gtest/gtest.h>

#include "quzlc/api/error.h"
#include "quzlc/api/hex.h"

namespace {

using quzlc::api::error::KeyRejected;
using quzlc::api::error::Unspecified;
namespace hex = quzlc::api::hex;

// Unspecified prints the same bare word both ways. A KeyRejected prints its bare reason through
// display() and description(), and debug() puts that reason in quotes inside the type's name.
TEST(ApiError, Texts) {
  EXPECT_EQ("Unspecified", Unspecified{}.display());
  EXPECT_EQ("Unspecified", Unspecified{}.debug());
  const KeyRejected k = KeyRejected::wrong_algorithm();
  EXPECT_EQ("WrongAlgorithm", k.display());
  EXPECT_EQ("WrongAlgorithm", k.description());
  EXPECT_EQ("KeyRejected(\"WrongAlgorithm\")", k.debug());
  const KeyRejected all[] = {KeyRejected::invalid_encoding(), KeyRejected::wrong_algorithm(),
                             KeyRejected::inconsistent_components(), KeyRejected::too_small(),
                             KeyRejected::too_large(), KeyRejected::unexpected_error(),
                             KeyRejected::unspecified()};
  const char *texts[] = {"InvalidEncoding", "WrongAlgorithm", "InconsistentComponents", "TooSmall",
                         "TooLarge", "UnexpectedError", "Unspecified"};
  // The two arrays pair up by index, so a new kind needs an entry at the same position in both and
  // a higher bound here, or it goes unchecked.
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(texts[i], all[i].reason());
}

TEST(ApiHex, EncodeDecode) {
  const std::vector<uint8_t> b = {0x00, 0xff, 0x10};
  EXPECT_EQ("00ff10", hex::encode(b));
  EXPECT_EQ("", hex::encode({}));
  struct Case {
    const char *text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  // Digits pair up from the left and a missing last digit counts as zero, so "abc" gives ab c0
  // instead of an error. The last row is two non-ASCII bytes, an even length, so it is refused for
  // its characters.
  const Case cases[] = {
      {"00FF10", true, b}, {"00ff10", true, b}, {"abc", true, {0xab, 0xc0}}, {"", true, {}},
      {"0g", false, {}},   {"0 ", false, {}},   {"\xc3\xa9", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hex::decode(c.text);
    ASSERT_EQ(c.ok, r.is_ok());
    if (c.ok) EXPECT_EQ(c.bytes, r.value());
    else EXPECT_EQ("Invalid hex string", r.error());
  }
  // decode_dirty() skips the colon, blank and hyphen, where decode() refuses a blank.
  EXPECT_EQ((std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}), hex::decode_dirty("de:ad be-ef"));
}

}  // namespace
