// Resource identifiers, download error texts and codes, resource URLs, the
// safe local file name and the names tried when the wanted one is taken.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "zul/session/resource.hpp"
#include "zul/session/resource_handler.hpp"
#include "zul/zul-main-channel.h"
#include "zul/zul-resource.h"

// Exercises resource handling from the C boxed types down to the helpers that build error texts,
// URLs and file names. The handler tests register a resource with download_resource, then read the
// same state back through the downloads stream, is_registered or resource_url, so registration has
// to come first. The remaining tests are mostly tables of input and exact expected output, and one
// feeds generated names to sanitize_file_name and checks rules instead of fixed results.
extern "C" int zul_resource_c_header_check(void);

namespace zul::session {
namespace {

TEST(ResourceCHeader, BoxedTypesRegisterFromC) { EXPECT_TRUE(zul_resource_c_header_check()); }

// Reaches one handler by three routes: the downloader interface registers, the stream taken from
// the handler reports, and the handler recovered from the interface answers queries. Agreement
// between them shows that they share state.
TEST(ResourceHandlerBoxed, TheConnectionsViewRegistersMainChannelResources) {
  ResourceHandlerSettings s;
  s.host = "h";
  s.download_folder = "/tmp";
  ResourceHandler h(std::move(s));
  // Taken before the registration, so the id sent by download_resource is already waiting when
  // try_recv looks for it without blocking.
  DownloadStream printers = h.downloads(ResourceDomain::Printer);
  std::shared_ptr<ResourceDownloader> downloader = as_resource_downloader(h);
  ZulResource *boxed = zul_resource_new(ZUL_RESOURCE_DOMAIN_PRINTER, "17");
  EXPECT_TRUE(downloader->download_resource(9, boxed, "tok", std::string("ext")).is_ok());
  // The same domain and id count as a duplicate even though the last argument differs from the
  // first call.
  auto again = downloader->download_resource(9, boxed, "tok", std::nullopt);
  ASSERT_TRUE(again.is_err());
  ASSERT_NE(again.error(), nullptr);
  EXPECT_STREQ(again.error()->message, "Duplicate notification received of resource 'printer:17'");
  // Freed before the checks below, so what they read cannot depend on the caller's boxed resource
  // staying alive.
  zul_resource_free(boxed);
  // The stream was asked for one domain, so it carries the bare id "17" and not "printer:17".
  EXPECT_EQ(printers.try_recv().value(), "17");
  auto back = resource_handler_of(downloader);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_registered(Resource(ResourceDomain::Printer, "17")));
  auto url = back->resource_url(Resource(ResourceDomain::Printer, "17"));
  ASSERT_TRUE(url.is_ok());
  // Port 443 appears although the settings never set one. The 9 is the connection id given to
  // download_resource, and the unset session id leaves the double slash before it.
  EXPECT_EQ(url.value(), "https://h:443/resource/printer//9/17") << "an empty session id stays an empty segment";
}

TEST(ResourceHandlerBoxed, CopiesShareOneHandler) {
  ResourceHandlerSettings s;
  s.host = "h";
  s.download_folder = "/tmp";
  ResourceHandler h(std::move(s));
  ZulResourceHandler *boxed = h.to_boxed();
  // The first boxed value is freed right after the copy, so the copy must hold its own claim on
  // the handler.
  auto *copy = static_cast<ZulResourceHandler *>(g_boxed_copy(zul_resource_handler_get_type(), boxed));
  g_boxed_free(zul_resource_handler_get_type(), boxed);
  // Registered through h after the copy was made: the copy sees it only if it refers to the same
  // handler, not to a snapshot.
  ASSERT_TRUE(h.download_resource(1, Resource(ResourceDomain::File, "x"), "t", std::nullopt).is_ok());
  EXPECT_TRUE(ResourceHandler::from_boxed(copy).is_registered(Resource(ResourceDomain::File, "x")));
  g_boxed_free(zul_resource_handler_get_type(), copy);
}

TEST(ResourceDomain, ParsesOnlyTheExactTexts) {
  struct Case {
    const char *text;
    std::optional<ResourceDomain> domain;
  };
  // Matching is exact: a capital letter, a trailing space or an empty text gives an error that
  // quotes the input unchanged.
  for (const Case &c : std::vector<Case>{{"file", ResourceDomain::File},
                                         {"printer", ResourceDomain::Printer},
                                         {"Printer", std::nullopt},
                                         {"", std::nullopt},
                                         {"file ", std::nullopt}}) {
    auto r = resource_domain_from_str(c.text);
    if (c.domain) {
      ASSERT_TRUE(r.is_ok()) << c.text;
      EXPECT_EQ(r.value(), *c.domain);
      // The accepted texts must also survive the way back, so parsing and to_text stay each
      // other's inverse.
      EXPECT_EQ(to_text(*c.domain), c.text);
    } else {
      ASSERT_FALSE(r.is_ok()) << c.text;
      EXPECT_EQ(r.error(), std::string("Unsupported resource domain '") + c.text + "'");
    }
  }
}

TEST(Resource, TextFormEqualityAndHash) {
  Resource file(ResourceDomain::File, "42");
  Resource printer(ResourceDomain::Printer, "42");
  EXPECT_EQ(file.to_string(), "file:42");
  EXPECT_EQ(Resource(ResourceDomain::Printer, "17").to_string(), "printer:17");
  EXPECT_NE(file, printer);
  EXPECT_EQ(file, Resource(ResourceDomain::File, "42"));
  // Equal resources must hash alike or lookups in hashed containers would miss them. Differing
  // hashes for unequal resources are not demanded, since collisions are allowed.
  EXPECT_EQ(ResourceHash{}(file), ResourceHash{}(Resource(ResourceDomain::File, "42")));
}

TEST(DownloadError, TextsAndGErrorCodes) {
  DownloadError create{DownloadError::Kind::CreatePartFile, "", std::nullopt};
  // Text and code both come from the same errno: EACCES gives "Permission denied (os error 13)"
  // and G_IO_ERROR_PERMISSION_DENIED.
  create.cause = OsError::from_errno(EACCES).text;
  create.io_code = OsError::from_errno(EACCES).io_code;
  struct Case {
    DownloadError error;
    std::string text;
    int code;
  };
  // Carries G_IO_ERROR_NOT_FOUND on purpose: the table expects G_IO_ERROR_FAILED, so the stored
  // code must be ignored for this kind.
  DownloadError read{DownloadError::Kind::ReadBody, "connection reset", G_IO_ERROR_NOT_FOUND};
  DownloadError write{DownloadError::Kind::WriteBody, OsError::from_errno(ENOSPC).text, G_IO_ERROR_NO_SPACE};
  // Without a stored code the GError falls back to G_IO_ERROR_FAILED, while the kind still chooses
  // the text in front of the cause.
  DownloadError rename_custom{DownloadError::Kind::RenamePartFile, "maximum retry reached", std::nullopt};
  for (const Case &c : std::vector<Case>{
           {create, "Unable to create partial file: Permission denied (os error 13)", G_IO_ERROR_PERMISSION_DENIED},
           // A body read error is no operating-system error, whatever it holds.
           {read, "error reading HTTP body response: connection reset", G_IO_ERROR_FAILED},
           {write, "error writing HTTP body response: No space left on device (os error 28)", G_IO_ERROR_NO_SPACE},
           {DownloadError::incomplete(1000, 1200), "Download failed: transferred 1000 / 1200 bytes", G_IO_ERROR_FAILED},
           {rename_custom, "Unable to rename partial file: maximum retry reached", G_IO_ERROR_FAILED},
       }) {
    EXPECT_EQ(c.error.text(), c.text);
    // The caller owns the returned GError, hence the g_error_free at the end of each round.
    GError *e = c.error.to_gerror();
    EXPECT_EQ(e->domain, G_IO_ERROR);
    EXPECT_EQ(e->code, c.code) << c.text;
    EXPECT_EQ(std::string(e->message), c.text);
    g_error_free(e);
  }
}

TEST(ResourceUrl, BaseUrlVectors) {
  EXPECT_EQ(resource_base_url("h", 8443, "/web"), "https://h:8443/web/resource");
  EXPECT_EQ(resource_base_url("h", 8443, ""), "https://h:8443/resource");
  // An IPv6 host is bracketed, or its colons would read as the port.
  EXPECT_EQ(resource_base_url("::1", 443, ""), "https://[::1]:443/resource");
  // A host that already has brackets keeps one pair and does not become "[[fe80::1]]".
  EXPECT_EQ(resource_base_url("[fe80::1]", 443, ""), "https://[fe80::1]:443/resource");
}

TEST(ResourceUrl, EncodesSessionAndResourceIds) {
  struct Case {
    ResourceDomain domain;
    std::string id;
    std::string session;
    std::uint32_t connection;
    std::string url;
  };
  const std::string base = "https://h:8443/resource";
  // The session id is base64 with its padding kept, so "ab" becomes "YWI=", and the resource id is
  // percent-encoded byte by byte. The bytes FB FF BF split into the six-bit values 62, 63, 62, 63,
  // giving "+/+/", of which only the slashes are escaped. An id such as "../.." thus stays a
  // single segment.
  for (const Case &c : std::vector<Case>{
           {ResourceDomain::Printer, "17", "abc", 7, base + "/printer/YWJj/7/17"},
           {ResourceDomain::File, "a b/c", "ab", 0, base + "/file/YWI=/0/a%20b%2Fc"},
           // A "/" of the base64 alphabet would split the path segment.
           {ResourceDomain::File, "x", "\xfb\xff\xbf", 4294967295u, base + "/file/+%2F+%2F/4294967295/x"},
           {ResourceDomain::File, "../..", "s", 1, base + "/file/cw==/1/%2E%2E%2F%2E%2E"},
           {ResourceDomain::File, "\xc3\xa9?#%", "s", 1, base + "/file/cw==/1/%C3%A9%3F%23%25"},
       }) {
    EXPECT_EQ(resource_url(base, Resource(c.domain, c.id), c.session, c.connection), c.url);
  }
}

TEST(ResourceUrl, HandlerParsesItsUrlsAndRefusesUnknownResources) {
  ResourceHandlerSettings s;
  s.host = "fe80::2";
  s.web_port = 9443;
  s.web_url_path = "/gw";
  s.session_id = "sess";
  s.download_folder = "/tmp";
  ResourceHandler h(std::move(s));
  Resource r(ResourceDomain::File, "doc 1");
  // A URL exists only for a registered resource, because the connection id in it is supplied by
  // download_resource. Before that call the lookup fails, and the message names the id unencoded.
  auto unknown = h.resource_url(r);
  ASSERT_TRUE(unknown.is_err());
  ASSERT_NE(unknown.error(), nullptr);
  EXPECT_STREQ(unknown.error()->message, "No download found for resource 'file:doc 1'");
  ASSERT_TRUE(h.download_resource(3, r, "tok", std::nullopt).is_ok());
  auto url = h.resource_url(r);
  ASSERT_TRUE(url.is_ok()) << url.error()->message;
  // Every part has its source: bracketed host, port and "/gw" from the settings, "sess" as
  // "c2Vzcw==", 3 from the registration, and the space in the id as "%20".
  EXPECT_EQ(url.value(), "https://[fe80::2]:9443/gw/resource/file/c2Vzcw==/3/doc%201");
}

TEST(FileName, HostileNamesStayInsideTheFolder) {
  struct Case {
    std::string server;
    std::string saved;
  };
  using namespace std::string_literals;
  // The order of the clean-up steps shows in the mixed cases. "x.desktop/" must lose its slash
  // before the ending is judged, or no ".txt" would be added. In "c1\xc2\n\x85x" dropping the
  // newline joins C2 and 85 into a control character, which has to go as well. Rows with an
  // embedded NUL use the s suffix, since a plain literal would end at that byte.
  for (const Case &c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"a/b/../x.pdf", "x.pdf"},
           {"../..", "download"},
           {"", "download"},
           {".", "download"},
           {"..", "download"},
           {"...", "download"},
           {"/", "download"},
           {"///", "download"},
           {"/etc/passwd", "passwd"},
           {"../../../../home/user/.bashrc", "bashrc"},
           // Dotfiles and launchers are renamed: nothing saved is read or
           // started by a shell or the desktop.
           {".profile", "profile"},
           {".bash_profile", "bash_profile"},
           {"...zshrc", "zshrc"},
           {".config", "config"},
           {"evil.desktop", "evil.desktop.txt"},
           {"Evil.DESKTOP", "Evil.DESKTOP.txt"},
           {".desktop", "desktop"},
           {"x.desktop.txt", "x.desktop.txt"},
           {"x.desktop/", "x.desktop.txt"},
           {"dir/", "dir"},
           {"dir/.", "dir"},
           {"a/..", "download"},
           {"x\0y.pdf"s, "xy.pdf"},
           {".\0."s, "download"},
           {"..\0/"s, "download"},
           {"evil\n.pdf", "evil.pdf"},
           {"tab\there\x7f.txt", "tabhere.txt"},
           {"esc\x1b[31m.txt", "esc[31m.txt"},
           {"c1\xc2\x85x", "c1x"},
           {"c1\xc2\n\x85x", "c1x"},
           // Not separators on this system: kept as they are.
           // (its leading dots would hide it: they go)
           {"..\\..\\win.ini", "\\..\\win.ini"},
           {"C:report.pdf", "C:report.pdf"},
           {"caf\xc3\xa9 menu.pdf", "caf\xc3\xa9 menu.pdf"},
           {"..hidden", "hidden"},
       }) {
    const std::string saved = sanitize_file_name(c.server);
    // The byte count is printed too, because NUL and control bytes in the name may not show in the
    // output.
    EXPECT_EQ(saved, c.saved) << "server sent " << c.server.size() << " bytes: " << c.server;
    EXPECT_EQ(saved.find('/'), std::string::npos);
    EXPECT_NE(saved, "..");
    EXPECT_NE(saved, ".");
    // The unsigned type matters: with a signed char, the bytes of "é" would be negative and fail
    // the lower bound.
    for (unsigned char ch : saved) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << saved;
  }
}

