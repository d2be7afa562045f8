// The peer-credentials record: fields, absent ids, its text, copies, and the
// stops for NULL arguments.
#include <glib.h>
#include <gtest/gtest.h>

#include "capi/unix_socket_stream.hpp"

namespace {

using wuk::capi::peer_credentials_from;
using wuk::transport::PeerCredentials;

// The description is a string the caller must release with g_free, so it is copied into a
// std::string first.
std::string description(const WukPeerCredentials *c) {
  char *t = wuk_peer_credentials_description(c);
  std::string s(t);
  g_free(t);
  return s;
}

TEST(PeerCredentials, FieldsAndText) {
  struct Case {
    std::optional<std::int32_t> reported_pid;
    std::optional<std::uint32_t> pid;
    const char *text;
  };
  // A reported pid of 0 or -1 counts as no pid, just like an absent one: the getter then returns
  // FALSE and the text drops its "(pid: ...)" part. The uid and gid are the same in all rows.
  const Case cases[] = {
      {4242, 4242u, "uid: 501 (gid: 20) (pid: 4242)"},
      {0, std::nullopt, "uid: 501 (gid: 20)"},
      {-1, std::nullopt, "uid: 501 (gid: 20)"},
      {std::nullopt, std::nullopt, "uid: 501 (gid: 20)"},
  };
  for (const auto &c : cases) {
    WukPeerCredentials *r = peer_credentials_from(PeerCredentials::from_record(c.reported_pid, 501, 20));
    EXPECT_EQ(wuk_peer_credentials_user_id(r), 501u);
    // The starting value 7 differs from every expected id, so it shows whether a getter stored
    // anything.
    guint32 gid = 7, pid = 7;
    EXPECT_TRUE(wuk_peer_credentials_group_id(r, &gid));
    EXPECT_EQ(gid, 20u);
    EXPECT_EQ(wuk_peer_credentials_process_id(r, &pid), c.pid.has_value());
    EXPECT_EQ(pid, c.pid.value_or(7));  // nothing stored without a pid
    EXPECT_EQ(description(r), c.text);
    wuk_peer_credentials_free(r);
  }
}

TEST(PeerCredentials, CopiesAreIndependent) {
  WukPeerCredentials *a = peer_credentials_from(PeerCredentials::from_record(77, 1000, 100));
  WukPeerCredentials *b = wuk_peer_credentials_copy(a);
  // A copy of a copy. Reading c after a and b are freed shows that it shares no storage that
  // either of them released.
  WukPeerCredentials *c = wuk_peer_credentials_copy(b);
  wuk_peer_credentials_free(a);
  wuk_peer_credentials_free(b);
  EXPECT_EQ(description(c), "uid: 1000 (gid: 100) (pid: 77)");
  wuk_peer_credentials_free(c);
}

TEST(PeerCredentialsDeathTest, NullArgumentsStop) {
  // Each death statement runs in a child process, so r stays valid here and is freed at the end.
  // The expected texts are regular expressions, hence the escaped parentheses.
  WukPeerCredentials *r = peer_credentials_from(PeerCredentials::from_record(1, 2, 3));
  guint32 v = 0;
  EXPECT_DEATH(wuk_peer_credentials_user_id(nullptr), "assertion failed: !credentials.is_null\\(\\)");
  EXPECT_DEATH(wuk_peer_credentials_group_id(r, nullptr), "assertion failed: !group_id.is_null\\(\\)");
  EXPECT_DEATH(wuk_peer_credentials_process_id(r, nullptr), "assertion failed: !process_id.is_null\\(\\)");
  EXPECT_DEATH(wuk_peer_credentials_process_id(nullptr, &v), "assertion failed: !credentials.is_null\\(\\)");
  wuk_peer_credentials_free(r);
}

}  // namespace
