// The enumerations, the error-code tables, the text conversions, the connect
// guard and the raw-configuration checks.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <zul/cocoa/async_serializer.hpp>
#include <zul/cocoa/connect.hpp>
#include <zul/cocoa/enums.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/cocoa/setup.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/zul-session-types.h>

using namespace zul::cocoa;

namespace {

TEST(CocoaTables, EnumerationNumbers) {
  EXPECT_EQ(ZUL_COCOA_CLIENT_STATUS_ERROR, 6);
  EXPECT_EQ(ZUL_COCOA_STREAMING_STATUS_ACTIVE, 6);
  EXPECT_EQ(ZUL_COCOA_DISCONNECTION_REASON_DISCONNECT_BY_USER, 12);
  EXPECT_EQ(ZUL_COCOA_TRANSPORT_SELECTION_QUIC, 2);
  EXPECT_EQ(ZUL_COCOA_TRANSPORT_TYPE_QUIC, 1);
  EXPECT_EQ(ZUL_COCOA_LOG_LEVEL_ERROR, 3);
  EXPECT_EQ(ZUL_COCOA_USB_SERVICE_STATUS_IN_USE, 4);
  EXPECT_EQ(ZUL_COCOA_USB_SHARE_STATUS_UNSHARING, 4);
  EXPECT_EQ(ZUL_COCOA_VIRTUAL_CHANNEL_STATUS_CONNECTED, 1);
  EXPECT_EQ(ZUL_COCOA_WEBAUTHN_TOUCH_REQUEST_FINISH, 2);
  EXPECT_EQ(ZUL_COCOA_MAP_ERROR_TIMED_OUT, 8);
  EXPECT_EQ(ZUL_COCOA_CONNECTION_ERROR_OTHER, 11);
  // The client status: 0-5 unchanged, error (7) and connection error (6) as 6.
  for (std::uint32_t s = 0; s <= 5; ++s) EXPECT_EQ(client_status_from_core(s), static_cast<int>(s));
  EXPECT_EQ(client_status_from_core(7), ZUL_COCOA_CLIENT_STATUS_ERROR);
  EXPECT_EQ(client_status_from_core(6), ZUL_COCOA_CLIENT_STATUS_ERROR);
  for (std::uint32_t r = 0; r <= 12; ++r) EXPECT_EQ(disconnection_reason_from_core(r), static_cast<int>(r));
  for (std::uint32_t f = 0; f <= 6; ++f) EXPECT_EQ(streaming_status_from_core(f), static_cast<int>(f));
  for (std::uint32_t t = 0; t <= 2; ++t) EXPECT_EQ(transport_selection_from_core(t), static_cast<int>(t));
  // The viewer's log levels, both ways, and their filter texts.
  const char *names[] = {"debug", "info", "warn", "error"};
  for (int l = 0; l < 4; ++l) {
    const auto level = log_level_from_cocoa(l);
    ASSERT_TRUE(level) << l;
    EXPECT_EQ(log_level_text(*level), names[l]);
    EXPECT_EQ(log_level_to_cocoa(*level), l);
  }
  EXPECT_FALSE(log_level_from_cocoa(4));
  EXPECT_FALSE(log_level_from_cocoa(-1));
  EXPECT_EQ(log_level_to_cocoa(zul::log::Level::Trace), ZUL_COCOA_LOG_LEVEL_DEBUG);
  EXPECT_EQ(log_level_text(zul::log::Level::Trace), "trace");
}

TEST(CocoaTables, ConnectionErrorCodes) {
  struct Case {
    GQuark domain;
    int code;
    int expected;
  } cases[] = {
      {ZUL_CONNECTION_ERROR, 0, 0},  {ZUL_CONNECTION_ERROR, 1, 1},  {ZUL_CONNECTION_ERROR, 2, 2},
      {ZUL_CONNECTION_ERROR, 3, 3},  {ZUL_CONNECTION_ERROR, 4, 4},  {ZUL_CONNECTION_ERROR, 5, 6},
      {ZUL_CONNECTION_ERROR, 6, 5},  {ZUL_CONNECTION_ERROR, 7, 11}, {ZUL_CONNECTION_ERROR, 8, 11},
      {ZUL_PROTOCOL_ERROR, 2, 9},    {ZUL_PROTOCOL_ERROR, 16, 7},   {ZUL_PROTOCOL_ERROR, 18, 8},
      {ZUL_PROTOCOL_ERROR, 19, 10},  {ZUL_PROTOCOL_ERROR, 9, 11},   {ZUL_PROTOCOL_ERROR, 17, 11},
      {G_IO_ERROR, G_IO_ERROR_FAILED, 11}, {G_IO_ERROR, G_IO_ERROR_CANCELLED, 11},
  };
  for (const Case &c : cases) {
    GError *e = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(connection_error_code(e), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
}

TEST(CocoaTables, GErrorToMapCode) {
  struct Case {
    GQuark domain;
    int code;
    int expected;
  } cases[] = {
      {G_IO_ERROR, G_IO_ERROR_FAILED, 0},    {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, 6},
      {G_IO_ERROR, G_IO_ERROR_EXISTS, 5},    {G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, 2},
      {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, 4}, {G_IO_ERROR, G_IO_ERROR_CLOSED, 7},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, 3}, {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 8},
      {G_IO_ERROR, 3, 1},                    {G_IO_ERROR, 47, 1},
      {G_IO_ERROR, 48, 0},                   {ZUL_CONNECTION_ERROR, 4, 1},
  };
  for (const Case &c : cases) {
    GError *e = g_error_new_literal(c.domain, c.code, "the message");
    ObjcError o = ObjcError::from_glib_error(e);
    EXPECT_EQ(o.code, c.expected) << c.code;
    EXPECT_EQ(o.domain, error_domain());
    EXPECT_EQ(o.localized_description(), "the message");
    g_error_free(e);
  }
}

TEST(CocoaTables, LossyUtf8AndTexts) {
  const char bytes[] = {0x66, 0x6F, static_cast<char>(0xFF), 0};
  EXPECT_EQ(string_from_cstring(bytes), std::string("fo\xEF\xBF\xBD"));
  EXPECT_EQ(string_from_cstring(nullptr), std::nullopt);
  EXPECT_EQ(split_enabled_codecs(" h264 , ,hevc "), (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_EQ(metrics_reporters(" JsonLogFile ,emf,csv"), (std::vector<std::string>{"jsonlogfile", "emf"}));
  QualityRanges q{{1, 2}, {3, 4}};
  EXPECT_EQ(q.debug_text(), "QualityRanges { smooth: (1, 2), sharp: (3, 4) }");
}

TEST(CocoaTables, ConnectGuard) {
  AsyncSerializer a;
  AsyncSerializer copy = a;
  auto g = a.acquire();
  ASSERT_TRUE(g.is_ok());
  auto busy = copy.acquire();
  ASSERT_TRUE(busy.is_err());
  EXPECT_EQ(busy.error(), "Busy");
  g.value().release();
  EXPECT_TRUE(copy.acquire().is_ok()) << "the guard of the temporary was released with it";
  EXPECT_FALSE(a.is_held());
}

TEST(CocoaTables, RawConfigurationChecks) {
  RawConnectionConfig raw;
  raw.host = "example.test";
  struct Case {
    const char *session, *token, *host;
    const char *error;
  } cases[] = {
      {nullptr, "t", "h", "invalid session id"},
      {"s", nullptr, "h", "invalid session token"},
      {"s", "t", nullptr, "invalid remote address"},
  };
  for (const Case &c : cases) {
    raw.host = c.host;
    auto r = ConnectData::from_raw_config(raw, c.session, c.token, nullptr, nullptr);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), c.error);
  }
  raw.host = "example.test";
  RawCustomChannel unnamed;
  unnamed.message_handler = [](wuk::Bytes) {};
  const RawCustomChannel *list[] = {&unnamed};
  raw.custom_channels = list;
  raw.custom_channel_count = 1;
  auto r = ConnectData::from_raw_config(raw, "s", "t", nullptr, nullptr);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "invalid custom channel name");
  unnamed.name = "a::";
  r = ConnectData::from_raw_config(raw, "s", "t", nullptr, nullptr);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Invalid format");
  unnamed.name = "";
  r = ConnectData::from_raw_config(raw, "s", "t", nullptr, nullptr);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Empty string");
  unnamed.namespace_ = "";
  unnamed.name = "ns::chan";
  raw.lossless_colorspace = 0x102;
  RawProxy proxy{3, "proxy.test", 8080, "user", nullptr};
  raw.proxy = &proxy;
  MetadataDictionary metadata = {{std::string("a"), std::string("1")}, {std::string("b"), std::int64_t{2}}};
  r = ConnectData::from_raw_config(raw, "s", "t", "ext", &metadata);
  ASSERT_TRUE(r.is_ok()) << r.error();
  const ConnectData &d = r.value();
  EXPECT_EQ(d.custom_channels.at(0).name.text(), "ns::chan") << "an empty namespace parses the name";
  EXPECT_EQ(d.alpn_versions, "Fwx10,Fwx02Draft,Fwx01Draft,Zul20Basic");
  EXPECT_EQ(d.lossless_colorspace, 2);
  EXPECT_EQ(d.extension_data, "ext");
  EXPECT_EQ(d.metadata, (std::map<std::string, std::string>{{"a", "1"}})) << "the number entry is dropped";
  EXPECT_EQ(d.proxy.type(), zul::session::ProxyType::Http);
  EXPECT_EQ(d.proxy.host(), "proxy.test");
  EXPECT_EQ(d.proxy.username(), "user");
  MetadataDictionary empty;
  EXPECT_EQ(ConnectData::from_raw_config(raw, "s", "t", nullptr, &empty).value().metadata,
            (std::map<std::string, std::string>{}));
  EXPECT_EQ(ConnectData::from_raw_config(raw, "s", "t", nullptr, nullptr).value().metadata, std::nullopt);
}

TEST(CocoaTables, ProxyTexts) {
  auto p = zul_cocoa_proxy_parse_proxy("http://user@proxy.test:3128");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, 3);
  EXPECT_EQ(p->host, "proxy.test");
  EXPECT_EQ(p->port, 3128);
  EXPECT_EQ(p->username, "user");
  EXPECT_EQ(p->password, "") << "no password: an empty text";
  EXPECT_EQ(zul_cocoa_proxy_parse_proxy("ftp://nothing:1"), nullptr);
}

}  // namespace

