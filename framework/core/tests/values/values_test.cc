#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include <zul/core/gtype.h>
#include <zul/core/log-setup.hpp>
#include <zul/zul-types.h>
#include <zul/zul-values.h>

#include "values/channel_name.h"
#include "values/software_info.h"
#include "values/types.h"

namespace {

TEST(ChannelName, ParseTable) {
  const struct {
    const char *text;
    const char *error;  // nullptr: parses
    const char *ns;     // nullptr: no namespace
    const char *name;
  } cases[] = {
      {"zul::audio", nullptr, "zul", "audio"},
      {"audio", nullptr, nullptr, "audio"},
      {"a:b", nullptr, nullptr, "a:b"},
      {"a:::b", nullptr, "a", ":b"},
      {"", "Empty string", nullptr, nullptr},
      {"::", "Invalid format", nullptr, nullptr},
      {"a::", "Invalid format", nullptr, nullptr},
      {"::b", "Invalid format", nullptr, nullptr},
      {"a::b::c", "Invalid format", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    auto parsed = zul::ChannelName::from_str(c.text);
    if (c.error != nullptr) {
      ASSERT_TRUE(parsed.is_err()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
      EXPECT_EQ(zul_channel_name_new_from_string(c.text), nullptr) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.is_ok()) << c.text;
    ZulChannelName *name = zul_channel_name_new_from_string(c.text);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(zul_channel_name_get_name(name), c.name);
    if (c.ns == nullptr)
      EXPECT_EQ(zul_channel_name_get_namespace(name), nullptr) << c.text;
    else
      EXPECT_STREQ(zul_channel_name_get_namespace(name), c.ns);
    EXPECT_STREQ(zul_channel_name_get_representation(name), c.text);
    zul_channel_name_unref(name);
  }
  EXPECT_EQ(zul_channel_name_new_from_string("zul::\xff"), nullptr);
}

// Texts parsed from a peer may hold NUL bytes: refused, never a process stop.
TEST(ChannelName, ParsedNulIsAFormatError) {
  using namespace std::string_view_literals;
  for (const auto text : {"zul::au\0dio"sv, "z\0ul::audio"sv, "audio\0"sv, "\0"sv}) {
    auto parsed = zul::ChannelName::from_str(text);
    ASSERT_TRUE(parsed.is_err());
    EXPECT_EQ(parsed.error(), "Invalid format");
  }
}

TEST(ChannelName, IdentityIsTheRepresentation) {
  ZulChannelName *parsed = zul_channel_name_new_from_string("zul::audio");
  ZulChannelName *made = zul_channel_name_new("zul", "audio");
  EXPECT_TRUE(zul_channel_name_equal(parsed, made));
  EXPECT_EQ(zul_channel_name_hash(parsed), zul_channel_name_hash(made));
  EXPECT_TRUE(zul_channel_name_is_namespace_reserved(parsed));

  ZulChannelName *empty_ns = zul_channel_name_new("", "x");
  ZulChannelName *plain = zul_channel_name_new(nullptr, "x");
  EXPECT_STREQ(zul_channel_name_get_representation(empty_ns), "x");
  EXPECT_STREQ(zul_channel_name_get_namespace(empty_ns), "");
  EXPECT_TRUE(zul_channel_name_equal(empty_ns, plain));
  EXPECT_FALSE(zul_channel_name_is_namespace_reserved(empty_ns));
  EXPECT_FALSE(zul_channel_name_equal(plain, made));

  // As GHashTable keys, the way the extension host uses them.
  GHashTable *table = g_hash_table_new_full(zul_channel_name_hash, zul_channel_name_equal,
                                            (GDestroyNotify)zul_channel_name_unref, nullptr);
  g_hash_table_insert(table, zul_channel_name_ref(made), GINT_TO_POINTER(1));
  EXPECT_EQ(g_hash_table_lookup(table, parsed), GINT_TO_POINTER(1));
  g_hash_table_unref(table);

  for (auto *n : {parsed, made, empty_ns, plain}) zul_channel_name_unref(n);
}

TEST(ChannelName, ReservedNamespaces) {
  const struct {
    const char *ns;
    gboolean reserved;
  } cases[] = {{"zul", TRUE},
               {"ZUL", FALSE},
               {"zulx", FALSE},
               {"", FALSE},
               {nullptr, FALSE},
               // The web-redirection extension's namespace, under the maker's prefix.
               {"com.belvar.zul.web.redir", TRUE},
               {"com.belvar.zul.web.redi", FALSE},
               {"org.zulviewer.zul.web.redir", FALSE},
               {"\xff", FALSE}};
  for (const auto &c : cases) {
    ZulChannelName *n = zul_channel_name_new(c.ns, "name");
    EXPECT_EQ(zul_channel_name_is_namespace_reserved(n), c.reserved) << (c.ns ? c.ns : "(null)");
    zul_channel_name_unref(n);
  }
}

TEST(ChannelName, InvalidUtf8PartsContributeNothing) {
  ZulChannelName *n = zul_channel_name_new("\xff", "name");
  EXPECT_STREQ(zul_channel_name_get_representation(n), "name");
  EXPECT_STREQ(zul_channel_name_get_namespace(n), "\xff");  // copied byte for byte
  zul::ChannelName handle(n);
  EXPECT_EQ(handle.display(), "name");
}

TEST(ChannelName, CppHandleSortsAndHashes) {
  auto a = zul::ChannelName::from_str("zul::audio").value();
  auto b = zul::ChannelName::create("zul", "audio");
  auto c = zul::ChannelName::from_str("zul").value();
  EXPECT_EQ(a, b);
  std::unordered_set<zul::ChannelName, zul::ChannelNameHash> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
  std::set<zul::ChannelName> sorted{a, c};
  EXPECT_EQ(sorted.begin()->representation(), "zul");  // a proper prefix first
  ZulChannelName *raw = a.to_c();
  EXPECT_EQ(raw, a.raw());
  zul_channel_name_unref(raw);
}

TEST(ChannelName, BoxedTypeCopiesByReference) {
  ZulChannelName *n = zul_channel_name_new("zul", "input");
  auto *copy = static_cast<ZulChannelName *>(g_boxed_copy(ZUL_TYPE_CHANNEL_NAME, n));
  EXPECT_EQ(copy, n);
  g_boxed_free(ZUL_TYPE_CHANNEL_NAME, copy);
  EXPECT_STREQ(g_type_name(ZUL_TYPE_CHANNEL_NAME), "ZulChannelName");
  zul_channel_name_unref(n);
}

TEST(ProtocolVersion, AtLeastAndCompare) {
  const struct {
    guint32 major, minor, at_major, at_minor;
    gboolean at_least;
  } at_least[] = {{1, 8, 1, 8, TRUE}, {1, 8, 0, 99, TRUE}, {1, 8, 1, 9, FALSE}, {2, 0, 1, 4000000000u, TRUE},
                  {0xFFFFFFFFu, 0, 1, 0, TRUE}, {1, 0xFFFFFFFFu, 2, 0, FALSE}};
  for (const auto &c : at_least) {
    ZulProtocolVersion *v = zul_protocol_version_new(c.major, c.minor);
    EXPECT_EQ(zul_protocol_version_is_at_least(v, c.at_major, c.at_minor), c.at_least)
        << c.major << "." << c.minor << " vs " << c.at_major << "." << c.at_minor;
    zul_protocol_version_free(v);
  }
  const struct {
    guint32 a_major, a_minor, b_major, b_minor;
    gint result;
  } cmp[] = {{2, 0, 1, 9, 1}, {1, 9, 2, 0, -1}, {1, 8, 1, 8, 0}, {1, 0x80000000u, 1, 1, 1}, {0x80000000u, 0, 1, 0, 1}};
  for (const auto &c : cmp) {
    ZulProtocolVersion *a = zul_protocol_version_new(c.a_major, c.a_minor);
    ZulProtocolVersion *b = zul_protocol_version_new(c.b_major, c.b_minor);
    EXPECT_EQ(zul_protocol_version_cmp(a, b), c.result);
    zul_protocol_version_free(a);
    zul_protocol_version_free(b);
  }
}

TEST(ProtocolVersion, CopyIsIndependent) {
  ZulProtocolVersion *v = zul_protocol_version_new(1, 12);
  ZulProtocolVersion *c = zul_protocol_version_copy(v);
  zul_protocol_version_free(v);
  EXPECT_EQ(zul_protocol_version_get_major(c), 1u);
  EXPECT_EQ(zul_protocol_version_get_minor(c), 12u);
  auto *boxed = static_cast<ZulProtocolVersion *>(g_boxed_copy(ZUL_TYPE_PROTOCOL_VERSION, c));
  EXPECT_NE(boxed, c);
  EXPECT_EQ(zul_protocol_version_cmp(boxed, c), 0);
  g_boxed_free(ZUL_TYPE_PROTOCOL_VERSION, boxed);
  zul_protocol_version_free(c);
}

TEST(SoftwareInfo, RepresentationAndCopies) {
  ZulSoftwareInfo *info = zul_software_info_new("N", 1, 2, 3, "Linux", "x86_64", "host");
  EXPECT_STREQ(zul_software_info_to_string(info), "N (1.2.3), System: Linux x86_64");
  char *name = zul_software_info_get_name(info);
  char *version = zul_software_info_get_version(info);
  char *hostname = zul_software_info_get_hostname(info);
  EXPECT_EQ(zul_software_info_get_os_family(info), ZUL_OS_FAMILY_LINUX);
  EXPECT_EQ(zul_software_info_get_revision(info), 3u);
  zul_software_info_unref(info);  // the copies stay valid
  EXPECT_STREQ(name, "N");
  EXPECT_STREQ(version, "1.2.3");
  EXPECT_STREQ(hostname, "host");
  g_free(name);
  g_free(version);
  g_free(hostname);

  ZulSoftwareInfo *lossy = zul_software_info_new("a\xff", 0, 0, 0, "b", "c", "d");
  char *os = zul_software_info_get_os(lossy);
  EXPECT_STREQ(os, "b");
  EXPECT_STREQ(zul_software_info_to_string(lossy), "a\xEF\xBF\xBD (0.0.0), System: b c");
  g_free(os);
  zul_software_info_unref(lossy);
}

TEST(SoftwareInfo, NulInAnyTextIsRefusedNotFatal) {
  // The texts may come from a peer: a NUL byte is refused with the error
  // text, in every one of them, and the process goes on.
  const std::string_view nul("a\0b", 3);
  const struct {
    std::string_view name, os, arch, hostname;
  } cases[] = {{nul, "o", "a", "h"}, {"n", nul, "a", "h"}, {"n", "o", nul, "h"}, {"n", "o", "a", nul}};
  for (const auto &c : cases) {
    auto made = zul::software_info_new(c.name, 1, 2, 3, c.os, c.arch, c.hostname);
    ASSERT_TRUE(made.is_err());
    EXPECT_EQ(made.error(), "Invalid representation");
  }
  auto made = zul::software_info_new("n", 1, 2, 3, "o", "a", "h");
  ASSERT_TRUE(made.is_ok());
  EXPECT_STREQ(zul_software_info_to_string(made.value()), "n (1.2.3), System: o a");
  zul_software_info_unref(made.value());
}

TEST(SoftwareInfo, OsFamilyTable) {
  const struct {
    const char *os;
    ZulOsFamily family;
  } cases[] = {{"Darwin 23.1", ZUL_OS_FAMILY_MACOS},     {"MacIntel", ZUL_OS_FAMILY_MACOS},
               {"Win32", ZUL_OS_FAMILY_WINDOWS},          {"Microsoft Windows 11", ZUL_OS_FAMILY_WINDOWS},
               {"Windows", ZUL_OS_FAMILY_WINDOWS},        {"Linux (6.1)", ZUL_OS_FAMILY_LINUX},
               {"linux", ZUL_OS_FAMILY_OTHER},            {"Linu", ZUL_OS_FAMILY_OTHER},
               {"", ZUL_OS_FAMILY_OTHER},                 {"darwin", ZUL_OS_FAMILY_OTHER}};
  for (const auto &c : cases) EXPECT_EQ(zul::os_family_from_os(c.os), c.family) << c.os;
  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(zul_os_family_get_type()));
  EXPECT_STREQ(g_enum_get_value(klass, ZUL_OS_FAMILY_MACOS)->value_nick, "macos");
  g_type_class_unref(klass);
}

TEST(SystemInfo, FromUname) {
  const std::string os = zul_system_info_get_os();
  EXPECT_TRUE(os.starts_with("Linux (")) << os;
  EXPECT_TRUE(os.ends_with(")"));
  EXPECT_EQ(zul_system_info_get_os(), zul_system_info_get_os());  // cached
  EXPECT_STRNE(zul_system_info_get_arch(), "");
  EXPECT_GE(zul_system_info_get_n_processors(), 1u);
}

TEST(SharedEnums, NamesNicksAndDebugTexts) {
  const struct {
    GType type;
    const char *type_name;
    int value;
    const char *value_name, *nick;
  } cases[] = {
      {zul_transport_type_get_type(), "ZulTransportType", 1, "ZUL_TRANSPORT_TYPE_QUIC", "quic"},
      {zul_feature_setting_get_type(), "ZulFeatureSetting", 2, "ZUL_FEATURE_SETTING_CLIENT_DECIDES",
       "client-decides"},
      {zul_service_mode_get_type(), "ZulServiceMode", 0, "ZUL_SERVICE_MODE_ADMIN", "admin"},
      {zul_transport_datagrams_support_get_type(), "ZulTransportDatagramsSupport", 2,
       "ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_STREAMS", "prefer-streams"},
      {zul_os_family_get_type(), "ZulOsFamily", 2, "ZUL_OS_FAMILY_WINDOWS", "windows"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(g_type_name(c.type), c.type_name);
    GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(c.type));
    const GEnumValue *v = g_enum_get_value(klass, c.value);
    ASSERT_NE(v, nullptr) << c.type_name;
    EXPECT_STREQ(v->value_name, c.value_name);
    EXPECT_STREQ(v->value_nick, c.nick);
    g_type_class_unref(klass);
  }
  EXPECT_EQ(zul::debug_text(ZUL_FEATURE_SETTING_CLIENT_DECIDES), "ClientDecides");
  EXPECT_EQ(zul::debug_text(ZUL_TRANSPORT_TYPE_WEBSOCKET), "Websocket");
  EXPECT_EQ(zul::debug_text(ZUL_TRANSPORT_TYPE_QUIC), "Quic");
}

TEST(TransportCapabilities, ValuesAndCopies) {
  ZulTransportCapabilities *caps = zul_transport_capabilities_new(1, TRUE, FALSE);
  ZulTransportCapabilities *copy = zul_transport_capabilities_copy(caps);
  zul_transport_capabilities_free(caps);
  EXPECT_EQ(zul_transport_capabilities_get_datagrams_support(copy), ZUL_TRANSPORT_DATAGRAMS_SUPPORT_PREFER_DATAGRAMS);
  EXPECT_TRUE(zul_transport_capabilities_supports_accurate_rtt(copy));
  EXPECT_FALSE(zul_transport_capabilities_has_http_support(copy));
  zul_transport_capabilities_free(copy);
  ZulTransportCapabilities *flags = zul_transport_capabilities_new(2, 7, 9);  // any non-zero is true
  EXPECT_TRUE(zul_transport_capabilities_has_http_support(flags));
  EXPECT_EQ(zul_transport_capabilities_supports_accurate_rtt(flags), TRUE);
  zul_transport_capabilities_free(flags);
}

TEST(TransportCapabilities, OutOfRangeSupportIsLoggedAndBecomesNone) {
  std::vector<std::string> warnings;
  ASSERT_EQ(zul::log::setup_logging_with_callback(
                [&](const zul::log::Record &r) {
                  EXPECT_EQ(r.target, "ZUL:transport-capabilities");
                  EXPECT_EQ(r.module_path, "zulcore::transport_capabilities::ffi");
                  warnings.emplace_back(r.message);
                },
                "info"),
            std::nullopt);
  for (const gint32 value : {3, -1}) {
    ZulTransportCapabilities *caps = zul_transport_capabilities_new(value, FALSE, FALSE);
    EXPECT_EQ(zul_transport_capabilities_get_datagrams_support(caps), ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE);
    zul_transport_capabilities_free(caps);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Unexpected value for datagrams_support, using None: 3",
                                                "Unexpected value for datagrams_support, using None: -1"}));
}

