// Certificates against the OpenSSL command line (fingerprints, digests,
// validity bounds), PEM edge cases, the flag texts, and the known-hosts
// store on real files: golden text, expiry boundaries with an injected
// clock, host canonicalisation, atomic saves with a writer killed before
// the rename.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/connector.hpp>

#include "support/oracle.hpp"
#include "support/temp_dir.h"

using namespace zul::session;

namespace {

using zul::test::read_file;

// What a shell command prints, without the trailing line ends.
std::string run(const std::string &cmd) {
  auto result = zul::test::run_oracle({"sh", "-c", cmd});
  std::string out = result ? result->out : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class Dir : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }
  // A self-signed certificate made by OpenSSL.
  std::string make_cert(const std::string &name, const std::string &extra = "-days 30") {
    std::string pem = path(name + ".pem");
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                      path(name + ".key") + "' -out '" + pem + "' -subj '/CN=" + name + "/O=Zul Test' " + extra +
                      " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return pem;
  }
  zul::test::TempDir dir_;
};

void require_openssl() {
  if (std::system("openssl version >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "openssl is missing: install the package openssl (scripts/deps/tests/session.txt)";
}

Certificate load(const std::string &pem_path) {
  auto c = Certificate::from_pem(read_file(pem_path));
  if (c.is_err()) {
    ADD_FAILURE() << c.error()->message;
    std::abort();
  }
  return c.value();
}

TEST_F(Dir, FingerprintsMatchOpenssl) {
  require_openssl();
  for (int i = 0; i < 3; ++i) {
    std::string pem = make_cert("host" + std::to_string(i));
    ASSERT_FALSE(pem.empty());
    Certificate c = load(pem);
    std::string sha1 = run("openssl x509 -in '" + pem + "' -noout -fingerprint -sha1");
    std::string sha256 = run("openssl x509 -in '" + pem + "' -noout -fingerprint -sha256");
    // "SHA1 Fingerprint=AB:CD:..." in OpenSSL's form; ours joins with "-".
    std::string expected1 = sha1.substr(sha1.find('=') + 1);
    std::replace(expected1.begin(), expected1.end(), ':', '-');
    EXPECT_EQ(c.fingerprint(), expected1);
    EXPECT_EQ(c.fingerprint().size(), 59u);
    std::string expected256 = sha256.substr(sha256.find('=') + 1);
    std::erase(expected256, ':');
    for (char &ch : expected256) ch = static_cast<char>(g_ascii_tolower(ch));
    EXPECT_EQ(c.digest_hex(), expected256);
    EXPECT_NE(c.subject().find("CN=host" + std::to_string(i)), std::string::npos) << c.subject();
    std::string end = run("date -u -d \"$(openssl x509 -in '" + pem + "' -noout -enddate | cut -d= -f2)\" +%s");
    EXPECT_EQ(c.not_after(), std::stoll(end));
  }
}

TEST_F(Dir, PemEdgeCases) {
  require_openssl();
  std::string a = make_cert("first"), b = make_cert("second");
  Certificate two = Certificate::from_pem(read_file(a) + read_file(b)).value();
  EXPECT_EQ(two.fingerprint(), load(a).fingerprint());

  auto key = Certificate::from_pem(read_file(path("first.key")));
  ASSERT_TRUE(key.is_err());
  ASSERT_NE(key.error(), nullptr);
  EXPECT_TRUE(g_error_matches(key.error().get(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
  EXPECT_STREQ(key.error()->message, "no certificate section found in PEM data");
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  auto bad = Certificate::from_der(junk);
  ASSERT_TRUE(bad.is_err());
  ASSERT_NE(bad.error(), nullptr);
  EXPECT_EQ(bad.error()->code, G_IO_ERROR_INVALID_DATA);
}

TEST(CertificateFlags, Texts) {
  CertificateFlags f(0x02 | 0x08);
  EXPECT_EQ(f.display(), "BAD_IDENTITY | EXPIRED");
  f.insert(CertificateFlags(0x100));
  EXPECT_EQ(f.display(), "BAD_IDENTITY | EXPIRED | 0x100");
  EXPECT_EQ(CertificateFlags().display(), "");
  EXPECT_EQ(CertificateFlags().debug(), "0x0");
  // The number forms: 0x10a in base 2, 8 and 16.
  EXPECT_EQ(f.binary(), "100001010");
  EXPECT_EQ(f.octal(), "412");
  EXPECT_EQ(f.lower_hex(), "10a");
  EXPECT_EQ(CertificateFlags(0xAB).upper_hex(), "AB");
  EXPECT_EQ(CertificateFlags().binary(), "0");
  EXPECT_EQ(CertificateFlags::parse(" BAD_IDENTITY |EXPIRED| 0x100 "), f);
  EXPECT_EQ(CertificateFlags::parse("  "), CertificateFlags());
  for (const char *bad : {"expired", "EXPIRED|", "0xzz", "0x", "| REVOKED", "NONE"})
    EXPECT_FALSE(CertificateFlags::parse(bad).has_value()) << bad;
  EXPECT_TRUE(f.contains(CertificateFlags(CertificateFlags::EXPIRED)));
  EXPECT_TRUE(f.intersects(CertificateFlags(0x0A)));
  f.remove(CertificateFlags(0x100));
  EXPECT_EQ(f.names().size(), 2u);
  EXPECT_EQ(CertificateFlags::from_name("GENERIC_ERROR"), CertificateFlags(0x40));

  // Each named flag, and all of them at once, read back from their text, and
  // no named bit is shown as a number.
  CertificateFlags all;
  for (std::uint32_t bit : {CertificateFlags::REVOKED, CertificateFlags::BAD_IDENTITY, CertificateFlags::NOT_ACTIVATED,
                            CertificateFlags::EXPIRED, CertificateFlags::UNKNOWN_CA, CertificateFlags::INSECURE,
                            CertificateFlags::GENERIC_ERROR}) {
    const CertificateFlags one(bit);
    EXPECT_EQ(CertificateFlags::parse(one.display()), one) << one.display();
    all.insert(one);
  }
  EXPECT_EQ(CertificateFlags::parse(all.display()), all) << all.display();
  EXPECT_EQ(all.display().find("0x"), std::string::npos) << all.display();
}

TEST(RootCertificates, LoadsOnceFromTheSystemStore) {
  root_certificates_init();
  auto n = root_certificates().size();
  EXPECT_GT(n, 0u) << "no roots in the system trust store (package ca-certificates)";
  root_certificates_init();  // kept: warns and keeps the first list
  EXPECT_EQ(root_certificates().size(), n);
}

// ---- known-hosts store ---------------------------------------------------------------

struct FakeClock {
  std::int64_t now = 1'700'000'000'123'456;
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(KnownHosts, CanonicalHostnames) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[0000:0000:0000:0000:0000:0000:0000:0001]", "::1"},
      {"Server.Example.COM", "server.example.com"},
      {"server.example.com", "server.example.com"},
      {"B\xC3\xBC" "cher.test", "xn--bcher-kva.test"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1", "[::1"},
      {"Not Valid_Name!", "not valid_name!"},
      {"\xC3\x89T\xC3\x89 X", "\xC3\x89t\xC3\x89 x"},
  };
  for (const auto &c : cases) EXPECT_EQ(canonical_hostname(c.in), c.out) << c.in;
}

TEST(KnownHosts, ExpiryBoundaries) {
  const std::int64_t recorded = 1'700'000'000'000'000;
  auto date = *format_hostdata_date(recorded);
  EXPECT_EQ(date, "2023-11-14T22:13:20Z");
  EXPECT_EQ(*format_hostdata_date(recorded + 5), "2023-11-14T22:13:20.000005Z");
  EXPECT_EQ(is_hostdata_expired(date, recorded + kCertificateValidityUs), true);
  EXPECT_EQ(is_hostdata_expired(date, recorded + kCertificateValidityUs - 1), false);
  EXPECT_EQ(is_hostdata_expired(date, recorded - 1'000'000), false);  // in the future
  EXPECT_EQ(is_hostdata_expired("2023-11-14T22:13:20", recorded), false);  // no zone: UTC
  EXPECT_EQ(is_hostdata_expired("2023-11-15T00:13:20+02:00", recorded + kCertificateValidityUs), true);
  EXPECT_EQ(is_hostdata_expired("yesterday", recorded), std::nullopt);
}

TEST(KnownHosts, ParseAndWrite) {
  KnownHosts two{{"a.test", {"2023-01-01T00:00:00Z", std::string(64, 'a')}},
                 {"b\"q", {"2023-01-02T00:00:00.5Z", std::string(64, 'b')}}};
  const std::string golden =
      "{\n"
      "  \"a.test\": {\n"
      "    \"date\": \"2023-01-01T00:00:00Z\",\n"
      "    \"fingerprint\": \"" + std::string(64, 'a') + "\"\n"
      "  },\n"
      "  \"b\\\"q\": {\n"
      "    \"date\": \"2023-01-02T00:00:00.5Z\",\n"
      "    \"fingerprint\": \"" + std::string(64, 'b') + "\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_known_hosts(two), golden);
  EXPECT_EQ(write_known_hosts({}), "{}");
  std::string err;
  EXPECT_EQ(parse_known_hosts(golden, &err), two);

  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {" \n{ \"h\": {\"date\": \"d\", \"fingerprint\": \"f\", \"extra\": 1} } \n", true},
      {"{\"h\": [\"d\", \"f\"]}", true},
      {"{\"h\": {\"date\": \"1\", \"fingerprint\": \"f\"}, \"h\": {\"date\": \"2\", \"fingerprint\": \"g\"}}", true},
      {"[]", false},
      {"not json", false},
      {"{\"h\": {\"date\": \"d\"}}", false},
      {"{\"h\": {\"date\": \"d\", \"date\": \"e\", \"fingerprint\": \"f\"}}", false},
      {"{\"h\": {\"date\": 1, \"fingerprint\": \"f\"}}", false},
      {"{\"h\": [\"d\"]}", false},
  };
  for (const auto &c : cases) {
    auto r = parse_known_hosts(c.text, &err);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  auto dup = parse_known_hosts(cases[2].text, &err);
  EXPECT_EQ(dup->at("h").date, "2");
}

TEST_F(Dir, StoreOnFile) {
  require_openssl();
  Certificate cert = load(make_cert("srv"));
  Certificate other = load(make_cert("other"));
  FakeClock clock;
  std::string file = path("known_hosts.json");
  {
    auto store = CertificateStore::open(file, clock.fn());
    EXPECT_TRUE(store.file_map().empty());
    store.add("[0:0::1]", cert, true);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto date = *format_hostdata_date(clock.now);
    EXPECT_EQ(read_file(file), "{\n  \"::1\": {\n    \"date\": \"" + date + "\",\n    \"fingerprint\": \"" +
                                   cert.digest_hex() + "\"\n  }\n}");
    EXPECT_TRUE(store.contains("::1", cert));
    EXPECT_TRUE(store.contains("[::1]", cert));
    EXPECT_FALSE(store.contains("::1", other));
    EXPECT_EQ(store.lookup_fingerprint_by_hostname("0000::0001"), cert.digest_hex());
    EXPECT_EQ(store.lookup_digest_by_hostname("::1"), cert.digest());

    // 31 days minus one microsecond later the record is valid; at 31 days not.
    clock.now += kCertificateValidityUs - 1;
    EXPECT_TRUE(store.contains("::1", cert));
    clock.now += 1;
    EXPECT_FALSE(store.contains("::1", cert));
    EXPECT_EQ(store.lookup_fingerprint_by_hostname("::1"), std::nullopt);
    // An expired file record and a valid transient one: the transient one answers.
    store.add("::1", other, false);
    EXPECT_EQ(store.lookup_fingerprint_by_hostname("::1"), other.digest_hex());
    EXPECT_TRUE(store.contains("::1", other));
    EXPECT_EQ(store.file_map().size(), 1u);  // the expired record is kept
  }
  // Reopened: the expired record is still in the file.
  auto again = CertificateStore::open(file, clock.fn());
  EXPECT_EQ(again.file_map().count("::1"), 1u);
  EXPECT_TRUE(again.transient_map().empty());
}

TEST_F(Dir, StoreUppercaseAndBadFingerprints) {
  require_openssl();
  Certificate cert = load(make_cert("srv"));
  FakeClock clock;
  std::string upper = cert.digest_hex();
  for (char &c : upper) c = static_cast<char>(g_ascii_toupper(c));
  auto date = *format_hostdata_date(clock.now);
  std::ofstream(path("known_hosts.json")) << "{\"Up.Test\": {\"date\": \"" << date << "\", \"fingerprint\": \"" << upper
                                          << "\"}, \"up.test\": [\"" << date << "\", \"" << upper
                                          << "\"], \"bad.test\": [\"" << date << "\", \"xyz\"]}";
  auto store = CertificateStore::open(path("known_hosts.json"), clock.fn());
  EXPECT_EQ(store.lookup_digest_by_hostname("UP.test"), cert.digest());  // upper case parses
  EXPECT_FALSE(store.contains("up.test", cert));                        // but never matches byte for byte
  EXPECT_EQ(store.lookup_digest_by_hostname("bad.test"), std::nullopt);
  EXPECT_EQ(store.lookup_fingerprint_by_hostname("bad.test"), "xyz");
}

TEST_F(Dir, StoreFileHandling) {
  require_openssl();
  Certificate cert = load(make_cert("srv"));
  FakeClock clock;
  // Unparsable file: an empty store that leaves the file as it is on
  // release (it wrote "{}" over the person's hosts), and keeps it beside
  // itself byte for byte before its first record is written.
  std::string file = path("known_hosts.json");
  std::ofstream(file) << "[1, 2]";
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  { auto store = CertificateStore::open(file, clock.fn()); }
  EXPECT_EQ(read_file(file), "[1, 2]");
  {
    auto store = CertificateStore::open(file, clock.fn());
    store.add("kept.test", cert, true);
  }
  std::vector<std::string> kept;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("known_hosts.json.broken-")) kept.push_back(read_file(e.path().string()));
  EXPECT_EQ(kept, std::vector<std::string>{"[1, 2]"});
  EXPECT_NE(read_file(file).find("kept.test"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file ends 0600

  // A transient store never writes, whatever persist says; persist uses its file map.
  {
    auto t = CertificateStore::new_transient(clock.fn());
    t.add("h.test", cert, true);
    EXPECT_EQ(t.file_map().size(), 1u);
    EXPECT_TRUE(t.contains("H.TEST", cert));
  }
  GDir *d = g_dir_open(dir_.path().c_str(), 0, nullptr);
  int entries = 0;
  while (const char *n = g_dir_read_name(d)) entries += std::string(n).starts_with(".known_hosts") ? 100 : 1;
  g_dir_close(d);
  EXPECT_LT(entries, 100);  // no temporary files left behind

  // A missing directory: the save fails with a warning, the maps keep their content.
  auto lost = CertificateStore::open(path("nodir/known_hosts.json"), clock.fn());
  lost.add("x.test", cert, true);
  EXPECT_TRUE(lost.contains("x.test", cert));

  // The umask of the process is untouched.
  mode_t before = umask(022);
  umask(before);
  { auto s = CertificateStore::open(file, clock.fn()); s.add("y.test", cert, true); }
  mode_t after = umask(022);
  umask(after);
  EXPECT_EQ(before, after);
}

TEST_F(Dir, WriterKilledBeforeRenameLeavesOldFile) {
  require_openssl();
  Certificate cert = load(make_cert("srv"));
  std::string file = path("known_hosts.json");
  const std::string old = "{\n  \"old.test\": {\n    \"date\": \"2023-01-01T00:00:00Z\",\n    \"fingerprint\": \"" +
                          std::string(64, 'c') + "\"\n  }\n}";
  std::ofstream(file) << old;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    detail::known_hosts_before_rename_hook = [] { raise(SIGKILL); };
    auto store = CertificateStore::open(file);
    store.add("new.test", cert, true);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_file(file), old);
  // The next store reads the old file whole.
  auto store = CertificateStore::open(file);
  EXPECT_EQ(store.file_map().count("old.test"), 1u);
}

// A client's store is read when the client is made and saved again when it
// is released, which may be after the application recorded the certificate
// the user has just trusted for that host (a reconnection's prompt): the
// save keeps what others changed in the file since, and writes its own
// records.
TEST_F(Dir, ReleasedStoreKeepsWhatOthersWroteSince) {
  require_openssl();
  Certificate mine = load(make_cert("mine"));
  FakeClock clock;
  const std::string file = path("known_hosts.json");
  const std::string date = *format_hostdata_date(clock.now);
  using Fingerprints = std::map<std::string, std::string>;
  const auto write = [&](const Fingerprints &records) {
    KnownHosts hosts;
    for (const auto &[host, fingerprint] : records) hosts[host] = HostData{date, fingerprint};
    std::ofstream(file) << write_known_hosts(hosts);
  };
  const auto on_disk = [&] {
    std::string error;
    Fingerprints out;
    for (const auto &[host, record] : parse_known_hosts(read_file(file), &error).value_or(KnownHosts{}))
      out[host] = record.fingerprint;
    return out;
  };
  const auto fp = [](char c) { return std::string(64, c); };
  const Fingerprints read = {{"a.test", fp('a')}, {"b.test", fp('b')}};
  const Fingerprints own = {{"mine.test", mine.digest_hex()}};
  const auto with = [](Fingerprints records, const Fingerprints &more) {
    records.insert(more.begin(), more.end());
    return records;
  };
  struct Case {
    const char *what;
    std::optional<Fingerprints> changed;  // the file another writer left (none: removed)
    Fingerprints expected;
  };
  // The other writer read the file with this store's own record in it.
  const std::vector<Case> cases = {
      {"a host trusted anew", with({{"a.test", fp('n')}, {"b.test", fp('b')}}, own),
       with({{"a.test", fp('n')}, {"b.test", fp('b')}}, own)},
      {"a host added", with(with(read, {{"c.test", fp('c')}}), own), with(with(read, {{"c.test", fp('c')}}), own)},
      {"a host dropped", with({{"b.test", fp('b')}}, own), with({{"b.test", fp('b')}}, own)},
      {"its own record dropped", read, read},
      {"the file removed", std::nullopt, {}},
      {"nothing changed", with(read, own), with(read, own)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write(read);
    {
      auto store = CertificateStore::open(file, clock.fn());
      store.add("mine.test", mine, true);
      EXPECT_EQ(on_disk(), with(read, own));
      if (c.changed)
        write(*c.changed);
      else
        ASSERT_EQ(g_unlink(file.c_str()), 0);
    }
    EXPECT_EQ(on_disk(), c.expected);
  }
  // A store that records a host after another writer changed the file: its
  // record is added to what the file holds then.
  write(read);
  {
    auto store = CertificateStore::open(file, clock.fn());
    write({{"a.test", fp('n')}});
    store.add("mine.test", mine, true);
    EXPECT_EQ(on_disk(), with({{"a.test", fp('n')}}, own));
  }
  EXPECT_EQ(on_disk(), with({{"a.test", fp('n')}}, own));
}

}  // namespace

namespace {
TEST(KnownHosts, BoxedStoreSharesAndSavesOnLastRelease) {
  zul::test::TempDir dir;
  std::string file = dir / "known_hosts.json";
  {
    ZulCertificateStore *boxed = to_boxed(CertificateStore::open(file));
    auto *copy = static_cast<ZulCertificateStore *>(g_boxed_copy(zul_certificate_store_get_type(), boxed));
    g_boxed_free(zul_certificate_store_get_type(), boxed);
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
    g_boxed_free(zul_certificate_store_get_type(), copy);
  }
  // Releasing the last handle writes the file, also when nothing was added.
  EXPECT_EQ(read_file(file), "{}");
}
}  // namespace

namespace {
// The golden file: read, then written back byte for byte.
TEST(KnownHosts, GoldenFile) {
  std::string golden = read_file(ZUL_SESSION_TEST_DIR "/known_hosts.golden.json");
  std::string err;
  auto map = parse_known_hosts(golden, &err);
  ASSERT_TRUE(map) << err;
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("[::1]").date, "2023-11-14T22:13:20Z");  // keys from the file are kept as written
  EXPECT_EQ(write_known_hosts(*map), golden);
}

// One mutex serialises every operation, the file writes included.
TEST_F(Dir, ConcurrentAddsAllReachTheFile) {
  require_openssl();
  Certificate cert = load(make_cert("srv"));
  std::string file = path("known_hosts.json");
  {
    auto store = CertificateStore::open(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([store, &cert, t]() mutable {
        for (int i = 0; i < 10; ++i) store.add("h" + std::to_string(t) + "-" + std::to_string(i) + ".test", cert, true);
      });
    for (auto &th : threads) th.join();
  }
  std::string err;
  auto map = parse_known_hosts(read_file(file), &err);
  ASSERT_TRUE(map) << err;
  EXPECT_EQ(map->size(), 80u);
}
}  // namespace

namespace {

// The connector pins the certificate the user accepted for the host.
TEST_F(Dir, ConnectorTrustsStoredDigestOfHost) {
  Certificate cert = load(make_cert("pinned"));
  FakeClock clock;
  auto store = CertificateStore::new_transient(clock.fn());
  EXPECT_FALSE(trusted_certificate_by_hostname(nullptr, "h.test").has_value());
  EXPECT_FALSE(trusted_certificate_by_hostname(&store, "h.test").has_value());
  store.add("h.test", cert, false);
  auto digest = trusted_certificate_by_hostname(&store, "h.test");
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, cert.digest());
  EXPECT_FALSE(trusted_certificate_by_hostname(&store, "other.test").has_value());
}

// Two servers on one address keep their own trust: a port's entry wins, the
// host's entry (files of older versions) stands for ports without one.
TEST_F(Dir, TrustPerHostAndPort) {
  Certificate first = load(make_cert("first"));
  Certificate second = load(make_cert("second"));
  FakeClock clock;
  const std::string date = *format_hostdata_date(clock.now);
  const std::string file = path("known_hosts.json");
  std::ofstream(file) << "{\"h.test\": {\"date\": \"" << date << "\", \"fingerprint\": \"" << first.digest_hex()
                      << "\"}, \"h.test:8443\": {\"date\": \"" << date << "\", \"fingerprint\": \""
                      << second.digest_hex() << "\"}, \"[::1]:9443\": {\"date\": \"" << date
                      << "\", \"fingerprint\": \"" << second.digest_hex() << "\"}}";
  auto store = CertificateStore::open(file, clock.fn());
  struct Case {
    const char *host;
    std::uint16_t port;
    const Certificate *expected;
  };
  const Case cases[] = {
      {"h.test", 8443, &second}, {"H.TEST", 8443, &second}, {"h.test", 443, &first},
      {"[::1]", 9443, &second},  {"::1", 9443, &second},    {"::1", 443, nullptr},
      {"other.test", 8443, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    auto digest = trusted_certificate(&store, c.host, c.port);
    ASSERT_EQ(digest.has_value(), c.expected != nullptr);
    if (c.expected) {
      EXPECT_EQ(*digest, c.expected->digest());
    }
  }
  // A QUIC connection whose port has no entry takes the same server's web
  // port's before the host's.
  struct QuicCase {
    std::uint16_t port, web_port;
    const Certificate *expected;
  };
  const QuicCase quic_cases[] = {
      {7443, 8443, &second},  // the web port's
      {7443, 0, &first},      // no web port said: the host's
      {7443, 443, &first},    // a web port without an entry: the host's
      {8443, 443, &second},   // its own first
  };
  for (const auto &c : quic_cases) {
    SCOPED_TRACE(std::to_string(c.port) + " web " + std::to_string(c.web_port));
    auto record = pinned_record(&store, "h.test", c.port, c.web_port);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->fingerprint, c.expected->digest_hex());
  }
  EXPECT_FALSE(pinned_record(&store, "other.test", 7443, 8443).has_value());
  EXPECT_EQ(host_port_key("[::1]", 443), "[::1]:443");
  EXPECT_EQ(host_port_key("Desk.Example", 443), "desk.example:443");
}

// Trust recorded while the certificate was valid does not cover it once it
// has expired; trust given to it already expired does.
TEST_F(Dir, ExpiredSinceTrusted) {
  Certificate cert = load(make_cert("dated"));
  const std::int64_t end_us = cert.not_after() * 1'000'000;
  constexpr std::int64_t kDayUs = 86'400'000'000;
  struct Case {
    const char *what;
    std::int64_t trusted_us, now_us;
    bool expired_since;
  };
  const Case cases[] = {
      {"trusted while valid, expired now", end_us - kDayUs, end_us + kDayUs, true},
      {"trusted while valid, still valid", end_us - kDayUs, end_us - 1'000'000, false},
      {"trusted once expired", end_us + kDayUs, end_us + 2 * kDayUs, false},
      {"trusted the moment it ended", end_us, end_us + kDayUs, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const HostData record{*format_hostdata_date(c.trusted_us), cert.digest_hex()};
    EXPECT_EQ(expired_since_trusted(record, cert, c.now_us), c.expired_since);
  }
  EXPECT_FALSE(expired_since_trusted(HostData{"not a date", cert.digest_hex()}, cert, end_us + kDayUs));
}

}  // namespace
