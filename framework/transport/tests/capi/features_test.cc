// WukFeatures, WukCapabilities, WukClientOrigin.
#include <gtest/gtest.h>

#include "main_loop.h"
#include <wuk/wuk-features.h>

#include <vector>

#include "wuk/capi/features.hpp"

namespace wuk::capi {
namespace {

using wire::EndpointFeature;
using wire::IntermediateFeature;

// Checks the C interface for features, capabilities and client origins by building objects,
// reading them back through the C functions and comparing the results with the C++ conversions.
// Encoded lists come back as a GLib allocation plus a length; take copies them into a vector and
// frees the allocation, so the pointer is dead afterwards. Each test creates its own objects and
// depends on no other test. The death tests match the text of the failed assertion.
std::vector<guint32> take(guint32 *codes, gsize len) {
  std::vector<guint32> v(codes, codes + len);
  g_free(codes);
  return v;
}

TEST(WukFeatures, DecodeSkipsUnknownKeepsOrderAndDuplicates) {
  // The two lists have separate code spaces: 1 is dropped here but kept in the intermediate list.
  // Of {4, 4, 7, 1} only the two 4s survive, and {2, 1, 9} becomes {2, 1}.
  const guint32 endpoint[] = {4, 4, 7, 1};
  const guint32 intermediate[] = {2, 1, 9};
  WukFeatures *f = wuk_features_decode(endpoint, 4, intermediate, 3);
  EXPECT_EQ(features_endpoint(f),
            (std::vector<EndpointFeature>{EndpointFeature::ControlMessagesV2, EndpointFeature::ControlMessagesV2}));
  EXPECT_EQ(features_intermediate(f), (std::vector<IntermediateFeature>{IntermediateFeature::TransportNetworkStats,
                                                                        IntermediateFeature::ForcedBasicAlpn}));
  gsize len = 99;
  guint32 *codes = wuk_features_encode_endpoint_features(f, &len);
  EXPECT_EQ(take(codes, len), (std::vector<guint32>{4, 4}));
  codes = wuk_features_encode_intermediate_features(f, &len);
  EXPECT_EQ(take(codes, len), (std::vector<guint32>{2, 1}));
  EXPECT_TRUE(wuk_features_contains_intermediate_forced_basic_alpn(f));
  g_object_unref(f);
}

TEST(WukFeatures, EmptyLists) {
  WukFeatures *f = wuk_features_decode(nullptr, 0, nullptr, 0);
  // Starts at a value that cannot be the right answer, so the check for 0 proves that the length
  // is written even when the returned pointer is null.
  gsize len = 99;
  EXPECT_EQ(wuk_features_encode_endpoint_features(f, &len), nullptr);
  EXPECT_EQ(len, 0u);
  len = 99;
  EXPECT_EQ(wuk_features_encode_intermediate_features(f, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(wuk_features_contains_intermediate_forced_basic_alpn(f));
  g_object_unref(f);
}

TEST(WukCapabilities, FlagsAndCopies) {
  WukCapabilities *yes = capabilities_from(transport::Capabilities(1));
  WukCapabilities *no = capabilities_from(transport::Capabilities(0));
  WukCapabilities *copy = wuk_capabilities_copy(yes);
  EXPECT_TRUE(wuk_capabilities_is_unreliable_supported(yes));
  EXPECT_TRUE(wuk_capabilities_is_unreliable_supported(copy));
  EXPECT_FALSE(wuk_capabilities_is_unreliable_supported(no));
  EXPECT_EQ(capabilities_into(copy).bits(), 1);
  wuk_capabilities_free(yes);
  wuk_capabilities_free(no);
}

TEST(WukClientOrigin, Descriptions) {
  struct Case {
    const char *address, *description;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7 (x-forwarded-for)"},
      {"2001:db8::1", "2001:db8::1 (x-forwarded-for)"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7 (x-forwarded-for)"},
  };
  for (const auto &c : cases) {
    auto ip = net::IpAddr::parse(c.address);
    // Stops the test before the dereference below if the address does not parse.
    ASSERT_TRUE(ip) << c.address;
    WukClientOrigin *o = client_origin_from(*ip);
    WukClientOrigin *copy = wuk_client_origin_copy(o);
    // The original goes first, so the description has to come from a copy that stands on its own.
    wuk_client_origin_free(o);
    char *text = wuk_client_origin_description(copy);
    EXPECT_STREQ(text, c.description);
    g_free(text);
    wuk_client_origin_free(copy);
  }
}

using WukFeaturesDeathTest = test::ThreadsafeDeathTest;

TEST_F(WukFeaturesDeathTest, NullArgumentsStopTheProcess) {
  gsize len = 0;
  EXPECT_DEATH(wuk_features_encode_endpoint_features(nullptr, &len), "assertion failed: !features.is_null\\(\\)");
  // In threadsafe style the child process runs the test again up to its own death statement, so f
  // exists there too. With f valid, only the null length can trigger the stop.
  WukFeatures *f = wuk_features_decode(nullptr, 0, nullptr, 0);
  EXPECT_DEATH(wuk_features_encode_intermediate_features(f, nullptr), "assertion failed: !len.is_null\\(\\)");
  EXPECT_DEATH(wuk_capabilities_is_unreliable_supported(nullptr), "assertion failed: !capabilities.is_null\\(\\)");
  EXPECT_DEATH(wuk_client_origin_description(nullptr), "assertion failed: !origin.is_null\\(\\)");
  g_object_unref(f);
}

}  // namespace
}  // namespace wuk::capi
