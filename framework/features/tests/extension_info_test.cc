// The host's records and the rate limiter that guards an extension's pipe.
#include <gtest/gtest.h>

#include <cstdint>

#include "extensions/rate_limiter.hpp"
#include "zul/zul-extension-info.h"

namespace ext = zul::features::extensions;

namespace {

// A limiter on a clock the test moves, in milliseconds.
struct ManualLimiter {
  std::int64_t now_us = 5'000'000;
  ext::RateLimiter limiter;
  explicit ManualLimiter(std::uint32_t max) : limiter("cid=1 extid=2 - requests", max, [this] { return now_us; }) {}
  void advance_ms(std::int64_t ms) { now_us += ms * 1000; }
  // Counts n events at the current instant; the answer of the last one.
  bool calls(int n) {
    bool over = false;
    for (int i = 0; i < n; ++i) over = limiter.is_over();
    return over;
  }
};

}  // namespace

TEST(RateLimiter, CountsTheLastSecond) {
  ManualLimiter one(1);
  EXPECT_TRUE(one.calls(1));

  ManualLimiter l(1200);
  for (int i = 0; i < 1199; ++i) {
    ASSERT_FALSE(l.limiter.is_over()) << i;
    if (i % 100 == 0) l.advance_ms(1);  // all within 100 ms
  }
  EXPECT_TRUE(l.calls(1));
  EXPECT_TRUE(l.calls(1));  // events keep counting while over
}

TEST(RateLimiter, HistoryBetween900MsAndOneSecond) {
  // 50 calls, 500 ms later one more counts 51; 600 ms after that only the
  // slots of the last second remain: the 51st and this call, 2. Read as the
  // answers of limiters whose maximum sits on either side of each count.
  const auto run = [](std::uint32_t max, bool &at_51, bool &at_2) {
    ManualLimiter l(max);
    l.calls(50);
    l.advance_ms(500);
    at_51 = l.calls(1);
    l.advance_ms(600);
    at_2 = l.calls(1);
  };
  bool at_51 = false, at_2 = false;
  run(51, at_51, at_2);
  EXPECT_TRUE(at_51);
  run(52, at_51, at_2);
  EXPECT_FALSE(at_51);
  run(2, at_51, at_2);
  EXPECT_TRUE(at_2);
  run(3, at_51, at_2);
  EXPECT_FALSE(at_2);

  // A pause of a second or more forgets everything: the last call counts 1.
  ManualLimiter p(2);
  for (int i = 0; i < 15; ++i) {
    p.calls(1);
    p.advance_ms(100);
  }
  p.advance_ms(1000);
  EXPECT_FALSE(p.calls(1));
  EXPECT_TRUE(p.calls(1));
}

TEST(ExtensionRecords, VirtualChannelAndExtensionInfo) {
  ZulVirtualChannelInfo *vcs[3] = {zul_virtual_channel_info_new("a"), zul_virtual_channel_info_new("b"),
                                   zul_virtual_channel_info_new("c")};
  EXPECT_EQ(zul_virtual_channel_info_get_status(vcs[0]), ZUL_VIRTUAL_CHANNEL_STATUS_WAITING);
  EXPECT_EQ(zul_virtual_channel_info_get_read_bytes(vcs[0]), 0u);
  EXPECT_EQ(zul_virtual_channel_info_get_written_bytes(vcs[0]), 0u);
  zul_virtual_channel_info_update(vcs[2], ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED, 10, 20);
  EXPECT_EQ(zul_virtual_channel_info_get_status(vcs[2]), ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED);
  EXPECT_EQ(zul_virtual_channel_info_get_read_bytes(vcs[2]), 10u);
  EXPECT_EQ(zul_virtual_channel_info_get_written_bytes(vcs[2]), 20u);

  ZulExtensionInfo *bare = zul_extension_info_new("n", "d", "/p", nullptr, TRUE, FALSE, nullptr, nullptr, 0);
  EXPECT_EQ(zul_extension_info_get_virtual_channel_namespace(bare), nullptr);
  EXPECT_EQ(zul_extension_info_get_pid(bare), nullptr);
  EXPECT_TRUE(zul_extension_info_get_start_on_server(bare));
  EXPECT_FALSE(zul_extension_info_get_start_on_client(bare));
  EXPECT_EQ(zul_extension_info_get_n_virtual_channel_info(bare), 0u);
  zul_extension_info_unref(bare);

  ZulExtensionInfo *info = zul_extension_info_new("n", "d", "/p", "ns.example", FALSE, TRUE, "42", vcs, 3);
  for (auto *vc : vcs) zul_virtual_channel_info_unref(vc);
  // The infos live as long as the extension info does.
  ASSERT_EQ(zul_extension_info_get_n_virtual_channel_info(info), 3u);
  EXPECT_STREQ(zul_virtual_channel_info_get_name(zul_extension_info_get_virtual_channel_info(info, 2)), "c");
  EXPECT_EQ(zul_virtual_channel_info_get_read_bytes(zul_extension_info_get_virtual_channel_info(info, 2)), 10u);
  EXPECT_STREQ(zul_extension_info_get_pid(info), "42");
  EXPECT_STREQ(zul_extension_info_get_virtual_channel_namespace(info), "ns.example");
  auto *copy = static_cast<ZulExtensionInfo *>(g_boxed_copy(ZUL_TYPE_EXTENSION_INFO, info));
  EXPECT_EQ(copy, info);
  g_boxed_free(ZUL_TYPE_EXTENSION_INFO, copy);
  zul_extension_info_unref(info);

  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_VIRTUAL_CHANNEL_STATUS));
  EXPECT_STREQ(g_enum_get_value(klass, ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED)->value_nick, "connected");
  EXPECT_STREQ(g_enum_get_value(klass, ZUL_VIRTUAL_CHANNEL_STATUS_WAITING)->value_nick, "waiting");
  g_type_class_unref(klass);
}

TEST(ExtensionRecords, RelayInfoKeepsTheVeryToken) {
  GBytes *token = g_bytes_new("0123456789abcdef0123456789abcdef", 32);
  ZulExtensionRelayInfo *info = zul_extension_relay_info_new("/run/relay", 77, token);
  g_bytes_unref(token);
  EXPECT_EQ(zul_extension_relay_info_get_auth_token(info), token);
  EXPECT_STREQ(zul_extension_relay_info_get_path(info), "/run/relay");
  EXPECT_EQ(zul_extension_relay_info_get_server_process_id(info), 77u);
  zul_extension_relay_info_unref(info);
}

TEST(ExtensionRecordsDeathTest, NullArgumentsStop) {
  EXPECT_DEATH(zul_virtual_channel_info_new(nullptr), "assertion failed: !name.is_null\\(\\)");
  EXPECT_DEATH(zul_extensions_rate_limiter_is_over(nullptr), "assertion failed: !this.is_null\\(\\)");
  EXPECT_DEATH(zul_extensions_rate_limiter_new("c", "id", 0), "max_per_second > 0");
  zul_extensions_rate_limiter_free(nullptr);
  ZulExtensionsRateLimiter *limiter = zul_extensions_rate_limiter_new("requests", "cid=1 extid=\xff", 2);
  EXPECT_FALSE(zul_extensions_rate_limiter_is_over(limiter));
  EXPECT_TRUE(zul_extensions_rate_limiter_is_over(limiter));
  zul_extensions_rate_limiter_free(limiter);
}
