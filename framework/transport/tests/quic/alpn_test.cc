// ALPN names: wire bytes against variant names, and the configuration lists.
#include "wuk/quic/alpn.h"

#include <gtest/gtest.h>

#include <wuk/wuk-errors.h>

#include "quic_error_check.h"

namespace {

using wuk::quic::ApplicationProtocol;
using wuk::quic::parse_alpn_string_list;

// Checks the two separate namings of an application protocol and the parser for configuration
// lists. Wire bytes, such as "fwx/1.0", go through as_bytes and from_bytes; variant names, such as
// "Fwx10", go through variant_name and from_str, and neither parser takes the other's form.
// parse_alpn_string_list works on variant names only, and reports the piece that failed.
TEST(ApplicationProtocol, WireAndVariantNamesAreDistinct) {
  EXPECT_EQ(wuk::quic::as_bytes(ApplicationProtocol::WukProbe), "wuk/probe");
  EXPECT_EQ(wuk::quic::as_bytes(ApplicationProtocol::WukProbe).size(), 9u);
  EXPECT_EQ(wuk::quic::variant_name(ApplicationProtocol::WukProbe), "WukProbe");
  for (auto p : {ApplicationProtocol::Zul20Basic, ApplicationProtocol::Fwx10, ApplicationProtocol::WukProbe}) {
    EXPECT_EQ(wuk::quic::from_str(wuk::quic::variant_name(p)).value(), p);
    EXPECT_EQ(wuk::quic::from_bytes(wuk::quic::as_bytes(p)), p);
    EXPECT_TRUE(wuk::quic::from_str(wuk::quic::as_bytes(p)).is_err()) << "a wire name is no variant name";
    EXPECT_EQ(wuk::quic::from_bytes(wuk::quic::variant_name(p)), std::nullopt);
  }
  EXPECT_EQ(sizeof(ApplicationProtocol), 1u);
  EXPECT_TRUE(wuk::quic::supports_datagrams(ApplicationProtocol::Fwx10));
  EXPECT_FALSE(wuk::quic::supports_datagrams(ApplicationProtocol::Zul20Basic));
}

TEST(ApplicationProtocol, FromBytesIsExact) {
  const std::uint8_t zul[] = {'z', 'u', 'l', '/', '2', '0', '.', '0'};
  EXPECT_EQ(wuk::quic::from_bytes(std::span<const std::uint8_t>(zul)), ApplicationProtocol::Zul20Basic);
  // The near misses are one byte too many, the wrong case, one byte too few, and nothing at all.
  for (const char *bad : {"zul/20.0x", "ZUL/20.0", "zul/20.", ""})
    EXPECT_EQ(wuk::quic::from_bytes(std::string_view(bad)), std::nullopt) << bad;
  // The explicit length of 9 keeps the trailing NUL in the view. Without it the view would end
  // after the 8 bytes of "zul/20.0" and match.
  EXPECT_EQ(wuk::quic::from_bytes(std::string_view("zul/20.0\0", 9)), std::nullopt);
}

TEST(ApplicationProtocol, FromStrNeitherTrimsNorFolds) {
  for (const char *bad : {"", " Fwx10", "fwx10", "FWX10", "Fwx10 "}) {
    auto r = wuk::quic::from_str(bad);
    ASSERT_TRUE(r.is_err()) << bad;
    // The error carries the input unchanged, spaces included.
    EXPECT_EQ(r.error().text, bad);
  }
}

TEST(ParseAlpnStringList, Table) {
  struct Row {
    const char *text;
    std::vector<ApplicationProtocol> list;
    const char *bad;  // the failing piece, or null
  };
  // Pieces are split at commas, trimmed, and dropped when empty: " Fwx10 ,," gives "Fwx10", "" and
  // "", hence one protocol. Duplicates and order are kept. A semicolon does not separate, so that
  // row fails as one piece.
  const Row rows[] = {
      {"Fwx10, Zul20Basic", {ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}, nullptr},
      {" Fwx10 ,,", {ApplicationProtocol::Fwx10}, nullptr},
      {"", {}, nullptr},
      {" , ,\t,", {}, nullptr},
      {"WukProbe,WukProbe", {ApplicationProtocol::WukProbe, ApplicationProtocol::WukProbe}, nullptr},
      // Unicode white space (no-break and ideographic spaces) is trimmed too.
      {"\u00a0Fwx10\u3000,\u2003Zul20Basic", {ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}, nullptr},
      {"Fwx10;Zul20Basic", {}, "Fwx10;Zul20Basic"},
      {"fwx/1.0", {}, "fwx/1.0"},
      {"Fwx10, zul20basic, Bogus", {}, "zul20basic"},
      {"Fwx10, \xff", {}, "\xff"},
  };
  for (const Row &row : rows) {
    auto r = parse_alpn_string_list(row.text);
    if (row.bad) {
      ASSERT_TRUE(r.is_err()) << row.text;
      // The first bad piece is reported, after trimming: "Fwx10, zul20basic, Bogus" names
      // "zul20basic", and the valid Fwx10 before it yields no partial list.
      EXPECT_EQ(r.error().text, row.bad) << row.text;
    } else {
      ASSERT_TRUE(r.is_ok()) << row.text << ": " << r.error().display();
      EXPECT_EQ(r.value(), row.list) << row.text;
    }
  }
}

TEST(ParseAlpnStringList, ErrorTextAndGError) {
  auto r = parse_alpn_string_list("Fwx10, fwx/1.0");
  ASSERT_TRUE(r.is_err());
  // A wire name in a list is a configuration error with code 1, and the message quotes only the
  // failing piece.
  wuk::quic::test::expect_quic_error(r.error(), "cannot parse ALPN ('fwx/1.0')", WUK_CONFIG_ERROR, 1);
}

TEST(ApplicationProtocol, DefaultOrder) {
  // Vector equality depends on order, so swapping the two defaults fails here.
  EXPECT_EQ(wuk::quic::default_alpns(), (std::vector{ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}));
}

}  // namespace
