// How the host names an extension's virtual channels and which setup
// requests it refuses.
#include <gtest/gtest.h>

#include "extensions/extension_requests.hpp"
#include "zul/zul-maker.h"

namespace ext = zul::features::extensions;

// Two tables and a set of direct calls pin down how the host names an extension's virtual channels
// and what it answers to a setup request. The party and the manifest namespace decide the full
// channel name, and the name reported back must undo that mapping. The setup table then fixes
// which status each bad request gets. No process or channel is started.
TEST(ExtensionChannelNaming, NamesByParty) {
  struct Case {
    const char *what;
    bool first_party;
    std::optional<std::string> ns;
    const char *expected_namespace, *expected_name;
  } cases[] = {
      {"first party, own namespace", true, "ns.example", "zul", "ns.example:chat"},
      {"third party", false, "ns.example", "ns.example", "chat"},
      {"first party, web redirection", true, ZUL_MAKER_ID ".zul.web.redir", ZUL_MAKER_ID ".zul.web.redir", "chat"},
  };
  for (const auto &c : cases) {
    ext::ChannelNaming naming(c.first_party, c.ns);
    // A first-party extension's channels move into "zul" with its own namespace as a prefix, so
    // "chat" becomes "ns.example:chat". The web redirection namespace is the exception and stays
    // as it is.
    ZulChannelName *name = naming.channel_name("chat");
    EXPECT_STREQ(zul_channel_name_get_namespace(name), c.expected_namespace) << c.what;
    EXPECT_STREQ(zul_channel_name_get_name(name), c.expected_name) << c.what;
    // The extension hears back the name it asked for.
    EXPECT_EQ(naming.reported_name(name), "chat") << c.what;
    // The name is released last because reported_name and the string getters above still read from
    // it.
    zul_channel_name_unref(name);
  }
}

// The order shows only where a request breaks several rules: the first row has no name, no
// namespace and 9 open channels, yet expects the parameter error.
TEST(ExtensionChannelNaming, SetupChecksInOrder) {
  using S = Zul__Extensions__Response__Status;
  const S ok = ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS;
  const S bad_ns = ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_VIRTUAL_CHANNEL_NAMESPACE_IN_MANIFEST;
  struct Case {
    const char *what;
    bool first_party;
    std::optional<std::string> ns;
    const char *asked;
    // Channels already open before this request: 3 lets a fourth through, 4 refuses a fifth.
    std::size_t open;
    S expected;
  } cases[] = {
      {"empty name before everything", false, std::nullopt, "", 9, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER},
      {"fifth channel", false, "ns.example", "c", 4, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS},
      {"fourth channel", false, "ns.example", "c", 3, ok},
      {"no namespace", true, std::nullopt, "c", 0, bad_ns},
      {"empty namespace", true, "", "c", 0, bad_ns},
      {"zul namespace, third party", false, "zul", "c", 0, bad_ns},
      {"zul namespace, first party", true, "zul", "c", 0, ok},
      {"web redirection namespace, third party", false, ZUL_MAKER_ID ".zul.web.redir", "c", 0, bad_ns},
      {"web redirection namespace, first party", true, ZUL_MAKER_ID ".zul.web.redir", "c", 0, ok},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ext::ChannelNaming(c.first_party, c.ns).check_setup(c.asked, c.open), c.expected) << c.what;
}

TEST(ExtensionChannelNaming, LogNames) {
  // The logged name need not follow the enum's name: the cursor point request is logged without
  // "Point".
  EXPECT_EQ(ext::request_log_name(ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST), "SetCursorRequest");
  // A value without a log name must give "Unknown" and not fail.
  EXPECT_EQ(ext::request_log_name(static_cast<Zul__Extensions__Request__RequestCase>(12)), "Unknown");
  EXPECT_EQ(ext::response_log_name(ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET), "Unknown");
  EXPECT_EQ(ext::response_log_name(ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE), "UpdateMetricResponse");
}
