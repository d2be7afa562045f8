/*
 * Checks certificate parsing against the openssl command line, and the display, acceptance and
 * known-hosts rules against fixed values. A script makes four certificates once, in a directory
 * the certificate tests share; they load these files and compare fields with what shell commands
 * print. The pure value tests need no files. The known-hosts tests each get their own directory,
 * write a JSON file there, act through the store, then read the file back to see what reached the
 * disk.
 */
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/temp_dir.hpp"
#include "model/certificate.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

// Runs a shell command and returns its standard output without trailing line ends, so it compares
// directly with a field. If the pipe can't be opened the result is empty.
std::string cert_run(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Binary mode and reading the whole buffer keep every byte, which the DER input and the
// byte-for-byte checks rely on. A file that can't be opened reads as empty.
std::string cert_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "sha256 Fingerprint=AB:CD:..." as our form: lower case, no colons.
std::string cert_openssl_fingerprint(const std::string &pem, const char *digest) {
  std::string text = cert_run("openssl x509 -noout -fingerprint -" + std::string(digest) + " -in " + pem);
  // Keeps what follows the first equals sign. With none, npos + 1 wraps to 0 and the whole text
  // stays.
  text = text.substr(text.find('=') + 1);
  std::string out;
  for (char c : text) {
    // Through unsigned char, because tolower is undefined for negative char values.
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class CertificateFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, when no fixture object exists yet, hence the
  // static directory pointer. A failed ASSERT leaves the function at once.
  static void SetUpTestSuite() {
    dir_ = new zul::test::TempDir();
    const std::string make = std::string(ZULVIEWER_TEST_DATA "/make-cert.sh ") + dir_->path() + " ";
    // The arguments are the directory, the file stem, the common name and, optionally, the start
    // and end of validity in UTC. The stem gives the .pem and .der names used below.
    ASSERT_EQ(std::system((make + "self self.test").c_str()), 0);
    ASSERT_EQ(std::system((make + "old old.test 20200101000000Z 20200201000000Z").c_str()), 0);
    ASSERT_EQ(std::system((make + "future future.test 20990101000000Z 20991231000000Z").c_str()), 0);
    ASSERT_EQ(std::system((make + "other wrong-name.test").c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string pem(const char *name) { return dir_->path() + "/" + name + ".pem"; }
  // The bytes passed in belong to a local string and are gone after the return, so the result must
  // not point into them.
  static std::optional<Certificate> load_der(const char *name) {
    const std::string der = cert_read(dir_->path() + "/" + name + ".der");
    return Certificate::from_der({reinterpret_cast<const std::uint8_t *>(der.data()), der.size()});
  }
  static zul::test::TempDir *dir_;
};
zul::test::TempDir *CertificateFiles::dir_ = nullptr;

TEST_F(CertificateFiles, FieldsMatchOpenssl) {
  for (const char *name : {"self", "old", "future", "other"}) {
    auto c = load_der(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->sha256_fingerprint, cert_openssl_fingerprint(pem(name), "sha256")) << name;
    EXPECT_EQ(c->sha1_fingerprint, cert_openssl_fingerprint(pem(name), "sha1")) << name;
    // The multiline form puts each name part on its own line; sed prints only the text after
    // "commonName =".
    const std::string cn = cert_run("openssl x509 -noout -subject -nameopt multiline -in " + pem(name) +
                                    " | sed -n 's/^ *commonName *= //p'");
    EXPECT_EQ(c->subject, cn);
    // Subject and issuer carry the same name in all four certificates, so one value checks both.
    EXPECT_EQ(c->issuer, cn);
    // With -checkend 0 openssl exits non-zero when the end date has passed. The start date plays
    // no part, so "future" counts as not expired on both sides.
    const bool openssl_expired = std::system(("openssl x509 -noout -checkend 0 -in " + pem(name) + " >/dev/null").c_str()) != 0;
    EXPECT_EQ(c->is_expired(), openssl_expired) << name;
    for (const char *which : {"startdate", "enddate"}) {
      // Drops the label before the equals sign and has date turn the rest into seconds since 1970,
      // the unit of not_before and not_after.
      const std::string seconds = cert_run("date -u +%s -d \"$(openssl x509 -noout -" + std::string(which) + " -in " +
                                           pem(name) + " | cut -d= -f2)\"");
      const auto ours = std::string(which) == "startdate" ? c->not_before : c->not_after;
      ASSERT_TRUE(ours);
      EXPECT_EQ(std::to_string(*ours), seconds) << name << " " << which;
    }
    // The fingerprint is taken over the DER bytes, so the PEM form of the same certificate must
    // give the same one.
    auto from_pem = Certificate::from_pem(cert_read(pem(name)));
    ASSERT_TRUE(from_pem);
    EXPECT_EQ(from_pem->sha256_fingerprint, c->sha256_fingerprint);
  }
  auto old = load_der("old");
  EXPECT_EQ(old->not_before, 1577836800);  // 2020-01-01T00:00:00Z
  EXPECT_EQ(old->not_after, 1580515200);   // 2020-02-01T00:00:00Z
  EXPECT_TRUE(old->is_expired());
  auto future = load_der("future");
  EXPECT_FALSE(future->is_expired());
  EXPECT_GT(*future->not_before, std::time(nullptr));
  EXPECT_EQ(load_der("other")->subject, "wrong-name.test");
}

TEST_F(CertificateFiles, PemIsTolerantButNeedsItsArmour) {
  const std::string text = cert_read(pem("self"));
  auto want = Certificate::from_pem(text);
  ASSERT_TRUE(want);
  std::string noisy = "garbage before\r\n" + text;
  // Extra line breaks and blanks inside the Base64 body.
  const auto body = noisy.find("-----\n") + 6;
  // The offset skips the five dashes and the line end of the header. Ten characters further is two
  // Base64 groups of four plus two, so the break falls inside a group, not between groups.
  noisy.insert(body + 10, "\r\n \t\n");
  EXPECT_EQ(Certificate::from_pem(noisy)->sha256_fingerprint, want->sha256_fingerprint);
  const auto footer = text.find("-----END");
  // The footer is cut off here, and the header line in the next check; each alone makes the text
  // unusable.
  EXPECT_EQ(Certificate::from_pem(text.substr(0, footer)), std::nullopt);
  EXPECT_EQ(Certificate::from_pem(text.substr(text.find('\n') + 1)), std::nullopt);
  // Both markers are there but in the wrong order, so finding each one is not enough.
  EXPECT_EQ(Certificate::from_pem("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n"), std::nullopt);
  // Valid armour and valid Base64, but the three zero bytes it decodes to are no certificate.
  EXPECT_EQ(Certificate::from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), std::nullopt);
  EXPECT_EQ(Certificate::from_der({}), std::nullopt);
}

TEST(CertificateValues, LabelsAndValidity) {
  Certificate c;
  c.sha1_fingerprint = std::string(40, 'a');
  const std::string label = c.sha1_label();
  // 40 hex digits make 20 pairs: 40 characters, 19 hyphens and one line break after the tenth
  // pair.
  EXPECT_EQ(label.size(), 60u);
  EXPECT_EQ(label, "AA-AA-AA-AA-AA-AA-AA-AA-AA-AA-\nAA-AA-AA-AA-AA-AA-AA-AA-AA-AA");
  EXPECT_EQ(c.validity_text(), std::nullopt);
  c.not_before = 1577880000;  // mid-day UTC, the same date in every zone
  // One end of the period is not enough; the text needs both dates.
  EXPECT_EQ(c.validity_text(), std::nullopt);
  c.not_after = 1580558400;
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(c.validity_text(), "Jan 1, 2020 \xE2\x86\x92 Feb 1, 2020");
  // Without an end date a certificate does not count as expired.
  EXPECT_FALSE(Certificate{}.is_expired());
}

TEST(CertificateValues, FlagsFromMask) {
  const auto none = CertificateFlags::from_mask(0);
  EXPECT_TRUE(none.none);
  EXPECT_EQ(none, (CertificateFlags{.none = true}));
  // 0x18 is 8 + 16, bits 3 and 4.
  EXPECT_EQ(CertificateFlags::from_mask(0x18), (CertificateFlags{.expired = true, .unknown_ca = true}));
  // An unknown bit sets no flag, yet the mask is not zero, so "none" stays false too.
  EXPECT_EQ(CertificateFlags::from_mask(0x80), CertificateFlags{});
}

TEST(CertificateValues, AcceptanceOverEveryFlagPair) {
  // bit 0 revoked, 1 bad identity, 2 not activated, 3 expired, 4 unknown CA,
  // 5 insecure, 6 generic error.
  auto want = [](std::uint32_t mask) {
    // The order of the tests is the precedence, strictest first. Mask 10, bad identity with
    // expired, matches 8 before 2 is looked at and gives AlwaysPrompt.
    if (mask & 1) return CertificateAcceptance::Blocking;
    if (mask & (4 | 8 | 32)) return CertificateAcceptance::AlwaysPrompt;
    if (mask & (2 | 16 | 64)) return CertificateAcceptance::Overridable;
    return CertificateAcceptance::Blocking;
  };
  // Covers the 7 single flags and their 21 pairs.
  for (unsigned a = 0; a < 7; ++a) {
    EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(1u << a)), want(1u << a)) << a;
    for (unsigned b = a + 1; b < 7; ++b) {
      const std::uint32_t mask = (1u << a) | (1u << b);
      EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(mask)), want(mask)) << a << "," << b;
    }
  }
  // Revoked stays blocking whatever comes with it.
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(1 | 8)), CertificateAcceptance::Blocking);
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(0x7F)), CertificateAcceptance::Blocking);
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(1)), CertificateAcceptance::Blocking);
  // No flags at all is Blocking as well, not a pass.
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(0)), CertificateAcceptance::Blocking);
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(16)), CertificateAcceptance::Overridable);
  // Bits above the seven known ones change nothing.
  EXPECT_EQ(certificate_acceptance(CertificateFlags::from_mask(1 | 0x100)), CertificateAcceptance::Blocking);
}

