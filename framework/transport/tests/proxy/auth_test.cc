// What a 407 answer offers, the NTLM challenge in it, base64, and NTLMv2
// tokens checked against the protocol documentation's published example
// and against an independent acceptor (gss-ntlmssp through python3-gssapi).
#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <stdlib.h>

#include "proxy/replies/replies.h"
#include "proxy_test_util.h"
#include "support/peer_skip.hpp"
#include "support/temp_dir.h"

namespace wuk::net::testing {
namespace {

// Feeds hand-made 407 answers and challenges to the proxy authentication code, first parsing alone
// and then whole NTLM exchanges. Small helpers build the inputs, and one sample challenge serves
// both the published example and, with a byte changed, a malformed message. A token builder is
// used in a fixed order: credentials, type-1 token, then the type-3 token made from the server's
// challenge, after which it no longer holds the password. The last test runs that order against a
// separate Python process, exchanging base64 lines over two pipes.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> o;
  // Takes two digits at a time, so "666f" gives 0x66, 0x6f; an odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return o;
}

HttpResponseHead head(std::vector<std::string> auth) {
  HttpResponseHead h;
  h.status = 407;
  // One header per string, which lets a case tell several headers apart from one header listing
  // several schemes.
  for (auto &a : auth) h.headers.emplace_back("Proxy-Authenticate", a);
  return h;
}

using S = HttpProxyAuthScheme;

TEST(ProxyAuth, OfferedSchemes) {
  struct Case {
    std::vector<std::string> values;
    std::vector<S> want;
  };
  // The result keeps the order of the offers and their duplicates. A parameter after a comma, such
  // as charset, stays with its scheme and is not taken for a new one. A header that is not valid
  // text or does not parse is dropped alone: the NTLM header after it still counts.
  std::vector<Case> cases = {
      {{"NTLM", "Basic realm=\"proxy\""}, {S::Ntlm, S::Basic}},
      {{"Basic realm=\"proxy\"", "NTLM"}, {S::Basic, S::Ntlm}},
      {{"Negotiate, NTLM"}, {S::Ntlm}},
      {{"BASIC realm=\"x\""}, {S::Basic}},
      {{"Basic realm=\"a\", Basic realm=\"b\""}, {S::Basic, S::Basic}},
      {{"Basic realm=\"a\", charset=\"UTF-8\", NTLM"}, {S::Basic, S::Ntlm}},
      {{"NTLM TlRMTVNTUAACAAAA", "Basic"}, {S::Ntlm, S::Basic}},
      {{"Basic realm=\"\x80\"", "NTLM"}, {S::Ntlm}},
      {{"Basic realm=\"unterminated", "NTLM"}, {S::Ntlm}},
      {{}, {}},
  };
  // Spans the whole loop; the three messages come from the Negotiate case, the \x80 case and the
  // unterminated quote.
  LogCapture logs;
  for (auto &c : cases) EXPECT_EQ(parse_http_proxy_auth_headers(head(c.values)), c.want) << c.values.size();
  EXPECT_TRUE(logs.has("Proxy-Authenticate schemes have been skipped as unsupported: negotiate"));
  EXPECT_TRUE(logs.has("Proxy-Authenticate header could not be converted to utf-8 string and will be ignored"));
  EXPECT_TRUE(logs.has("Proxy-Authenticate header failed to parse"));
}

// Header names are read whole: only "Proxy-Authenticate" in any ASCII case
// is a challenge. A name that merely starts with it (behind a NUL, a space
// before the colon) is another header, whose value offers nothing.
TEST(ProxyAuth, ChallengeHeaderNamesMatchWhole) {
  using namespace std::string_literals;
  // The names with a NUL need the s suffix: converted from a plain literal, the string would end
  // at the NUL and lose the rest of the line.
  const std::pair<std::string, std::vector<S>> lines[] = {
      {"Proxy-Authenticate: Basic", {S::Basic}},
      {"proxy-AUTHENTICATE: NTLM", {S::Ntlm}},
      {"Proxy-Authenticate\0: Basic"s, {}},
      {"Proxy-Authenticate\0X: NTLM"s, {}},
      {"Proxy-Authenticate : Basic", {}},
      {" Proxy-Authenticate: Basic", {}},
      {"Proxy-Authenticat: Basic", {}},
      {"Proxy-Authenticatex: Basic", {}},
      {"Proxy_Authenticate: Basic", {}},
  };
  for (const auto &[line, want] : lines) {
    // The head itself must still parse with such a line in it; only the challenge is to be
    // missing.
    auto head = proxy_detail::parse_head("HTTP/1.1 407 Proxy Authentication Required\r\n" + line + "\r\n");
    ASSERT_TRUE(head.has_value()) << line;
    EXPECT_EQ(parse_http_proxy_auth_headers(*head), want) << line;
  }
  // The token is well formed, so the name alone can be the reason that no challenge is found.
  auto hidden = proxy_detail::parse_head("HTTP/1.1 407 x\r\nProxy-Authenticate\0: NTLM AAECAw==\r\n"s);
  ASSERT_TRUE(hidden.has_value());
  auto challenge = extract_ntlm_type_2_challenge(*hidden);
  ASSERT_TRUE(challenge.is_err());
  EXPECT_EQ(challenge.error().display(), "could not find NTLM type 2 Proxy-Authenticate header");
}

TEST(ProxyAuth, NtlmChallengeExtraction) {
  // The Basic header is passed over, the scheme matches in lower case and the spaces around the
  // token are ignored; AAECAw== is 00 01 02 03.
  auto ok = extract_ntlm_type_2_challenge(head({"Basic realm=\"x\"", "ntlm   AAECAw==  "}));
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value(), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  struct Bad {
    std::vector<std::string> values;
    IoErrorKind kind;
    std::string prefix;
  };
  // A bare NTLM is an offer without a challenge, and a token is not found behind another scheme in
  // the same header. Five symbols are no valid length, since one left over carries only 6 bits. In
  // "AB==" the symbols are 0 and 1: the 12 bits give one zero byte and leave 0001, which must be
  // zero.
  std::vector<Bad> bad = {
      {{"NTLM"}, IoErrorKind::Other, "could not find NTLM type 2 Proxy-Authenticate header"},
      {{"Negotiate, NTLM AAECAw=="}, IoErrorKind::Other, "could not find NTLM type 2 Proxy-Authenticate header"},
      {{"NTLM AAECA"}, IoErrorKind::InvalidData, "error decoding base-64; error is: invalid length"},
      {{"NTLM AA EC"}, IoErrorKind::InvalidData, "error decoding base-64; error is: invalid symbol"},
      {{"NTLM AB=="}, IoErrorKind::InvalidData, "error decoding base-64; error is: non-zero trailing bits"},
  };
  for (auto &b : bad) {
    auto r = extract_ntlm_type_2_challenge(head(b.values));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), b.kind);
    EXPECT_TRUE(r.error().display().starts_with(b.prefix)) << r.error().display();
  }
}