// Names built from the pieces an attacker would use, seeded so a failure
// repeats: the result is always one plain component of the folder.
TEST(FileName, NoGeneratedNameLeavesTheFolder) {
  // C2 and 85 are also listed apart, so that joining pieces can form the pair, even across a byte
  // that gets removed. The NUL is built by length because the literal "\0" would convert to an
  // empty string.
  const std::vector<std::string> pieces{"/", ".", "..", "\\", "a", "\xc2\x85", "\xc2", std::string(1, '\0'),
                                        "\n", "\x7f", "\x1b", " ", "~", "C:", "%2F", "\xe2\x80\xae", "\x85"};
  GRand *rand = g_rand_new_with_seed(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    // The upper bound is exclusive, so a name has 0 to 8 pieces. Zero gives the empty name, which
    // must still yield a usable result.
    const int n = g_rand_int_range(rand, 0, 9);
    for (int k = 0; k < n; ++k) name += pieces[g_rand_int_range(rand, 0, static_cast<gint32>(pieces.size()))];
    const std::string saved = sanitize_file_name(name);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved.find('/'), std::string::npos) << name;
    // Rejects names made of dots alone, whatever their number, and so covers both "." and "..".
    ASSERT_NE(saved.find_first_not_of('.'), std::string::npos) << name;
    for (std::size_t k = 0; k < saved.size(); ++k) {
      const auto c = static_cast<unsigned char>(saved[k]);
      ASSERT_TRUE(c >= 0x20 && c != 0x7F) << name;
      // C2 followed by 80 to 9F is the UTF-8 form of the control characters U+0080 to U+009F,
      // which the single-byte check above lets through. C2 A0 would pass, and so does a C2 at the
      // very end, where no next byte exists.
      if (c == 0xC2 && k + 1 < saved.size()) {
        const auto next = static_cast<unsigned char>(saved[k + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << name;
      }
    }
  }
  g_rand_free(rand);
}

TEST(FileName, CandidateNames) {
  struct Case {
    std::string name;
    std::string first_alternative;
    std::string last;
  };
  // The number goes before the last dot only, so "archive.tar.gz" gives "archive.tar (1).gz". A
  // leading dot does not start an extension: ".profile" gets its number at the end.
  for (const Case &c : std::vector<Case>{{"report.pdf", "report (1).pdf", "report (99).pdf"},
                                         {"notes", "notes (1)", "notes (99)"},
                                         {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (99).gz"},
                                         {".profile", ".profile (1)", ".profile (99)"},
                                         {".profile.bak", ".profile (1).bak", ".profile (99).bak"}}) {
    auto names = candidate_names(c.name);
    // The wanted name plus 99 numbered ones, so index and number agree. Must hold before the
    // indexing below.
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0], c.name);
    EXPECT_EQ(names[1], c.first_alternative);
    EXPECT_EQ(names[99], c.last);
  }
}

TEST(DownloadRetries, DelaysDoubleFrom40msUpTo2560ms) {
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(download_retry_delays(2, 0), (std::vector<ms>{ms(40), ms(80)}));
  EXPECT_EQ(download_retry_delays(0, 3), (std::vector<ms>{ms(40), ms(80), ms(160)}));
  EXPECT_TRUE(download_retry_delays(0, 0).empty());
  // Counts of 9 and 1 give nine delays, so the two are not added. Doubling from 40 reaches 2560 at
  // the seventh delay, and the eighth and ninth stay there.
  auto nine = download_retry_delays(9, 1);
  EXPECT_EQ(nine, (std::vector<ms>{ms(40), ms(80), ms(160), ms(320), ms(640), ms(1280), ms(2560), ms(2560),
                                   ms(2560)}));
}

TEST(HeaderValue, AllowsTabAndVisibleBytesOnly) {
  // Bytes from 80 upwards pass, so the check is not limited to ASCII.
  EXPECT_TRUE(is_valid_header_value("abc\tdef \x80\xff"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  // Built with an explicit length, as a plain literal would stop at the NUL and test only "a".
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace zul::session
