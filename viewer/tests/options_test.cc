/*
 * Pins the exact texts, numbers and parsing rules of the viewer's options. Enum texts must match
 * to the letter and survive a round trip, and pairs are read leniently around the numbers but
 * strictly in them.
 */
#include <gtest/gtest.h>

#include "model/options.hpp"

namespace zul::viewer {
namespace {

TEST(ViewerOptions, TextsReadExactly) {
  EXPECT_EQ(from_text<Transport>("quic"), Transport::Quic);
  EXPECT_EQ(from_text<Transport>("QUIC"), std::nullopt);
  EXPECT_EQ(from_text<Transport>(" quic"), std::nullopt);
  EXPECT_EQ(from_text<Proxy>("socks5"), std::nullopt);
  EXPECT_EQ(raw_value(Proxy::Socksv5), "socksv5");
  EXPECT_EQ(from_text<GrabKeyboardMode>("onFullscreen"), GrabKeyboardMode::OnFullscreen);
  EXPECT_EQ(from_text<GrabKeyboardMode>("on-fullscreen"), std::nullopt);
  EXPECT_EQ(from_text<CertificatePolicy>("accept-untrusted"), CertificatePolicy::AcceptUntrusted);
  EXPECT_EQ(from_text<ClipboardSyncMode>("on-connection"), ClipboardSyncMode::OnConnection);
  EXPECT_EQ(from_text<ExtensionsLoadPolicy>("only-signed"), ExtensionsLoadPolicy::OnlySigned);
  for (LogLevel level : kAllLogLevels) EXPECT_EQ(from_text<LogLevel>(raw_value(level)), level);
  for (Transport t : kAllTransports) EXPECT_EQ(from_text<Transport>(raw_value(t)), t);
}

TEST(ViewerOptions, FrameworkNumbers) {
  EXPECT_EQ(sdk_level(LogLevel::Warning), 2u);
  EXPECT_EQ(sdk_level(LogLevel::Debug), 0u);
  EXPECT_EQ(sdk_level(LogLevel::Error), 3u);
  // None has no number at all, so the result is optional rather than zero.
  EXPECT_EQ(sdk_type(Proxy::None), std::nullopt);
  EXPECT_EQ(sdk_type(Proxy::Https), 4u);
  EXPECT_FALSE(has_host_config(Proxy::System));
  EXPECT_TRUE(has_host_config(Proxy::Socksv5));
  EXPECT_EQ(sdk_mode(Transport::Quic), 2u);
  EXPECT_EQ(sdk_mode(ClipboardSyncMode::OnConnection), 1u);
  EXPECT_EQ(sdk_policy(ExtensionsLoadPolicy::All), 1u);
}

struct PairCase {
  const char *text;
  std::optional<Pair> want;
};

TEST(ViewerOptions, PairTexts) {
  // Text outside the parentheses is ignored, and so is horizontal space beside a number, but a
  // line break is refused. Each number must fit 32 bits: 4294967295 passes and one more fails.
  // Nothing orders the two, so (90, 70) is kept as written. One literal is split after its hex
  // escape because the escape would otherwise swallow the digits 70.
  const PairCase cases[] = {
      {"(70, 90)", Pair{70, 90}},
      {"x(\t70 ,  90\t)y", Pair{70, 90}},
      {"( 70,90 )", Pair{70, 90}},
      {"(\xC2\xA0" "70,90)", Pair{70, 90}},
      {"(+70, 90)", Pair{70, 90}},
      {"(-0, 90)", Pair{0, 90}},
      {"(-1, 90)", std::nullopt},
      {"(70 90)", std::nullopt},
      {"(, 90)", std::nullopt},
      {"(70, )", std::nullopt},
      {"(4294967295, 0)", Pair{4294967295u, 0}},
      {"(4294967296, 0)", std::nullopt},
      {"70, (90)", std::nullopt},
      {"(70, 90", std::nullopt},
      {"(7 0, 90)", std::nullopt},
      {"(+, 90)", std::nullopt},
      {"(\n70, 90)", std::nullopt},
      {"(90, 70)", Pair{90, 70}},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(Pair::from_text(c.text), c.want) << c.text;
  EXPECT_EQ(Pair::from_text(std::nullopt), std::nullopt);
  EXPECT_EQ((Pair{20, 90}).description(), "(20, 90)");
  EXPECT_EQ(Pair::from_text(Pair{20, 90}.description()), (Pair{20, 90}));
  // Swapped pairs must differ, which a symmetric mix such as a plain xor of both numbers would
  // fail.
  EXPECT_NE(std::hash<Pair>{}(Pair{1, 2}), std::hash<Pair>{}(Pair{2, 1}));
}

TEST(ViewerOptions, TrimKeepsLineBreaks) {
  // Multi-byte spaces at the ends go as well as tabs, while inner spaces stay.
  EXPECT_EQ(trim_horizontal_space(" \t\xE3\x80\x80" "a b\xE2\x80\x8A\t"), "a b");
  EXPECT_EQ(trim_horizontal_space("\na\n"), "\na\n");
}

}  // namespace
}  // namespace zul::viewer