TEST(ProxyAuth, Base64RoundTrip) {
  // Lengths 0 to 6 go through each padding case: none, two signs and one.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto e = base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
    auto d = base64_decode_strict(e);
    ASSERT_TRUE(d.is_ok()) << e;
    EXPECT_EQ(std::string(d.value().begin(), d.value().end()), s);
  }
  // A known answer, because an encoder and decoder sharing the same mistake would still pass the
  // round trip.
  EXPECT_EQ(base64_encode(hex("666f6f626172")), "Zm9vYmFy");
}

TEST(ProxyAuth, HmacMd5Rfc2202) {
  // 16 bytes is shorter than MD5's 64-byte block, so this covers the key being padded, not the
  // hashing of an overlong key.
  std::vector<std::uint8_t> key(16, 0x0b);
  std::string data = "Hi There";
  auto h = hmac_md5(key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), hex("9294727a3638bb1c13f48ef8158bfc9d"));
}

// The type-2 message of the published NTLMv2 example: challenge
// 0123456789abcdef, target information NetBIOS domain "Domain" and
// computer "Server", no time stamp.
std::vector<std::uint8_t> example_challenge() {
  auto info = hex("02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000");
  // Signature, message type 2, then an empty target name: two zero lengths and the offset 48,
  // where the fixed part ends.
  std::vector<std::uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
  auto flags = hex("338202e2");
  m.insert(m.end(), flags.begin(), flags.end());
  auto ch = hex("0123456789abcdef");
  m.insert(m.end(), ch.begin(), ch.end());
  m.insert(m.end(), 8, 0);
  // Length and maximum length are two bytes each, low byte first. info has 36 bytes, so the high
  // byte can be a plain 0; that holds up to 255.
  m.push_back(static_cast<std::uint8_t>(info.size()));
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(info.size()));
  m.push_back(0);
  // Offset of the target information, at bytes 44 to 47 of the message; info must therefore start
  // exactly at byte 48.
  m.insert(m.end(), {48, 0, 0, 0});
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// Reads low byte first: 30 00 00 00 gives 48. The last byte is cast before the shift because, as
// an int, a value from 0x80 up would run into the sign bit.
std::uint32_t u32(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

TEST(ProxyNtlm, PublishedNtlmV2Example) {
  auto key = ntowf_v2("Password", "User", "Domain");
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  auto creds = ProxyCredentials::with_username_and_password("Domain\\User", tls::secret_string(std::string("Password"))).value();
  NtlmTokenBuilder b;
  ASSERT_TRUE(b.with_credentials(creds).is_ok());
  EXPECT_TRUE(b.holds_password());
  // Must come before the tokens are built: the expected responses hold only for this client
  // challenge of eight aa bytes.
  b.set_fixed_randomness_for_testing({0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}, 0);
  auto t1 = b.build_type1_token();
  ASSERT_TRUE(t1.is_ok());
  EXPECT_EQ(std::string(t1.value().begin(), t1.value().begin() + 8), std::string("NTLMSSP\0", 8));
  auto t3 = b.build_type3_token(example_challenge());
  ASSERT_TRUE(t3.is_ok()) << t3.error().display();
  EXPECT_FALSE(b.holds_password());  // wiped with the identity
  const std::uint8_t *m = t3.value().data();
  ASSERT_EQ(u32(m + 8), 3u);
  // Reads just the low byte of each two-byte length, enough while both responses stay under 256
  // bytes.
  auto lm_len = m[12], nt_len = m[20];
  auto lm_off = u32(m + 16), nt_off = u32(m + 24);
  std::vector<std::uint8_t> lm(m + lm_off, m + lm_off + lm_len), nt(m + nt_off, m + nt_off + nt_len);
  // 24 bytes: a 16-byte proof followed by the client challenge, visible as the closing aa bytes.
  EXPECT_EQ(lm, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  // Only the proof is compared; the data it was computed over follows it in the response.
  EXPECT_EQ(std::vector<std::uint8_t>(nt.begin(), nt.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
}

// GTK sets the process's locale from the person's environment. In Turkish
// the case mapping of "i" is "İ", which Windows, upper-casing the user name
// for NTOWFv2 the same way in every locale, never uses: the key must not
// change with the locale, else a user name with an "i" never signs in.
TEST(ProxyNtlm, UserNameUpperCasedAlikeInATurkishLocale) {
  // Computed before the locale is switched, as the reference for the comparison at the end.
  const auto in_c = ntowf_v2("Password", "admin.istanbul", "Domain");
  const zul::test::TempDir folder("zul-locale");
  ASSERT_FALSE(folder.path().empty());
  const std::string made = folder / "tr_TR.UTF-8";
  // Given a full path, localedef writes the locale there, so nothing is installed on the system.
  // Its result is ignored because a failure shows up when setlocale returns null.
  const char *localedef[] = {"localedef", "-i", "tr_TR", "-f", "UTF-8", made.c_str(), nullptr};
  (void)g_spawn_sync(nullptr, const_cast<char **>(localedef), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ::setenv("LOCPATH", folder.path().c_str(), 1);
  const char *was = std::setlocale(LC_ALL, nullptr);
  // Copied, since a later setlocale call may overwrite the string that was returned.
  const std::string before = was ? was : "C";
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) {
    ::unsetenv("LOCPATH");
    ZUL_SKIP_WITHOUT_PEER("localedef could not make tr_TR.UTF-8 (Debian package locales)");
  }
  const auto in_turkish = ntowf_v2("Password", "admin.istanbul", "Domain");
  // Restored before the comparison, so that later tests run in the earlier locale whatever its
  // outcome.
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
  EXPECT_EQ(std::vector<std::uint8_t>(in_turkish.begin(), in_turkish.end()),
            std::vector<std::uint8_t>(in_c.begin(), in_c.end()));
}

TEST(ProxyNtlm, BuilderWithoutCredentialsAndBadChallenge) {
  NtlmTokenBuilder b;
  // The type-1 token can be built without credentials; the error is expected only at type 3, where
  // three bytes cannot even hold the signature.
  ASSERT_TRUE(b.build_type1_token().is_ok());
  auto r = b.build_type3_token({1, 2, 3});
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(r.error().display().starts_with("NTLM InitializeSecurityContext operation could not resolve: "));
  // Target information pointing outside the message.
  NtlmTokenBuilder c;
  auto creds = ProxyCredentials::with_username_and_password("u", tls::secret_string(std::string("p"))).value();
  ASSERT_TRUE(c.with_credentials(creds).is_ok());
  ASSERT_TRUE(c.build_type1_token().is_ok());
  auto ch = example_challenge();
  // Low byte of the target information offset: it goes from 48 to 240, beyond the 84 bytes of the
  // message.
  ch[44] = 0xF0;
  EXPECT_TRUE(c.build_type3_token(ch).is_err());
  // The password is gone after a failed type-3 token as well.
  EXPECT_FALSE(c.holds_password());
}

// gss-ntlmssp as the acceptor: it makes the challenge for our type-1 token
// and accepts our type-3 token only when the NTLMv2 proof is right.
TEST(ProxyNtlm, IndependentAcceptorAcceptsTokens) {
  if (system("/usr/bin/python3 -c 'import gssapi' 2>/dev/null") != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so"))
    ZUL_SKIP_WITHOUT_PEER("python3-gssapi or gss-ntlmssp is not installed (scripts/deps/tests/proxy.txt)");
  auto dir = temp_dir("ntlm");
  {
    // One account as domain, user and password; these must match the credentials given to the
    // builder below.
    std::ofstream(dir / "users") << "EXAMPLE:alice:S3cret-pw\n";
    std::ofstream(dir / "mech") << "gssntlmssp_v1 1.3.6.1.4.1.311.2.2.10 /usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so\n";
  }
  int to_py[2], from_py[2];
  ASSERT_EQ(pipe(to_py), 0);
  ASSERT_EQ(pipe(from_py), 0);
  // The environment is changed in the child alone, so the test process keeps its own.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_py[0], 0);
    dup2(from_py[1], 1);
    setenv("NTLM_USER_FILE", (dir / "users").c_str(), 1);
    setenv("GSS_MECH_CONFIG", (dir / "mech").c_str(), 1);
    execl("/usr/bin/python3", "python3", WUK_PROXY_TEST_DIR "/ntlm_acceptor.py", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  close(to_py[0]);
  // With this copy of the write end open, reading would never see the end of input after the child
  // exits, and line() would block.
  close(from_py[1]);
  FILE *in = fdopen(from_py[0], "r");
  auto line = [&] {
    char buf[8192] = {};
    // An empty string stands for end of input or a read error, which the caller's check turns into
    // a failure.
    if (!fgets(buf, sizeof buf, in)) return std::string();
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  auto put = [&](const std::string &text) {
    std::string_view v(text);
    while (!v.empty()) {
      // A pipe may take only part of the text, so the rest is sent in further rounds. An error
      // just ends the loop; it then shows as a missing answer.
      auto n = write(to_py[1], v.data(), v.size());
      if (n <= 0) return;
      v.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // Without this, writing to a child that has exited would kill the test process instead of making
  // write fail. Set after the fork, because an ignored signal stays ignored across exec.
  signal(SIGPIPE, SIG_IGN);
  auto creds = ProxyCredentials::with_username_and_password("EXAMPLE\\alice", tls::secret_string(std::string("S3cret-pw"))).value();
  NtlmTokenBuilder b;
  ASSERT_TRUE(b.with_credentials(creds).is_ok());
  auto t1 = b.build_type1_token();
  ASSERT_TRUE(t1.is_ok());
  put(base64_encode(t1.value()) + "\n");
  auto challenge = line();
  ASSERT_FALSE(challenge.empty()) << "acceptor gave no challenge";
  ASSERT_FALSE(challenge.starts_with("ERR")) << challenge;
  auto t3 = b.build_type3_token(base64_decode_strict(challenge).value());
  ASSERT_TRUE(t3.is_ok());
  put(base64_encode(t3.value().span()) + "\n");
  auto verdict = line();
  close(to_py[1]);
  fclose(in);
  int st;
  waitpid(pid, &st, 0);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(verdict.starts_with("OK")) << verdict;
  // The acceptor must also report the user it recognised, not merely accept the token.
  EXPECT_NE(verdict.find("alice"), std::string::npos) << verdict;
}

}  // namespace
}  // namespace wuk::net::testing