#include <zul/cocoa/platform/gtk_notifications.hpp>
#include <zul/cocoa/platform/notifications.hpp>

namespace {

// Window activity becomes key and application notifications: the
// application is active while any tracked window is.
TEST(CocoaNotifications, WindowActivityPostsKeyAndApplicationNotifications) {
  namespace pf = zul::cocoa::platform;
  std::vector<std::string> seen;
  std::vector<pf::ObserverToken> tokens;
  for (const char *n : {pf::kWindowDidResize, pf::kWindowDidBecomeKey, pf::kWindowDidResignKey,
                        pf::kApplicationDidBecomeActive, pf::kApplicationDidResignActive})
    tokens.push_back(pf::observe(n, [&seen](const std::string &name) { seen.push_back(name); }));
  int a = 0, b = 0;
  pf::WindowActivity &activity = pf::window_activity();
  activity.active_changed(&a, true);
  activity.active_changed(&b, true);
  activity.active_changed(&a, false);
  activity.size_changed();
  activity.window_gone(&b);
  activity.window_gone(&b);  // nothing more
  EXPECT_EQ(seen, (std::vector<std::string>{pf::kWindowDidBecomeKey, pf::kApplicationDidBecomeActive,
                                            pf::kWindowDidBecomeKey, pf::kWindowDidResignKey, pf::kWindowDidResize,
                                            pf::kWindowDidResignKey, pf::kApplicationDidResignActive}));
  for (auto t : tokens) pf::remove_observer(t);
  EXPECT_FALSE(pf::application_is_active());
}

}  // namespace