TEST(CertificateValues, CanonicalHosts) {
  EXPECT_EQ(canonical_host("[FE80::1]"), "fe80::1");
  EXPECT_EQ(canonical_host("Host.Example.COM"), "host.example.com");
  // The literal is split because a hex escape would otherwise take in the "c" that follows it.
  EXPECT_EQ(canonical_host("B\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(canonical_host("10.0.0.1"), "10.0.0.1");
}

class KnownHostsTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "support/known_hosts.json"; }
  // Can be called again in one test: mkdir then fails without effect and the file is overwritten.
  // The stream is a temporary, so the text is on disk when this returns.
  void write(const std::string &text) {
    ::mkdir((dir_ / "support").c_str(), 0700);
    std::ofstream(path()) << text;
  }
  // parse throws on malformed text, so call this only when the file should hold valid JSON.
  nlohmann::json read() const { return nlohmann::json::parse(cert_read(path())); }
  zul::test::TempDir dir_;
};

TEST_F(KnownHostsTest, KeepsForeignEntriesAndWritesPrivately) {
  const std::string sha1(40, 'b');
  const std::string fp(64, 'c');
  write(R"({"old.example":{"date":"2020-01-01T00:00:00.000000Z","fingerprint":")" + sha1 +
        R"(","note":"kept"},"good.example":{"fingerprint":")" + std::string(64, 'd') + R"("}})");
  CertificateStore store(path());
  EXPECT_EQ(store["old.example"], std::nullopt);  // not a SHA-256 fingerprint
  // Lookups ignore case, and below a bracketed IPv6 address is stored under its plain lower-case
  // form.
  EXPECT_EQ(store["GOOD.example"], std::string(64, 'd'));
  store.add("[FE80::1]", fp);
  EXPECT_EQ(store["fe80::1"], fp);
  // add rewrote the file. The old entry, which the store would not return, must still be there
  // with its extra field.
  const auto json = read();
  EXPECT_EQ(json["old.example"]["note"], "kept");
  EXPECT_EQ(json["old.example"]["fingerprint"], sha1);
  EXPECT_EQ(json["fe80::1"].size(), 2u);
  EXPECT_EQ(json["fe80::1"]["fingerprint"], fp);
  const std::string date = json["fe80::1"]["date"];
  // The form 2020-01-01T00:00:00.000000Z has 27 characters.
  EXPECT_EQ(date.size(), 27u);
  EXPECT_EQ(date.back(), 'Z');
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = cert_read(path());
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(cert_run("jq -r '.[\"fe80::1\"].fingerprint' " + path()), fp);
  // A new store has only the file to go by, so this shows the entry was saved.
  EXPECT_EQ(CertificateStore(path())["fe80::1"], fp);
}

