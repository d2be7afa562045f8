/*
 * Checks how connection settings are read from and written to connection files, URLs and a keyed
 * list. The fixture tests write a small file into a temporary directory and read it with
 * from_file, which returns an empty optional on failure, or with load_file, which returns a
 * reason. The text tests go the other way: they fill a ConnectionConfig, turn it into a URL, file
 * content or keyed form, and often read that back to compare fields. URL reading has the same
 * pair, from_url_text without a reason and parse_url_text with one. A password is held beside the
 * config in ConnectionData, not inside it. The last test covers change notices from Credentials.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "model/connection_data.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

class ConnectionFileTest : public ::testing::Test {
 protected:
  // Writes a connection file of format 1.0 with the given [connect] lines
  // and further groups, and reads it back.
  std::optional<ConnectionData> read(const std::string &connect, const std::string &more = "") {
    // The same name is used for each call. Opening the stream truncates the file, so a table loop
    // can call this again and again without leftovers from the row before.
    const std::string path = dir_ / "c.zul";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before from_file opens it. A named stream would still hold the text in its
    // buffer at that point.
    std::ofstream(path) << "[version]\nformat=1.0\n\n[connect]\n" << connect << "\n" << more;
    return ConnectionData::from_file(path);
  }
  // For tests that look at the settings alone; the password is dropped here. A file that does not
  // read back fails the test but still yields a default config, so the caller's checks can run.
  ConnectionConfig config(const std::string &connect, const std::string &more = "") {
    auto data = read(connect, more);
    EXPECT_TRUE(data.has_value());
    return data ? data->config : ConnectionConfig{};
  }
  zul::test::TempDir dir_;
};

TEST_F(ConnectionFileTest, HostOnly) {
  const auto c = config("host=h");
  EXPECT_EQ(c.host, "h");
  // Fields such as port and username are optionals, so this asks whether they are set, not what
  // they hold: a stored 0 or an empty string would count as set and fail the test.
  EXPECT_FALSE(c.port || c.web_port || c.path || c.username || c.session || c.auth_token || c.proxy ||
               c.certificate_policy || c.enable_hardware_decoder || c.enable_qu || c.alias);
  EXPECT_EQ(c.fullscreen_mode, FullscreenMode::None);
  EXPECT_EQ(c.id(), "h");
  EXPECT_EQ(c.url(), "zul://h");
}

struct PortCase {
  const char *lines;
  std::optional<std::uint16_t> port, web_port;
};

TEST_F(ConnectionFileTest, Ports) {
  // quicport takes the port field and moves port to the web port, unless webport is given too. So
  // port=8443 with quicport=4433 gives 4433 and 8443, and adding webport=443 gives 4433 and 443,
  // with 8443 dropped. from_file is lenient: -5 becomes 0, 70000 becomes 65535, and text that is
  // no number leaves the field unset.
  const PortCase cases[] = {
      {"port=8443\nquicport=4433", 4433, 8443},
      {"quicport=4433", 4433, std::nullopt},
      {"port=8443\nwebport=443\nquicport=4433", 4433, 443},
      {"port=-5", 0, std::nullopt},
      {"webport=70000", std::nullopt, 65535},
      {"port=abc", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    // The host line comes first because from_file returns nothing for a file without a host.
    const auto got = config(std::string("host=h\n") + c.lines);
    EXPECT_EQ(got.port, c.port) << c.lines;
    EXPECT_EQ(got.web_port, c.web_port) << c.lines;
  }
}

struct KeyCase {
  const char *lines;
  // A predicate over the whole config, so that one row can check several fields together, such as
  // a proxy's type and its missing host.
  std::function<bool(const ConnectionConfig &)> check;
};

// One trailing slash is cut from the path, so /a// keeps one and / alone leaves the path unset.
// The known transports quic and websocket are put in lower case, while another word such as Auto
// stays as written. An empty user is still a user, which makes the id @h. The token is read under
// two spellings, and authtoken wins over authToken when both are there.
TEST_F(ConnectionFileTest, KeyRules) {
  using C = ConnectionConfig;
  // The proxy rows fix the stored type numbers: direct and none give 0, system 1, socks 2, http 3
  // and https 4. Types 0 and 1 drop the proxy host. A missing or negative proxy port becomes 0 and
  // one above the range 65535. An unknown type, or a host without a type, gives no proxy at all.
  const KeyCase cases[] = {
      {"weburlpath=/", [](const C &c) { return !c.path; }},
      {"weburlpath=/a/", [](const C &c) { return c.path == "/a"; }},
      {"weburlpath=/a//", [](const C &c) { return c.path == "/a/"; }},
      {"transport=QUIC", [](const C &c) { return c.transport == "quic"; }},
      {"transport=WebSocket", [](const C &c) { return c.transport == "websocket"; }},
      {"transport=Auto", [](const C &c) { return c.transport == "Auto"; }},
      {"user=", [](const C &c) { return c.username == "" && c.id() == "@h"; }},
      {"user=u", [](const C &c) { return c.id() == "u@h"; }},
      {"sessionid=s", [](const C &c) { return c.session == "s"; }},
      {"authToken=t", [](const C &c) { return c.auth_token == "t"; }},
      {"authtoken=a\nauthToken=t", [](const C &c) { return c.auth_token == "a"; }},
      {"extensiondata=x", [](const C &c) { return c.extension_data == "x"; }},
      {"certificatevalidationpolicy=STRICT", [](const C &c) { return c.certificate_policy == CertificatePolicy::Strict; }},
      {"certificatevalidationpolicy=ask-user", [](const C &c) { return c.certificate_policy == CertificatePolicy::AskUser; }},
      // Outside input never skips the certificate check.
      {"certificatevalidationpolicy=accept-untrusted", [](const C &c) { return c.certificate_policy == CertificatePolicy::AskUser; }},
      {"certificatevalidationpolicy=lax", [](const C &c) { return !c.certificate_policy; }},
      {"proxytype=Direct\nproxyhost=p", [](const C &c) { return c.proxy && c.proxy->type == 0 && !c.proxy->host; }},
      {"proxytype=none", [](const C &c) { return c.proxy && c.proxy->type == 0; }},
      {"proxytype=system\nproxyhost=p", [](const C &c) { return c.proxy && c.proxy->type == 1 && !c.proxy->host; }},
      {"proxytype=socks\nproxyhost=p", [](const C &c) { return c.proxy && c.proxy->type == 2 && c.proxy->host == "p" && c.proxy->port == 0; }},
      {"proxytype=HTTPS\nproxyhost=p\nproxyport=70000\nproxyuser=u\nproxypassword=w",
       [](const C &c) { return c.proxy && c.proxy->type == 4 && c.proxy->port == 65535 && c.proxy->username == "u" && c.proxy->password == "w"; }},
      {"proxytype=http\nproxyhost=p\nproxyport=-1", [](const C &c) { return c.proxy && c.proxy->type == 3 && c.proxy->port == 0; }},
      {"proxytype=ftp\nproxyhost=p", [](const C &c) { return !c.proxy; }},
      {"proxyhost=p", [](const C &c) { return !c.proxy; }},
      {"fwxalpnversions=1,2", [](const C &c) { return c.fwx_alpn_versions == "1,2"; }},
  };
  // The row's text is added to the message because a failed predicate would report no more than
  // false.
  for (const auto &c : cases) EXPECT_TRUE(c.check(config(std::string("host=h\n") + c.lines))) << c.lines;
}

TEST_F(ConnectionFileTest, OptionGroups) {
  using C = ConnectionConfig;
  // Keys that begin with disable are stored the other way round: disablequ=false gives enable_qu
  // true. useallmonitors=true wins over fullscreen, and the word yes does not count as true. An
  // alias loses the blanks around it, and one made of blanks alone is unset.
  const KeyCase cases[] = {
      {"[options]\nalias=  \t ", [](const C &c) { return !c.alias; }},
      {"[options]\nalias=\t My PC ", [](const C &c) { return c.alias == "My PC"; }},
      {"[options]\nuseallmonitors=true\nfullscreen=true", [](const C &c) { return c.fullscreen_mode == FullscreenMode::AllMonitors; }},
      {"[options]\nuseallmonitors=false\nfullscreen=true", [](const C &c) { return c.fullscreen_mode == FullscreenMode::Fullscreen; }},
      {"[options]\nfullscreen=yes", [](const C &c) { return c.fullscreen_mode == FullscreenMode::None; }},
      {"[debug]\ndisablehardwaredecoder=true", [](const C &c) { return c.enable_hardware_decoder == false; }},
      {"[options]\ndisablequ=false", [](const C &c) { return c.enable_qu == true; }},
      {"[debug]\ndebuglayer=true", [](const C &c) { return c.enable_debug_layer == true; }},
      {"[options]\npromptreconnect=false", [](const C &c) { return c.prompt_reconnect == false; }},
      {"[options]\nenablehidpi=true\nenableyuv444decoding=false\nredirecttimezone=true",
       [](const C &c) { return c.enable_high_pixel_density == true && c.enable_high_color_accuracy == false && c.redirect_timezone == true; }},
      {"[options]\nenabledatagramsaudio=false\nenabledatagramsdisplay=true",
       [](const C &c) { return c.enable_datagrams_audio == false && c.enable_datagrams_display == true; }},
      {"[options]\ncustomchannels=a.b:c", [](const C &c) { return c.custom_channels == "a.b:c"; }},
      {"[options]\nextensionsloadpolicy=Only-Signed", [](const C &c) { return c.extensions_load_policy == ExtensionsLoadPolicy::OnlySigned; }},
      // A file does not get to load unsigned extensions.
      {"[options]\nextensionsloadpolicy=all", [](const C &c) { return !c.extensions_load_policy; }},
      {"[filestorage]\ndownload-path=/tmp/d", [](const C &c) { return c.download_path == "/tmp/d"; }},
      {"[keyboard-shortcuts]\nfullscreen-all=Shift+F11\nfullscreen=F11\nos-lock=F12",
       [](const C &c) { return c.fullscreen_all_shortcut == "Shift+F11" && c.fullscreen_shortcut == "F11" && c.os_lock_shortcut == "F12"; }},
  };
  // The groups go in as the second argument, which places them after the [connect] lines. Passed
  // as the first, they would follow the host line directly, as the KeyRules rows do.
  for (const auto &c : cases) EXPECT_TRUE(c.check(config("host=h", c.lines))) << c.lines;
}

TEST_F(ConnectionFileTest, PasswordAndMissingHost) {
  // Without a host there is no result at all, even though a password was read.
  EXPECT_EQ(read("password=pw"), std::nullopt);
  // A password key with no value gives an empty password, which is kept apart from no password in
  // the next check.
  EXPECT_EQ(read("host=h\npassword=")->password, "");
  EXPECT_EQ(read("host=h")->password, std::nullopt);
  EXPECT_EQ(ConnectionData::from_file(dir_ / "missing.zul"), std::nullopt);
  // The host is valid here, so the format number alone makes the file unreadable.
  std::ofstream(dir_ / "v2.zul") << "[version]\nformat=2.0\n[connect]\nhost=h\n";
  EXPECT_EQ(ConnectionData::from_file(dir_ / "v2.zul"), std::nullopt);
}

// Opening a file: a port key that holds no port number is refused by name
// (it was left out, and the default port connected to); one in range, and a
// file without ports, open.
TEST_F(ConnectionFileTest, LoadRefusesAPortThatIsNoNumber) {
  struct Case {
    const char *lines;
    const char *refused;  // nullptr: opens
  };
  // Stricter than the Ports table above, which uses from_file: there -1 and 70000 are brought into
  // range and abc is skipped, here each is an error. Zero, trailing letters and an empty value are
  // refused as well. A good port does not excuse a bad webport, and the key named is the one at
  // fault.
  const Case cases[] = {
      {"host=h\nport=4433", nullptr},
      {"host=h\nport=0", "the file's port=0 is no port number"},
      {"host=h", nullptr},
      {"host=h\nport=abc", "the file's port=abc is no port number"},
      {"host=h\nport=70000", "the file's port=70000 is no port number"},
      {"host=h\nport=-1", "the file's port=-1 is no port number"},
      {"host=h\nport=4433\nwebport=8443x", "the file's webport=8443x is no port number"},
      {"host=h\nquicport=", "the file's quicport= is no port number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string path = dir_ / "p.zul";
    std::ofstream(path) << "[version]\nformat=1.0\n\n[connect]\n" << c.lines << "\n";
    auto got = ConnectionData::load_file(path);
    if (!c.refused) {
      // The text after << is evaluated only if the expectation fails, so error() is not called on
      // a result that holds no error.
      EXPECT_FALSE(got.is_err()) << got.error();
      continue;
    }
    ASSERT_TRUE(got.is_err());
    // The table holds the beginning of the reason, so words that follow it may change without
    // breaking the test.
    EXPECT_TRUE(got.error().starts_with(c.refused)) << got.error();
  }
}

// A secret in every broken form a connection file can hold it: the reason
// (logged, printed on the terminal, shown on the start screen) says which
// line is wrong, never what it holds. GLib's parser quoted the whole line.
TEST_F(ConnectionFileTest, ABrokenLineIsNamedByItsNumberNeverQuoted) {
  const std::string head = "[version]\nformat=1.0\n\n[connect]\nhost=h\n";
  // A line without = is reported as no key-value pair, and so are an empty key and a group header
  // that is unclosed or has text after it. With an = in the line, a stray bracket makes it a bad
  // key name instead. Form is checked before place: the well-formed password line at the top is
  // told it comes before the first group, while the bare word there is told it is no pair. The
  // UTF-8 byte order mark ahead of that word does not shift the line count.
  struct Case {
    std::string bytes;
    const char *said;  // the reason begins with it
  } cases[] = {
      {head + "password pw-SECRET\n", "line 6 is not a key-value pair, a [group] or a # comment"},
      {head + "  password\tpw-SECRET  \r\n", "line 6 is not a key-value pair"},
      {head + "=pw-SECRET\n", "line 6 is not a key-value pair"},
      {head + "[pw-SECRET\n", "line 6 is not a key-value pair"},
      {head + "[pw-SECRET] x\n", "line 6 is not a key-value pair"},
      {head + "[a[pw-SECRET]\n", "line 6 is no [group] name"},
      {head + "[pw-SECRET=1\n", "line 6 has no valid key name"},
      {head + "pw-SECRET]=1\n", "line 6 has no valid key name"},
      {head + "pass[pw-SECRET=1\n", "line 6 has no valid key name"},
      {"password=pw-SECRET\n" + head, "line 1 comes before the first [group]"},
      {"\xEF\xBB\xBFpw-SECRET\n" + head, "line 1 is not a key-value pair"},
      {head + "password=pw-SECRET\nuser pw-SECRET2\n", "line 7 is not a key-value pair"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.said);
    const std::string path = dir_ / "broken.zul";
    // Binary mode keeps the \r\n of the second row as it is on platforms that translate line ends.
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto got = ConnectionData::load_file(path);
    ASSERT_TRUE(got.is_err());
    EXPECT_TRUE(got.error().starts_with(c.said)) << got.error();
    // SECRET is part of each planted value, SECRET2 included, so one search covers the table.
    EXPECT_EQ(got.error().find("SECRET"), std::string::npos) << got.error();
  }
}

TEST(ConnectionConfigText, Url) {
  ConnectionConfig c;
  c.host = "h";
  c.username = "u";
  c.port = 8443;
  c.web_port = 443;
  c.transport = "quic";
  c.session = "s";
  // The web port goes into the query only if it differs from the port: 443 beside 8443 is written,
  // 8443 beside 8443 is not. With no port set, the web port takes the port's place, as for w
  // below.
  EXPECT_EQ(c.url(), "zul://u@h:8443?transport=quic&webPort=443#s");
  c.web_port = 8443;
  EXPECT_EQ(c.url(), "zul://u@h:8443?transport=quic#s");
  ConnectionConfig w;
  w.host = "h";
  w.web_port = 8443;
  EXPECT_EQ(w.url(), "zul://h:8443");
  // An IPv6 address as a connection file holds it, bare: in brackets, so
  // the URL (a recent entry's, the address field's) reads back the same.
  ConnectionConfig v6;
  v6.host = "::1";
  v6.port = 8443;
  EXPECT_EQ(v6.url(), "zul://[::1]:8443");
  // The host is not compared, because reading a URL gives an IPv6 host in brackets while v6.host
  // is bare.
  auto back = ConnectionData::from_url_text(v6.url());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.port, v6.port);
}

TEST(ConnectionConfigText, UrlReadsBackItsFields) {
  // Each name holds something that could be mistaken for URL syntax if it were written raw. An
  // unescaped x:y would read as user x with password y, and p%20q would come back with a space
  // unless its percent sign were escaped too.
  const char *users[] = {"u", "a@b", "x:y", "p%20q", "sp ace", "\xC3\xA9t\xC3\xA9", "a/b#c?d"};
  for (const char *user : users) {
    ConnectionConfig c;
    c.host = "host.example";
    c.username = user;
    // The # inside the session tests that the fragment is escaped as well, not just the user name.
    c.session = std::string("s#") + user;
    c.transport = "quic";
    c.port = 4433;
    auto back = ConnectionData::from_url_text(c.url());
    ASSERT_TRUE(back) << c.url();
    EXPECT_EQ(back->config.username, c.username) << c.url();
    EXPECT_EQ(back->config.session, c.session) << c.url();
    EXPECT_EQ(back->config.host, c.host);
    EXPECT_EQ(back->config.port, c.port);
    EXPECT_EQ(back->config.transport, c.transport);
  }
}

// What a person reads of a URL: the user's and the session's letters as
// written, and still escaped what would change the URL's parts or would not
// show (a separator, a space, a control, a direction mark, a broken byte).
TEST(ConnectionConfigText, ReadableUrlUnescapesLettersOnly) {
  // Names are given as raw UTF-8 bytes. In a@b c the separator and the space are escaped, giving
  // a%40b%20c. The percent sign in p%20q becomes %25, so the shown text still decodes to the name
  // as typed. The lone \xC3 starts a two-byte letter that never ends, so it is shown as %C3.
  const struct {
    const char *user;
    const char *shown;
  } cases[] = {
      {"j\xC3\xBCrgen", "zul://j\xC3\xBCrgen@h#s"},
      {"\xE5\xBC\xA0\xE4\xBC\x9F", "zul://\xE5\xBC\xA0\xE4\xBC\x9F@h#s"},
      {"a@b c", "zul://a%40b%20c@h#s"},
      {"x\xE2\x80\x8Fy", "zul://x%E2%80%8Fy@h#s"},      // a right-to-left mark stays escaped
      {"\xC2\xA0nb", "zul://%C2%A0nb@h#s"},              // a no-break space too
      {"bad\xC3", "zul://bad%C3@h#s"},                    // a cut sequence
      {"p%20q", "zul://p%2520q@h#s"},
  };
  for (const auto &c : cases) {
    ConnectionConfig config;
    config.host = "h";
    config.username = c.user;
    config.session = "s";
    EXPECT_EQ(config.readable_url(), c.shown) << c.user;
  }
  ConnectionConfig config;
  config.host = "h";
  config.port = 8443;
  config.transport = "quic";
  config.session = "d\xC3\xA9mo";
  // The same config in both forms: the two bytes of the accented letter stay as they are for
  // reading and become %C3%A9 in url().
  EXPECT_EQ(config.readable_url(), "zul://h:8443?transport=quic#d\xC3\xA9mo");
  EXPECT_EQ(config.url(), "zul://h:8443?transport=quic#d%C3%A9mo");
}

TEST(ConnectionConfigText, FileContent) {
  ConnectionConfig c;
  c.host = "h";
  c.port = 8443;
  c.session = "s";
  // Unset fields get no line, and the order of the keys is part of what is checked.
  EXPECT_EQ(c.file_content().value(), "[version]\nformat=1.0\n\n[connect]\nhost=h\nport=8443\nsessionid=s\n");
  // A leading space is written as \s, a backslash as two and a tab as \t. Blanks at the start of a
  // value would otherwise be lost on reading.
  c.username = " a\\b\tc";
  c.path = "/p";
  EXPECT_EQ(c.file_content().value(),
            "[version]\nformat=1.0\n\n[connect]\nhost=h\nport=8443\nweburlpath=/p\nuser=\\sa\\\\b\\tc\nsessionid=s\n");
  // A line break cannot stand in a value, because the rest would be read as a line of its own.
  // file_content returns an error for it and writes nothing.
  for (const char *bad : {"a\nb", "a\rb"}) {
    ConnectionConfig d = c;
    d.session = bad;
    EXPECT_TRUE(d.file_content().is_err());
  }
}

TEST(ConnectionConfigText, FileContentReadsBack) {
  zul::test::TempDir dir;
  ConnectionConfig c;
  c.host = "h";
  c.port = 1;
  // Leading and trailing blanks, a backslash, a tab, brackets and an equals sign: characters the
  // file format gives a meaning to or may trim.
  c.username = "  u\\s\t[x]=y ";
  // A value that starts with a comment sign must still be read as a value.
  c.session = "#;s";
  c.path = "/a b";
  const std::string path = dir / "c.zul";
  // Closed at the end of the statement, as in the fixture, so the read below sees the complete
  // file.
  std::ofstream(path) << c.file_content().value();
  auto back = ConnectionData::from_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.username, c.username);
  EXPECT_EQ(back->config.session, c.session);
  EXPECT_EQ(back->config.path, c.path);
  EXPECT_EQ(back->config.port, c.port);
}

// A session over QUIC with a web port of its own opens again as it was
// saved: the QUIC port, the transport and the sign-in's web port.
TEST(ConnectionConfigText, FileContentKeepsTheTransportAndTheWebPort) {
  struct Case {
    std::optional<std::uint16_t> port, web_port;
    std::optional<std::string> transport;
    const char *lines;
  };
  // The webport line is written if it differs from the port or if there is no port, the same rule
  // as in url(). The QUIC port is saved under port, not quicport, so on reading it stays where it
  // was and is not moved to the web port.
  const Case cases[] = {
      {4433, 8443, "quic", "port=4433\ntransport=quic\nwebport=8443\n"},
      {8443, 8443, "quic", "port=8443\ntransport=quic\n"},
      {8443, std::nullopt, "websocket", "port=8443\ntransport=websocket\n"},
      {std::nullopt, 8443, std::nullopt, "webport=8443\n"},
      {8443, std::nullopt, std::nullopt, "port=8443\n"},
  };
  zul::test::TempDir dir;
  for (const auto &t : cases) {
    ConnectionConfig c;
    c.host = "h";
    c.port = t.port;
    c.web_port = t.web_port;
    c.transport = t.transport;
    const std::string text = c.file_content().value();
    EXPECT_EQ(text, std::string("[version]\nformat=1.0\n\n[connect]\nhost=h\n") + t.lines) << t.lines;
    const std::string path = dir / "c.zul";
    std::ofstream(path) << text;
    auto back = ConnectionData::from_file(path);
    ASSERT_TRUE(back) << t.lines;
    EXPECT_EQ(back->config.port, c.port) << t.lines;
    EXPECT_EQ(back->config.transport, c.transport) << t.lines;
    // Web ports are compared through the URL, not directly. In the second row the web port 8443
    // equals the port and is left out of the file, so it comes back unset, yet both configs give
    // the same URL.
    EXPECT_EQ(back->config.url(), c.url()) << t.lines;
  }
}

TEST(ConnectionConfigText, ReducedKeyedForm) {
  ConnectionConfig c;
  c.host = "h";
  c.port = 1;
  c.transport = "quic";
  c.web_port = 2;
  c.path = "/p";
  c.username = "u";
  c.session = "s";
  c.alias = "dropped";
  c.fullscreen_mode = FullscreenMode::Fullscreen;
  // The keyed form carries what is needed to reach the session. The alias and the window mode are
  // left out, and decoding gives their defaults.
  const KeyedForm form = c.encode();
  std::vector<std::string> keys;
  for (const auto &[k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "transport", "webPort", "path", "username", "session"}));
  auto back = ConnectionConfig::decode(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().url(), c.url());
  EXPECT_FALSE(back.value().alias);
  EXPECT_EQ(back.value().fullscreen_mode, FullscreenMode::None);

  // Decoding refuses what it cannot use and corrects nothing: a missing host, a value of the wrong
  // type, or a port outside the range. Port 65536 and -1 are errors here, while from_file would
  // bring them to 65535 and 0.
  const KeyedForm bad[] = {
      {{"port", std::int64_t{1}}},
      {{"host", std::int64_t{1}}},
      {{"host", std::string("h")}, {"port", std::int64_t{65536}}},
      {{"host", std::string("h")}, {"port", std::int64_t{-1}}},
      {{"host", std::string("h")}, {"webPort", std::string("1")}},
      {{"host", std::string("h")}, {"session", std::int64_t{1}}},
  };
  for (const auto &f : bad) EXPECT_TRUE(ConnectionConfig::decode(f).is_err());
}

TEST(ConnectionDataUrl, Texts) {
  EXPECT_EQ(ConnectionData::from_url_text("  \t "), std::nullopt);
  // Spaces and tabs around the text are dropped. The transport stays QUIC as written, whereas a
  // file's value is put in lower case, and gatewayToken ends up in extension_data.
  auto d = ConnectionData::from_url_text(" \tzul://u:pw@h:4433/p?transport=QUIC&gatewayToken=g#s\t ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->password, "pw");
  EXPECT_EQ(d->config.host, "h");
  EXPECT_EQ(d->config.port, 4433);
  EXPECT_EQ(d->config.transport, "QUIC");
  EXPECT_EQ(d->config.extension_data, "g");
  EXPECT_EQ(d->config.session, "s");
  EXPECT_EQ(ConnectionData::from_url_text("zul://h")->password, std::nullopt);
  EXPECT_EQ(ConnectionData::from_url_text("zul://h")->config.username, std::nullopt);
}

// What a person types into the address field, host and port as the
// connection reads them, or the start of the reason it is refused.
TEST(ConnectionDataUrl, TypedAddresses) {
  struct Case {
    const char *typed;
    const char *host;  // nullptr: refused
    std::optional<std::uint16_t> port;
    // Accepted rows leave this at its default, since the reason is looked at only for refused
    // ones.
    const char *reason = "";
  };
  const Case cases[] = {
      {"desk", "desk", std::nullopt},
      {" desk:4433 ", "desk", 4433},
      {"::1", "[::1]", std::nullopt},
      {"fe80::1", "[fe80::1]", std::nullopt},
      {"2001:db8::abcd", "[2001:db8::abcd]", std::nullopt},
      {"::ffff:127.0.0.1", "[::ffff:7f00:1]", std::nullopt},
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]:4433", "[::1]", 4433},
      {"::1:41913", "[::1]", 41913},
      {"zul://::1", "[::1]", std::nullopt},
      {"zul://u@::1:41913/p", "[::1]", 41913},
      {"ZUL://desk:4433", "desk", 4433},
      {"Https://desk", "desk", 443},
      {"zul:/desk:4433", "desk", 4433},
      {"zul:desk:4433", "desk", 4433},
      {"zul:4433", "zul", 4433},
      {"::1:8443", nullptr, std::nullopt, "\u201c::1:8443\u201d is both an IPv6 address and"},
      {"a:b:c", nullptr, std::nullopt, "\u201ca:b:c\u201d is neither a host name nor an IPv6 address"},
      // A scoped address: the sign-in could reach it, the session not.
      {"fe80::1%eth0", nullptr, std::nullopt, "\u201cfe80::1%eth0\u201d is an IPv6 address with a scope"},
      {"[fe80::1%25eth0]:8443", nullptr, std::nullopt, "\u201c[fe80::1%25eth0]:8443\u201d is an IPv6 address with a scope"},
      {"zul://u@fe80::1%lo", nullptr, std::nullopt, "\u201cfe80::1%lo\u201d is an IPv6 address with a scope"},
      {"htps:/desk", nullptr, std::nullopt, "unsupported scheme \"htps\""},
      {"htps://desk", nullptr, std::nullopt, "unsupported scheme \"htps\""},
      {"desk:99999", nullptr, std::nullopt, "invalid port number"},
      // A blank inside, which the URL parser said as "Invalid domain character".
      {"desk :4433", nullptr, std::nullopt, "\u201cdesk :4433\u201d has a space in it"},
      {"my desk", nullptr, std::nullopt, "\u201cmy desk\u201d has a space in it"},
      {"zul://u@my\tdesk/p", nullptr, std::nullopt, "\u201cmy\tdesk\u201d has a space in it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    auto d = ConnectionData::parse_url_text(c.typed);
    if (!c.host) {
      ASSERT_TRUE(d.is_err());
      EXPECT_TRUE(d.error().starts_with(c.reason)) << d.error();
      // Both readers have to agree on what is refused; this one just gives no reason.
      EXPECT_EQ(ConnectionData::from_url_text(c.typed), std::nullopt);
      continue;
    }
    ASSERT_FALSE(d.is_err()) << d.error();
    EXPECT_EQ(d.value().config.host, c.host);
    EXPECT_EQ(d.value().config.port, c.port);
    ASSERT_TRUE(ConnectionData::from_url_text(c.typed));
    EXPECT_EQ(ConnectionData::from_url_text(c.typed)->config.host, c.host);
  }
  // Brackets are put around the bare address alone, so the user before it and the path after it
  // are still found.
  EXPECT_EQ(ConnectionData::parse_url_text("zul://u@::1:41913/p").value().config.username, "u");
  EXPECT_EQ(ConnectionData::parse_url_text("zul://u@::1:41913/p").value().config.path, "/p");
}

TEST(ConnectionCredentials, NotifiesOnChangeOnly) {
  // An empty password makes the pair invalid even though a user name is set.
  Credentials creds("u", "");
  EXPECT_FALSE(creds.is_valid());
  std::vector<std::string> seen;
  // The field name arrives as a view and is copied into a string, so the list stays good after the
  // callback returns.
  creds.observe([&](std::string_view field) { seen.emplace_back(field); });
  // Setting the value already held sends no notice. The new password below sends exactly one,
  // which carries the field's name and not its value.
  creds.set_username("u");
  EXPECT_TRUE(seen.empty());
  creds.set_password("p");
  EXPECT_TRUE(creds.is_valid());
  EXPECT_EQ(seen, std::vector<std::string>{"password"});
}

}  // namespace
}  // namespace zul::viewer