using ValuesDeathTest = testing::Test;

TEST_F(ValuesDeathTest, NullArgumentsStopWithTheirNames) {
  ZulProtocolVersion *v = zul_protocol_version_new(1, 0);
  EXPECT_DEATH(zul_channel_name_get_name(nullptr), "assertion failed: !channel_name\\.is_null\\(\\)");
  EXPECT_DEATH(zul_channel_name_new("zul", nullptr), "assertion failed: !name\\.is_null\\(\\)");
  EXPECT_DEATH(zul_channel_name_new_from_string(nullptr), "assertion failed: !name\\.is_null\\(\\)");
  EXPECT_DEATH(zul_protocol_version_get_major(nullptr), "assertion failed: !protocol_version\\.is_null\\(\\)");
  EXPECT_DEATH(zul_protocol_version_cmp(nullptr, v), "assertion failed: !protocol_version1\\.is_null\\(\\)");
  EXPECT_DEATH(zul_protocol_version_cmp(v, nullptr), "assertion failed: !protocol_version2\\.is_null\\(\\)");
  EXPECT_DEATH(zul_software_info_get_name(nullptr), "assertion failed: !this\\.is_null\\(\\)");
  EXPECT_DEATH(zul_software_info_new("n", 1, 2, 3, nullptr, "a", "h"), "assertion failed: !os\\.is_null\\(\\)");
  EXPECT_DEATH(zul_software_info_new("n", 1, 2, 3, "o", nullptr, "h"), "assertion failed: !arch\\.is_null\\(\\)");
  EXPECT_DEATH(zul_software_info_new("n", 1, 2, 3, "o", "a", nullptr), "assertion failed: !hostname\\.is_null\\(\\)");
  EXPECT_DEATH(zul_transport_capabilities_copy(nullptr),
               "assertion failed: !transport_capabilities\\.is_null\\(\\)");
  EXPECT_DEATH(zul::ChannelName::create(std::string_view("a\0b", 3), "x"), "NUL");
  zul_protocol_version_free(v);
}

TEST_F(ValuesDeathTest, TypeNameTakenTwiceStops) {
  ASSERT_NE(zul_channel_name_get_type(), 0u);
  EXPECT_DEATH(zul_gtype_register_boxed("ZulChannelName", nullptr, nullptr),
               "Type ZulChannelName has already been registered");
}

}  // namespace