// A file the store cannot use reads as empty, and is kept beside itself
// byte for byte before the first trusted certificate is written: the hosts
// the person trusted in it are not lost.
TEST_F(KnownHostsTest, MalformedFilesReadAsEmptyAndAreKeptAside) {
  const auto kept = [this] {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "support"))
      if (e.path().filename().string().starts_with("known_hosts.json.broken-")) out.push_back(cert_read(e.path()));
    return out;
  };
  // Valid JSON, but an array where an object keyed by host is expected.
  write("[1, 2]");
  CertificateStore store(path());
  EXPECT_TRUE(store.entries().empty());
  EXPECT_TRUE(kept().empty());  // reading changes nothing on disk
  store.add("h", std::string(64, 'e'));
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(kept(), std::vector<std::string>{"[1, 2]"});
  // A usable file is never moved.
  store.add("h2", std::string(64, 'e'));
  EXPECT_EQ(kept().size(), 1u);
  EXPECT_EQ(read().size(), 2u);
  // Clears the first copy so that the next check finds only the one made from the second broken
  // file.
  for (const auto &e : std::filesystem::directory_iterator(dir_ / "support"))
    if (e.path().filename().string().starts_with("known_hosts.json.broken-")) std::filesystem::remove(e.path());
  write("{not json");
  EXPECT_TRUE(CertificateStore(path()).entries().empty());
  CertificateStore again(path());
  again.add("h", std::string(64, 'f'));
  // The same host again replaces its entry, and the file is usable by now, so no second copy is
  // set aside.
  again.add("h", std::string(64, '0'));
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(read()["h"]["fingerprint"], std::string(64, '0'));
  EXPECT_EQ(kept(), std::vector<std::string>{"{not json"});
  CertificateStore::reset(path());
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  CertificateStore::reset(path());  // a missing file is fine
}

TEST_F(KnownHostsTest, TemporaryStore) {
  write(R"({"a":{"fingerprint":")" + std::string(64, '1') + R"("}})");
  EXPECT_EQ(CertificateStore::temporary_store("h", std::string(64, '2'), path()), std::nullopt);  // no folder yet
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  // From here until teardown there is a folder, so the call that gave nothing above now succeeds.
  AppTempDir::setup();
  auto temp = CertificateStore::temporary_store("H", std::string(64, '2'), path());
  ASSERT_TRUE(temp);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(temp->rfind(*AppTempDir::path() + "/zul_known_hosts_", 0), 0u);
  EXPECT_EQ(temp->substr(temp->size() - 5), ".json");
  const auto json = nlohmann::json::parse(cert_read(*temp));
  // The temporary file holds the permanent entries plus the new host, stored in lower case.
  EXPECT_EQ(json["a"]["fingerprint"], std::string(64, '1'));
  EXPECT_EQ(json["h"]["fingerprint"], std::string(64, '2'));
  EXPECT_EQ(read().size(), 1u);  // the permanent file is unchanged
  EXPECT_EQ(AppTempDir::slot_count(), 1u);
  // Unregistering also deletes the file.
  AppTempDir::unregister_file(*temp);
  EXPECT_NE(::access(temp->c_str(), F_OK), 0);
  AppTempDir::teardown();
}

}  // namespace
}  // namespace zul::viewer
