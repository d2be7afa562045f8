// Downloads of announced resources against a real HTTPS server on loopback
// (the transport's HTTP server, with a self-signed certificate that the
// known-hosts store pins): the request the server sees, retries and their
// waits, refusals, the free-space check, file names, cancellation, discards
// and a proxy route through tinyproxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wuk/wuk-http.h>
#include <wuk/wuk-identity.h>
#include <zul/testing/main_loop.hpp>
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/temp_dir.h"
#include <zul/log.hpp>

#include "../../../transport/src/tls/platform/trust.h"
#include "../../../transport/tests/common/localhost_cert.h"
#include "zul/session/certificate_store.hpp"
#include "zul/session/connector.hpp"
#include <zul/testing/free_port.hpp>

#include "tinyproxy.hpp"
#include <zul/testing/process.hpp>
#include <zul/testing/resource_http_server.hpp>
#include "zul/session/resource_download.hpp"
#include "zul/session/resource_handler.hpp"
#include "support/peer_skip.hpp"

namespace zul::session {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read_text_file(const std::string &path) { return zul::test::read_file(path); }
// The names in a folder, sorted.
std::vector<std::string> folder_entries(const std::string &dir) { return zul::test::list_dir(dir); }

// Pumps the default main context until `done` holds or 10 s pass.
using zul::testing::iterate_until;

// The HTTPS server: records every request and answers through `respond`
// (the one of testing/server), here with the self-signed localhost
// certificate that the known-hosts store pins.
class Server : public zul::testing::ResourceHttpServer {
 public:
  Server()
      : ResourceHttpServer(wuk::test::localhost_cert_dir() + "/cert.pem", wuk::test::localhost_cert_dir() + "/key.pem") {}
  Server(std::string cert, std::string key) : ResourceHttpServer(std::move(cert), std::move(key)) {}
};
using zul::testing::answer_file;
using zul::testing::answer_status;
using zul::testing::SeenRequest;

struct DownloadOutcome {
  bool finished = false;
  std::optional<std::string> path;
  int code = -1;
  std::string message;
};

class ResourceDownload : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = folder_dir_.path(); }

  ResourceHandler make_handler(std::uint32_t failure_retries = 0, std::uint32_t block_retries = 0,
                               Proxy proxy = Proxy(), bool pin = true, std::uint16_t port = 0) {
    ResourceHandlerSettings s;
    s.proxy = std::move(proxy);
    s.host = "127.0.0.1";
    s.web_port = port ? port : server_.port();
    s.session_id = "session-1";
    s.download_folder = folder_;
    s.failure_retry_attempts = failure_retries;
    s.block_retry_attempts = block_retries;
    if (pin) {
      auto store = CertificateStore::new_transient();
      auto cert = Certificate::from_pem(server_.cert_pem());
      EXPECT_TRUE(cert.is_ok());
      store.add("127.0.0.1", cert.value(), false);
      s.certificate_store = store;
    }
    return ResourceHandler(std::move(s));
  }

  void announce(ResourceHandler &h, const Resource &r, std::optional<std::string> extension_data = std::nullopt) {
    ASSERT_TRUE(h.download_resource(5, r, "tok+1 &", std::move(extension_data)).is_ok());
  }

  DownloadOutcome run(ResourceHandler &h, const Resource &r, std::optional<std::string> formats = std::nullopt,
              std::optional<ProgressSender> progress = std::nullopt,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    DownloadOutcome out;
    h.download(r, timeout, std::move(formats), std::move(progress),
               [&out](wuk::Result<std::string, wuk::capi::GErrorPtr> saved) {
                 out.finished = true;
                 if (saved.is_ok()) {
                   out.path = std::move(saved).value();
                 } else {
                   out.code = saved.error()->code;
                   out.message = saved.error()->message;
                 }
               });
    EXPECT_FALSE(out.finished) << "reported inside the call";
    EXPECT_TRUE(iterate_until([&] { return out.finished; }));
    return out;
  }

  Server server_;
  zul::test::TempDir folder_dir_;
  std::string folder_;
  Resource printer_{ResourceDomain::Printer, "job 7"};
};

TEST_F(ResourceDownload, PostsTheTokenAndSavesTheBodyWithProgress) {
  const std::string body(1000, 'x');
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=\"report.pdf\"", body); };
  auto h = make_handler();
  announce(h, printer_, "ext-1");
  auto [tx, rx] = wuk::rt::unbounded_channel<DownloadProgress>();
  DownloadOutcome out = run(h, printer_, "pdf", std::move(tx));
  ASSERT_TRUE(out.path) << out.message;
  EXPECT_EQ(*out.path, folder_ + "/report.pdf");
  EXPECT_EQ(read_text_file(*out.path), body);
  EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"report.pdf"});
  EXPECT_FALSE(h.is_registered(printer_));
  // A print job is the person's document: nobody else on the machine reads
  // it (it was 0644).
  struct stat st {};
  ASSERT_EQ(::stat(out.path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(server_.requests.size(), 1u);
  const SeenRequest &req = server_.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/resource/printer/c2Vzc2lvbi0x/5/job%207");
  EXPECT_EQ(req.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body, "token=tok%2B1+%26&formats=pdf");
  EXPECT_EQ(req.extension_data, "ext-1");
  EXPECT_EQ(req.user_agent, "ZUL/2026.0 (r15662)");
  EXPECT_FALSE(req.accept_encoding) << "the body is saved as sent";

  std::vector<DownloadProgress> seen;
  for (;;) {
    auto item = rx.try_recv();
    if (!item.is_ok()) {
      EXPECT_EQ(item.error(), wuk::rt::TryRecvError::Disconnected) << "the queue ends with the download";
      break;
    }
    seen.push_back(item.value());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (DownloadProgress{1000, 1000}));
}

TEST_F(ResourceDownload, TakenNamesAreSkipped) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=report.pdf", "new"); };
  g_file_set_contents((folder_ + "/report.pdf").c_str(), "old", -1, nullptr);
  g_file_set_contents((folder_ + "/report (1).pdf").c_str(), "older", -1, nullptr);
  auto h = make_handler();
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  EXPECT_EQ(*out.path, folder_ + "/report (2).pdf");
  EXPECT_EQ(read_text_file(folder_ + "/report.pdf"), "old");
  EXPECT_EQ(read_text_file(folder_ + "/report (1).pdf"), "older");
  EXPECT_EQ(read_text_file(*out.path), "new");
}

TEST_F(ResourceDownload, AllHundredNamesTakenFailsAndLeavesNoPartFile) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=notes", "n"); };
  for (const std::string &name : candidate_names("notes"))
    g_file_set_contents((folder_ + "/" + name).c_str(), "", -1, nullptr);
  auto h = make_handler();
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  EXPECT_FALSE(out.path);
  EXPECT_EQ(out.code, G_IO_ERROR_FAILED);
  EXPECT_EQ(out.message, "Unable to rename partial file: maximum retry reached");
  EXPECT_EQ(folder_entries(folder_).size(), 100u);
}

TEST_F(ResourceDownload, ServerNamesAreSanitised) {
  struct Case {
    std::string disposition;
    std::string saved;
  };
  for (const Case &c : std::vector<Case>{
           {"attachment; filename=\"../../etc/evil.sh\"", "evil.sh"},
           {"attachment; filename=\"..\"", "download"},
           {"attachment; filename*=UTF-8''..%2F..%2Fup.txt", "up.txt"},
           {"attachment; filename*=UTF-8''%2Fetc%2Fpasswd", "passwd"},
           {"attachment; filename*=UTF-8''bell%07%0A.txt", "bell.txt"},
           {"inline; filename=\"caf\\\"e.txt\"", "caf\"e.txt"},
           // The extended form wins over the plain one, in either order.
           {"attachment; filename=\"plain.txt\"; filename*=UTF-8''ext%C3%A9.txt", "ext\xc3\xa9.txt"},
           {"attachment; filename*=UTF-8''ext.txt; filename=\"plain.txt\"", "ext.txt"},
       }) {
    server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, c.disposition, "data"); };
    auto h = make_handler();
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    ASSERT_TRUE(out.path) << c.disposition << ": " << out.message;
    EXPECT_EQ(*out.path, folder_ + "/" + c.saved) << c.disposition;
    EXPECT_EQ(read_text_file(*out.path), "data");
    fs::remove(*out.path);
  }
  EXPECT_TRUE(folder_entries(folder_).empty());
}

TEST_F(ResourceDownload, RefusedAnswers) {
  struct Case {
    std::function<void(WukHttpRequest *)> answer;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{
           {[](WukHttpRequest *r) { answer_status(r, 404); }, "HTTP request failed: received status '404 Not Found'"},
           {[](WukHttpRequest *r) { answer_status(r, 500); },
            "HTTP request failed: received status '500 Internal Server Error'"},
           // A status without a phrase of its own.
           {[](WukHttpRequest *r) { answer_status(r, 418); },
            "HTTP request failed: received status '418 Unknown Error'"},
           {[](WukHttpRequest *r) { answer_file(r, "", "x"); },
            "HTTP request failed: missing 'Content-Disposition' in the response"},
           {[](WukHttpRequest *r) { answer_file(r, "attachment", "x"); },
            "HTTP request failed: cannot get content disposition filename"},
           {[](WukHttpRequest *r) { answer_file(r, "attachment; filename=\"caf\xc3\xa9.txt\"", "x"); },
            "HTTP request failed: 'Content-Disposition' header is invalid"},
           // Redirects are not followed: the token goes to the resource URL only.
           {[](WukHttpRequest *r) {
              wuk_http_request_append_response_header(r, "Location", "http://127.0.0.1:1/elsewhere");
              answer_status(r, 307);
            },
            "HTTP request failed: received status '307 Temporary Redirect'"},
       }) {
    server_.requests.clear();
    server_.respond = [&](WukHttpRequest *r, std::size_t) { c.answer(r); };
    // Generous budgets: none of these answers is retried.
    auto h = make_handler(3, 3);
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.code, G_IO_ERROR_FAILED);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(server_.requests.size(), 1u) << c.message;
    EXPECT_FALSE(h.is_registered(printer_));
  }
  EXPECT_TRUE(folder_entries(folder_).empty());
}

TEST_F(ResourceDownload, BusyAnswersAreRetriedWithGrowingWaits) {
  server_.respond = [&](WukHttpRequest *r, std::size_t i) {
    if (i < 3)
      answer_status(r, 503);
    else
      answer_file(r, "attachment; filename=a.txt", "ok");
  };
  auto h = make_handler(0, 3);
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  ASSERT_EQ(server_.requests.size(), 4u);
  const std::vector<std::chrono::milliseconds> waits{40ms, 80ms, 160ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(server_.requests[i + 1].at - server_.requests[i].at);
    EXPECT_GE(gap, waits[i]) << "wait " << i;
    EXPECT_LT(gap, waits[i] + 1000ms) << "wait " << i;
  }
}

TEST_F(ResourceDownload, RetryBudgetsAreCountedPerKind) {
  struct Case {
    std::uint32_t failure, block;
    guint16 status;
    std::size_t requests;
  };
  for (const Case &c : std::vector<Case>{{0, 3, 503, 4}, {2, 0, 503, 1}, {0, 0, 429, 1}, {0, 1, 502, 2}, {0, 2, 504, 3}}) {
    server_.requests.clear();
    server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_status(r, c.status); };
    auto h = make_handler(c.failure, c.block);
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.message.rfind("HTTP request failed: received status '" + std::to_string(c.status) + " ", 0), 0u)
        << out.message;
    EXPECT_EQ(server_.requests.size(), c.requests) << c.status << " block " << c.block;
  }
}

// A port with nothing listening: every attempt fails in transport.
std::uint16_t closed_port() {
  GSocket *s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *a = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, a, FALSE, nullptr);
  GSocketAddress *bound = g_socket_get_local_address(s, nullptr);
  auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(a);
  g_object_unref(lo);
  g_object_unref(s);
  return port;
}

TEST_F(ResourceDownload, TransportFailuresUseTheFailureBudget) {
  struct Case {
    std::uint32_t failure, block;
    std::chrono::milliseconds least;
  };
  const std::uint16_t port = closed_port();
  for (const Case &c : std::vector<Case>{{2, 0, 120ms}, {0, 3, 0ms}}) {
    zul::testing::LogCapture logs(zul::log::Level::Info);
    auto h = make_handler(c.failure, c.block, Proxy(), true, port);
    announce(h, printer_);
    const auto start = Clock::now();
    DownloadOutcome out = run(h, printer_);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.message.rfind("cannot execute HTTP request: ", 0), 0u) << out.message;
    EXPECT_GE(took, c.least);
    // Counted from the log, not timed: a loaded machine can take longer than
    // a back-off wait for one refused connection.
    std::size_t retries = 0;
    for (const auto &r : logs.take()) {
      if (r.message.rfind("Failed download for URL ", 0) == 0) ++retries;
    }
    EXPECT_EQ(retries, c.failure) << "a transport failure is retried exactly the failure budget's times";
  }
}

TEST_F(ResourceDownload, UntrustedCertificateIsRefused) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=a", "a"); };
  auto h = make_handler(0, 0, Proxy(), /*pin=*/false);
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  EXPECT_FALSE(out.path);
  EXPECT_EQ(out.message.rfind("cannot execute HTTP request: ", 0), 0u) << out.message;
  EXPECT_TRUE(server_.requests.empty());
}

// The certificate prompt keeps trust for the host and port it was shown
// on ("127.0.0.1:PORT"), and the session's connect pins that record: a
// download trusts the same one (the web port's, else the session's own
// port's, else the host's), and no other port's (a table of cases). It
// looked the certificate up under the host alone and refused the server
// the person had just trusted.
TEST_F(ResourceDownload, TrustsTheRecordTheSessionPins) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=a", "a"); };
  auto cert = Certificate::from_pem(server_.cert_pem());
  ASSERT_TRUE(cert.is_ok());
  const std::uint16_t web = server_.port();
  const std::uint16_t quic = static_cast<std::uint16_t>(web == 65535 ? 1 : web + 1);
  const std::uint16_t other = static_cast<std::uint16_t>(web > 2 ? web - 1 : 3);
  const struct {
    const char *what;
    std::string key;
    std::uint16_t session_port;
    bool trusted;
  } cases[] = {
      {"the web port's record", host_port_key("127.0.0.1", web), web, true},
      {"the QUIC session's own port's record", host_port_key("127.0.0.1", quic), quic, true},
      {"the host's record (older files)", "127.0.0.1", web, true},
      {"another port's record alone", host_port_key("127.0.0.1", other), web, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zul::test::TempDir home;
    const std::string path = home.path() + "/known_hosts.json";
    std::ofstream(path) << R"({")" << c.key << R"(":{"date":")" << *format_hostdata_date(g_get_real_time())
                        << R"(","fingerprint":")" << cert.value().digest_hex() << R"("}})";
    ResourceHandlerSettings s;
    s.host = "127.0.0.1";
    s.web_port = web;
    s.session_port = c.session_port;
    s.session_id = "session-1";
    s.download_folder = folder_;
    s.certificate_store = CertificateStore::open(path);
    ResourceHandler h(std::move(s));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_EQ(out.path.has_value(), c.trusted) << out.message;
    if (!c.trusted) {
      EXPECT_NE(out.message.find("PeerCertificateRejected"), std::string::npos) << out.message;
    }
    for (const auto &name : folder_entries(folder_)) fs::remove(fs::path(folder_) / name);
  }
}

TEST_F(ResourceDownload, ExtensionDataThatCannotBeAHeaderFailsBeforeSending) {
  auto h = make_handler();
  announce(h, printer_, "bad\nvalue");
  DownloadOutcome out = run(h, printer_);
  EXPECT_EQ(out.message.rfind("invalid extension data for HTTP request: ", 0), 0u) << out.message;
  EXPECT_TRUE(server_.requests.empty());

  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=a", "a"); };
  Resource other(ResourceDomain::File, "2");
  announce(h, other, "");
  ASSERT_TRUE(run(h, other).path);
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_FALSE(server_.requests[0].extension_data) << "empty extension data sends no header";
}

TEST_F(ResourceDownload, NotEnoughSpaceFailsBeforeTheBody) {
  GFile *dir = g_file_new_for_path(folder_.c_str());
  GFileInfo *info = g_file_query_filesystem_info(dir, G_FILE_ATTRIBUTE_FILESYSTEM_FREE, nullptr, nullptr);
  g_object_unref(dir);
  ASSERT_NE(info, nullptr);
  const guint64 free_bytes = g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
  g_object_unref(info);
  for (std::uint64_t length : std::vector<std::uint64_t>{G_MAXUINT64, std::uint64_t(free_bytes) + (1ull << 30)}) {
    GError *error = nullptr;
    bool finished = false;
    check_disk_space(folder_, length, [&](GError *e) {
      finished = true;
      error = e;
    });
    ASSERT_TRUE(iterate_until([&] { return finished; }));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE));
    EXPECT_STREQ(error->message, "No space available");
    g_error_free(error);
  }
  bool finished = false;
  GError *error = nullptr;
  check_disk_space(folder_, 1, [&](GError *e) {
    finished = true;
    error = e;
  });
  ASSERT_TRUE(iterate_until([&] { return finished; }));
  EXPECT_EQ(error, nullptr);
  // A file system that reports neither a size nor free space is not full.
  finished = false;
  check_disk_space("/proc", 1ull << 40, [&](GError *e) {
    finished = true;
    error = e;
  });
  ASSERT_TRUE(iterate_until([&] { return finished; }));
  EXPECT_EQ(error, nullptr) << error->message;
  // A folder that does not exist: the query's own error.
  finished = false;
  check_disk_space(folder_ + "/missing", 1, [&](GError *e) {
    finished = true;
    error = e;
  });
  ASSERT_TRUE(iterate_until([&] { return finished; }));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
  g_error_free(error);
}

constexpr std::size_t kStalledChunk = 20000;

// Streams one chunk of the body and then holds the response open. The
// response can only be resumed once the request callback has returned.
void answer_and_stall(Server &server, WukHttpRequest *r) {
  wuk_http_request_set_response_status(r, 200);
  wuk_http_request_append_response_header(r, "Content-Disposition", "attachment; filename=big.bin");
  wuk_http_request_pause_response(r);
  server.hold(r);
  GSource *later = g_idle_source_new();
  g_source_set_callback(
      later,
      [](gpointer d) -> gboolean {
        auto *req = static_cast<WukHttpRequest *>(d);
        wuk_http_request_unpause_response(req);
        // Above the 16 KiB the server gathers before it writes.
        std::string chunk(kStalledChunk, 'c');
        wuk_http_request_write_response_body_chunk_async(req, g_bytes_new(chunk.data(), chunk.size()), nullptr,
                                                         nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(r), g_object_unref);
  g_source_attach(later, g_main_context_get_thread_default());
  g_source_unref(later);
}

// Streams `pieces` one after the other (chunked transfer coding, no
// announced length) and ends the body.
struct StreamedBody {
  WukHttpRequest *request;
  std::vector<std::string> pieces;
  std::size_t next = 0;
};

void stream_next(StreamedBody *b) {
  if (b->next == b->pieces.size()) {
    wuk_http_request_finish_response_body(b->request);
    g_object_unref(b->request);
    delete b;
    return;
  }
  const std::string &piece = b->pieces[b->next++];
  wuk_http_request_write_response_body_chunk_async(
      b->request, g_bytes_new(piece.data(), piece.size()), nullptr,
      [](GObject *source, GAsyncResult *res, gpointer d) {
        EXPECT_TRUE(wuk_http_request_write_response_body_chunk_finish(WUK_HTTP_REQUEST(source), res, nullptr));
        stream_next(static_cast<StreamedBody *>(d));
      },
      b);
}

void answer_streamed(WukHttpRequest *r, std::vector<std::string> pieces) {
  wuk_http_request_set_response_status(r, 200);
  wuk_http_request_append_response_header(r, "Content-Disposition", "attachment; filename=streamed.bin");
  wuk_http_request_pause_response(r);
  auto *b = new StreamedBody{WUK_HTTP_REQUEST(g_object_ref(r)), std::move(pieces)};
  GSource *later = g_idle_source_new();
  g_source_set_callback(
      later,
      [](gpointer d) -> gboolean {
        auto *body = static_cast<StreamedBody *>(d);
        wuk_http_request_unpause_response(body->request);
        stream_next(body);
        return G_SOURCE_REMOVE;
      },
      b, nullptr);
  g_source_attach(later, g_main_context_get_thread_default());
  g_source_unref(later);
}

TEST_F(ResourceDownload, ChunkedBodyWithoutALengthIsSavedWhole) {
  std::vector<std::string> pieces{std::string(20000, 'a'), "b", std::string(70000, 'c')};
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_streamed(r, pieces); };
  auto h = make_handler();
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  EXPECT_EQ(read_text_file(*out.path), pieces[0] + pieces[1] + pieces[2]);
}

// Bodies around and beyond the size the client hands to the part file at
// once, with an announced length and chunked: every byte in its place (a
// pattern that does not repeat at any power of two), progress up to the end.
TEST_F(ResourceDownload, LargeBodiesAreSavedWholeWithEitherFraming) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{262143}, std::size_t{262144},
                                 std::size_t{262145}, std::size_t{1048583}}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes" << (chunked ? ", chunked" : ", with a length"));
      std::string body(size, '\0');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + i / 251) % 253);
      server_.respond = [&](WukHttpRequest *r, std::size_t) {
        if (!chunked) {
          answer_file(r, "attachment; filename=\"large.bin\"", body);
          return;
        }
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < size; at += 100003) pieces.push_back(body.substr(at, 100003));
        answer_streamed(r, std::move(pieces));
      };
      auto h = make_handler();
      announce(h, printer_);
      auto [tx, rx] = wuk::rt::unbounded_channel<DownloadProgress>();
      DownloadOutcome out = run(h, printer_, std::nullopt, std::move(tx));
      ASSERT_TRUE(out.path) << out.message;
      EXPECT_TRUE(read_text_file(*out.path) == body) << "the saved file differs from the body";
      std::optional<DownloadProgress> last;
      for (auto item = rx.try_recv(); item.is_ok(); item = rx.try_recv()) last = item.value();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->first, size);
      ASSERT_EQ(g_unlink(out.path->c_str()), 0);
    }
  }
}

TEST_F(ResourceDownload, StoppingDuringTheBodyRemovesOnlyItsOwnPartFile) {
  // Another download's part file of the same name stays untouched.
  g_file_set_contents((folder_ + "/big.bin.part").c_str(), "someone else's", -1, nullptr);
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_and_stall(server_, r); };
  auto h = make_handler();
  announce(h, printer_);
  auto [tx, rx] = wuk::rt::unbounded_channel<DownloadProgress>();
  DownloadOutcome out;
  h.download(printer_, std::nullopt, std::nullopt, std::move(tx), [&](wuk::Result<std::string, wuk::capi::GErrorPtr> saved) {
    out.finished = true;
    if (saved.is_ok()) out.path = saved.value();
    out.code = saved.is_err() ? saved.error()->code : -1;
    out.message = saved.is_err() ? saved.error()->message : "";
  });
  std::optional<DownloadProgress> first;
  ASSERT_TRUE(iterate_until([&] {
    auto item = rx.try_recv();
    if (item.is_ok()) first = item.value();
    return first.has_value();
  }));
  EXPECT_GT(first->first, 0u);
  EXPECT_EQ(first->second, 0u) << "a streamed body announces no length";
  EXPECT_EQ(folder_entries(folder_).size(), 2u) << "the part file is being written";
  EXPECT_TRUE(h.stop_download(printer_));
  ASSERT_TRUE(iterate_until([&] { return out.finished; }));
  EXPECT_FALSE(out.path);
  EXPECT_EQ(out.code, G_IO_ERROR_CANCELLED);
  EXPECT_EQ(out.message, "Task cancelled");
  EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"big.bin.part"});
  EXPECT_EQ(read_text_file(folder_ + "/big.bin.part"), "someone else's");
  EXPECT_FALSE(h.stop_download(printer_));
}

TEST_F(ResourceDownload, OverallTimeoutEndsAStalledBody) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_and_stall(server_, r); };
  auto h = make_handler();
  announce(h, printer_);
  // The deadline leaves a loaded machine time to get the headers first: the
  // body is what must time out.
  DownloadOutcome out = run(h, printer_, std::nullopt, std::nullopt, 1500ms);
  EXPECT_FALSE(out.path);
  EXPECT_EQ(out.message, "error reading HTTP body response: operation timed out");
  EXPECT_TRUE(folder_entries(folder_).empty());
}

TEST_F(ResourceDownload, OverallTimeoutWithoutAnAnswer) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) {
    wuk_http_request_pause_response(r);
    server_.hold(r);
  };
  auto h = make_handler(3, 3);
  announce(h, printer_);
  const auto start = Clock::now();
  DownloadOutcome out = run(h, printer_, std::nullopt, std::nullopt, 1s);
  EXPECT_EQ(out.message, "cannot execute HTTP request: operation timed out");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(server_.requests.size(), 1u) << "the deadline covers the retries too";
}

TEST_F(ResourceDownload, StoppingDuringARetryWaitEndsAtOnce) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_status(r, 503); };
  auto h = make_handler(0, 8);
  announce(h, printer_);
  DownloadOutcome out;
  h.download(printer_, std::nullopt, std::nullopt, std::nullopt, [&](wuk::Result<std::string, wuk::capi::GErrorPtr> saved) {
    out.finished = true;
    out.message = saved.is_err() ? saved.error()->message : "";
  });
  ASSERT_TRUE(iterate_until([&] { return server_.requests.size() == 3; }));  // now waiting 160 ms
  const auto stopped = Clock::now();
  EXPECT_TRUE(h.stop_download(printer_));
  ASSERT_TRUE(iterate_until([&] { return out.finished; }));
  EXPECT_LT(Clock::now() - stopped, 100ms);
  EXPECT_EQ(out.message, "Task cancelled");
  EXPECT_EQ(server_.requests.size(), 3u);
}

TEST_F(ResourceDownload, ProxyTheClientCannotUseLeavesTheResourceRegistered) {
  for (ProxyType type : {ProxyType::Http, ProxyType::Socksv5}) {
    auto h = make_handler(0, 0, Proxy::make(type, std::make_pair(std::string("bad host"), std::uint16_t(8080)),
                                            std::string("user"), std::string("s3cret")));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_EQ(out.message.rfind("failed to create HTTP client: invalid proxy: ", 0), 0u) << out.message;
    EXPECT_EQ(out.message.find("s3cret"), std::string::npos) << out.message;
    EXPECT_TRUE(h.is_registered(printer_)) << "a later attempt may still download it";
    auto discarded = h.discard_download(printer_);
    ASSERT_TRUE(discarded.is_err());
    EXPECT_EQ(std::string(discarded.error()->message).rfind("failed to create HTTP client: invalid proxy: ", 0), 0u);
  }
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(ResourceDownload, HostThatMakesNoUrlLeavesTheResourceRegistered) {
  ResourceHandlerSettings s;
  s.host = "bad host";
  s.download_folder = folder_;
  ResourceHandler h(std::move(s));
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  EXPECT_EQ(out.message, "Failed to parse url: invalid domain character");
  EXPECT_TRUE(h.is_registered(printer_));
}

TEST_F(ResourceDownload, StopDownloadsCancelsEveryRunningDownload) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_and_stall(server_, r); };
  auto h = make_handler();
  Resource a(ResourceDomain::File, "a"), b(ResourceDomain::File, "b"), idle(ResourceDomain::File, "idle");
  announce(h, a);
  announce(h, b);
  announce(h, idle);
  int finished = 0;
  std::vector<std::string> messages;
  for (const Resource &r : {a, b})
    h.download(r, std::nullopt, std::nullopt, std::nullopt, [&](wuk::Result<std::string, wuk::capi::GErrorPtr> saved) {
      ++finished;
      messages.push_back(saved.is_err() ? saved.error()->message : "");
    });
  ASSERT_TRUE(iterate_until([&] { return server_.requests.size() == 2 && folder_entries(folder_).size() == 2; }));
  h.stop_downloads();
  ASSERT_TRUE(iterate_until([&] { return finished == 2; }));
  EXPECT_EQ(messages, (std::vector<std::string>{"Task cancelled", "Task cancelled"}));
  EXPECT_FALSE(h.is_registered(a));
  EXPECT_FALSE(h.is_registered(b));
  EXPECT_TRUE(h.is_registered(idle)) << "a resource never downloaded keeps its entry";
  EXPECT_TRUE(folder_entries(folder_).empty());
}

TEST_F(ResourceDownload, DiscardSendsADeleteInTheBackground) {
  std::vector<guint16> statuses{204, 500};
  for (guint16 status : statuses) {
    server_.requests.clear();
    server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_status(r, status); };
    auto h = make_handler();
    announce(h, printer_, "ext");
    ASSERT_TRUE(h.discard_download(printer_).is_ok());
    EXPECT_TRUE(server_.requests.empty()) << "sent later, from the main loop";
    ASSERT_TRUE(iterate_until([&] { return server_.requests.size() == 1; }));
    EXPECT_EQ(server_.requests[0].method, "DELETE");
    EXPECT_EQ(server_.requests[0].path, "/resource/printer/c2Vzc2lvbi0x/5/job%207");
    EXPECT_EQ(server_.requests[0].body, "");
    EXPECT_EQ(server_.requests[0].extension_data, "ext");
    EXPECT_FALSE(h.is_registered(printer_));
    auto again = h.discard_download(printer_);
    ASSERT_TRUE(again.is_err());
    EXPECT_STREQ(again.error()->message, "No download not found for resource 'printer:job 7'");
  }
}

TEST_F(ResourceDownload, DownloadedResourceIsForgotten) {
  server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=a", "a"); };
  auto h = make_handler();
  announce(h, printer_);
  ASSERT_TRUE(run(h, printer_).path);
  DownloadOutcome again = run(h, printer_);
  EXPECT_EQ(again.message, "No download found for resource 'printer:job 7'");
  EXPECT_TRUE(h.discard_download(printer_).is_err());
  EXPECT_EQ(server_.requests.size(), 1u);
}

// A certificate the platform trusts (a test CA set as the trust anchors)
// needs no pin; one naming another host is refused all the same.
TEST_F(ResourceDownload, PlatformTrustedCertificatesNeedNoPin) {
  const std::string dir = folder_ + "/pki";
  fs::create_directory(dir);
  const std::string script = dir + "/make.sh";
  {
    std::ofstream out(script);
    out << "set -e\ncd '" << dir << "'\n"
        << "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ZulTestCA"
           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem\n"
        << "for leaf in good:IP:127.0.0.1 other:DNS:other.example; do\n"
           "  n=${leaf%%:*}; san=${leaf#*:}\n"
           "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=$n -keyout $n.key -out $n.csr\n"
           "  printf 'subjectAltName=%s\\nextendedKeyUsage=serverAuth\\n' $san > $n.ext\n"
           "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem\n"
           "done\n";
  }
  ASSERT_EQ(std::system(("sh '" + script + "' >/dev/null 2>&1").c_str()), 0);
  wuk::tls::platform::set_trust_anchors_for_testing(dir + "/ca.pem");
  struct Case {
    const char *leaf;
    bool trusted;
  };
  for (const Case &c : std::vector<Case>{{"good", true}, {"other", false}}) {
    Server server(dir + "/" + c.leaf + ".pem", dir + "/" + c.leaf + ".key");
    server.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=t.txt", "t"); };
    auto h = make_handler(0, 0, Proxy(), /*pin=*/false, server.port());
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_EQ(out.path.has_value(), c.trusted) << c.leaf << ": " << out.message;
    EXPECT_EQ(server.requests.size(), c.trusted ? 1u : 0u) << c.leaf;
    if (out.path) fs::remove(*out.path);
  }
  wuk::tls::platform::set_trust_anchors_for_testing("");
}

TEST(ResourceHandlerTable, AnnouncementsReachTheirDomainsConsumer) {
  ResourceHandlerSettings s;
  s.host = "h";
  s.download_folder = "/tmp";
  ResourceHandler h(std::move(s));
  Resource early(ResourceDomain::File, "early");
  ASSERT_TRUE(h.download_resource(1, early, "t0", std::nullopt).is_ok());
  DownloadStream files = h.downloads(ResourceDomain::File);
  DownloadStream printers = h.downloads(ResourceDomain::Printer);
  EXPECT_EQ(files.try_recv().error(), wuk::rt::TryRecvError::Empty) << "announced before the consumer existed";
  EXPECT_TRUE(h.is_registered(early));

  ASSERT_TRUE(h.download_resource(1, Resource(ResourceDomain::File, "f1"), "t1", std::nullopt).is_ok());
  ASSERT_TRUE(h.download_resource(1, Resource(ResourceDomain::Printer, "p1"), "t2", std::nullopt).is_ok());
  EXPECT_EQ(files.try_recv().value(), "f1");
  EXPECT_EQ(printers.try_recv().value(), "p1");

  auto duplicate = h.download_resource(1, Resource(ResourceDomain::File, "f1"), "t3", std::nullopt);
  ASSERT_TRUE(duplicate.is_err());
  ASSERT_NE(duplicate.error(), nullptr);
  EXPECT_STREQ(duplicate.error()->message, "Duplicate notification received of resource 'file:f1'");
  EXPECT_EQ(files.try_recv().error(), wuk::rt::TryRecvError::Empty);

  // A second consumer of the domain ends the first.
  DownloadStream files2 = h.downloads(ResourceDomain::File);
  ASSERT_TRUE(h.download_resource(1, Resource(ResourceDomain::File, "f2"), "t4", std::nullopt).is_ok());
  EXPECT_EQ(files.try_recv().error(), wuk::rt::TryRecvError::Disconnected);
  EXPECT_EQ(files2.try_recv().value(), "f2");

  EXPECT_FALSE(h.stop_download(Resource(ResourceDomain::Printer, "nope")));
  EXPECT_TRUE(h.stop_download(early));
  EXPECT_FALSE(h.is_registered(early));
}

// ---- proxies ---------------------------------------------------------------

using zul::session::testing::Tinyproxy;
bool have_program(const char *name) { return zul::test::find_program(name).has_value(); }

Proxy http_proxy(std::uint16_t port, std::optional<std::string> user = std::nullopt,
                 std::optional<std::string> password = std::nullopt) {
  return Proxy::make(ProxyType::Http, std::make_pair(std::string("127.0.0.1"), port), std::move(user),
                     std::move(password));
}

class ResourceDownloadProxy : public ResourceDownload {
 protected:
  void SetUp() override {
    if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/downloads.txt)");
    ResourceDownload::SetUp();
    proxy_dir_ = proxy_folder_.path();
    server_.respond = [&](WukHttpRequest *r, std::size_t) { answer_file(r, "attachment; filename=p.txt", "via"); };
  }
  zul::test::TempDir proxy_folder_;
  std::string proxy_dir_;
};

TEST_F(ResourceDownloadProxy, GoesThroughTinyproxy) {
  Tinyproxy proxy(proxy_dir_, false);
  auto h = make_handler(0, 0, http_proxy(proxy.port()));
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  EXPECT_EQ(read_text_file(*out.path), "via");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(ResourceDownloadProxy, SendsTheProxyCredentials) {
  Tinyproxy proxy(proxy_dir_, true);
  struct Case {
    std::optional<std::string> user, password;
    bool succeeds;
  };
  for (const Case &c : std::vector<Case>{{"user", "s3cret", true}, {"user", "wrong", false}, {std::nullopt, std::nullopt, false}}) {
    auto h = make_handler(0, 0, http_proxy(proxy.port(), c.user, c.password));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_EQ(out.path.has_value(), c.succeeds) << out.message;
    if (out.path) fs::remove(*out.path);
  }
}

TEST_F(ResourceDownloadProxy, GoesThroughSocks5) {
  if (!have_program("microsocks")) ZUL_SKIP_WITHOUT_PEER("microsocks is not installed (scripts/deps/tests/downloads.txt)");
  struct Case {
    bool auth;
    std::optional<std::string> user, password;
    bool succeeds;
  };
  for (const Case &c : std::vector<Case>{{false, std::nullopt, std::nullopt, true},
                                         {true, "user", "s3cret", true},
                                         {true, "user", "wrong", false}}) {
    const std::uint16_t port = closed_port();
    const std::string p = std::to_string(port);
    GError *error = nullptr;
    GSubprocess *socks =
        c.auth ? g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "microsocks", "-i", "127.0.0.1", "-p",
                                  p.c_str(), "-u", "user", "-P", "s3cret", nullptr)
               : g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "microsocks", "-i", "127.0.0.1", "-p",
                                  p.c_str(), nullptr);
    ASSERT_NE(socks, nullptr) << error->message;
    GSocketClient *probe = g_socket_client_new();
    for (int i = 0; i < 200; ++i) {
      GSocketConnection *conn = g_socket_client_connect_to_host(probe, "127.0.0.1", port, nullptr, nullptr);
      if (conn) {
        g_object_unref(conn);
        break;
      }
      g_usleep(10000);
    }
    g_object_unref(probe);
    auto h = make_handler(0, 0, Proxy::make(ProxyType::Socksv5, std::make_pair(std::string("127.0.0.1"), port), c.user,
                                            c.password));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_EQ(out.path.has_value(), c.succeeds) << out.message;
    if (out.path) fs::remove(*out.path);
    g_subprocess_force_exit(socks);
    g_subprocess_wait(socks, nullptr, nullptr);
    g_object_unref(socks);
  }
}

TEST_F(ResourceDownloadProxy, LogLinesNameWhatHappenedAndNeverTheProxyPassword) {
  zul::testing::LogCapture logs;
  g_file_set_contents((folder_ + "/report.pdf").c_str(), "old", -1, nullptr);
  server_.respond = [&](WukHttpRequest *r, std::size_t i) {
    if (i == 0)
      answer_status(r, 503);
    else
      answer_file(r, "attachment; filename=\"../report.pdf\"", "new");
  };
  Tinyproxy proxy(proxy_dir_, true);
  auto h = make_handler(0, 1, http_proxy(proxy.port(), "user", "s3cret"));
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  const std::vector<std::string> lines = logs.lines(" ");
  const std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/resource/printer/c2Vzc2lvbi0x/5/job%207";
  for (const std::string &want : {
           std::string("ZUL:resource-handler Handling notification of resource 'printer:job 7'"),
           std::string("ZUL:resource-handler Starting download of resource 'printer:job 7'"),
           "ZUL:resource-handler Request download information for URL: " + url,
           "ZUL:resource-handler Retriable status 503 Service Unavailable for URL " + url + " in attempt 1, retrying",
           "ZUL:resource-handler Stream created on download for URL " + url + " (status code: 200 OK)",
           std::string("ZUL:resource-handler Received content-disposition: attachment, filename: ../report.pdf"),
           std::string("ZUL:resource-handler Sanitized download filename: server sent '../report.pdf', using 'report.pdf'"),
           std::string("ZUL:resource-handler Download of 'report.pdf' started (content-length: 3)"),
           std::string("ZUL:resource-handler 'report.pdf' already exists, saved download as 'report (1).pdf'"),
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  for (const std::string &l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = g_getenv(name)) old_ = old;
    g_setenv(name, value, TRUE);
  }
  ~ScopedEnv() {
    if (old_)
      g_setenv(name_, old_->c_str(), TRUE);
    else
      g_unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST_F(ResourceDownloadProxy, ProxyEnvironmentCountsOnlyForTheSystemSetting) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv https_proxy("HTTPS_PROXY", dead.c_str());
  ScopedEnv all_proxy("all_proxy", dead.c_str());
  {
    auto h = make_handler(0, 0, Proxy::make(ProxyType::None, std::nullopt, std::nullopt, std::nullopt));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    ASSERT_TRUE(out.path) << "no proxy means none at all: " << out.message;
    fs::remove(*out.path);
  }
  {
    auto h = make_handler(0, 0, Proxy::make(ProxyType::System, std::nullopt, std::nullopt, std::nullopt));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    EXPECT_FALSE(out.path) << "the system setting follows HTTPS_PROXY";
  }
  {
    Tinyproxy proxy(proxy_dir_, false);
    const std::string live = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv via("HTTPS_PROXY", live.c_str());
    auto h = make_handler(0, 0, Proxy::make(ProxyType::System, std::nullopt, std::nullopt, std::nullopt));
    announce(h, printer_);
    DownloadOutcome out = run(h, printer_);
    ASSERT_TRUE(out.path) << out.message;
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  }
}

// A certificate for 127.0.0.1 made by the OpenSSL command line, trusted as
// the platform's root while the object lives.
class LoopbackCertificate {
 public:
  explicit LoopbackCertificate(const std::string &dir) : cert_(dir + "/cert.pem"), key_(dir + "/key.pem") {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (ok_) wuk::tls::platform::set_trust_anchors_for_testing(cert_);
  }
  ~LoopbackCertificate() { wuk::tls::platform::set_trust_anchors_for_testing(""); }
  bool ok() const { return ok_; }
  const std::string &cert() const { return cert_; }
  const std::string &key() const { return key_; }

 private:
  std::string cert_, key_;
  bool ok_ = false;
};

// The HTTPS proxy route: stunnel (TLS, with a certificate the platform
// trusts) in front of tinyproxy, the server pinned behind it.
TEST_F(ResourceDownloadProxy, GoesThroughAnHttpsProxy) {
  for (const char *program : {"stunnel4", "openssl"})
    if (!have_program(program)) ZUL_SKIP_WITHOUT_PEER(program << " is not installed (scripts/deps/tests/downloads.txt)");
  LoopbackCertificate cert(proxy_dir_);
  ASSERT_TRUE(cert.ok()) << "no certificate for stunnel";
  Tinyproxy tinyproxy(proxy_dir_, false);
  const std::uint16_t port = zul::testing::free_port();
  {
    std::ofstream conf(proxy_dir_ + "/stunnel.conf");
    conf << "foreground = yes\npid =\noutput = " << proxy_dir_ << "/stunnel.log\n[proxy]\naccept = 127.0.0.1:" << port
         << "\nconnect = 127.0.0.1:" << tinyproxy.port() << "\ncert = " << cert.cert() << "\nkey = " << cert.key()
         << "\n";
  }
  zul::testing::Process stunnel({"stunnel4", proxy_dir_ + "/stunnel.conf"}, proxy_dir_);
  ASSERT_TRUE(zul::testing::wait_listening(port)) << "stunnel did not start";
  auto h = make_handler(0, 0, Proxy::make(ProxyType::Https, std::make_pair(std::string("127.0.0.1"), port),
                                          std::nullopt, std::nullopt));
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  ASSERT_TRUE(out.path) << out.message;
  EXPECT_EQ(read_text_file(*out.path), "via");
  EXPECT_NE(tinyproxy.log().find("CONNECT"), std::string::npos) << tinyproxy.log();
  ASSERT_EQ(server_.requests.size(), 1u);
}

// A server that offers only a suite the transport's TLS configuration does
// not enable: the download fails with the text a WebSocket connect to the
// same server fails with, and nothing is retried past the budget.
TEST_F(ResourceDownload, RefusedCipherFailsLikeAWebSocketConnect) {
  if (!have_program("openssl")) ZUL_SKIP_WITHOUT_PEER("openssl is not installed (scripts/deps/tests/downloads.txt)");
  const std::string pki = folder_ + "/pki";
  fs::create_directory(pki);
  LoopbackCertificate cert(pki);
  ASSERT_TRUE(cert.ok());
  const std::uint16_t port = zul::testing::free_port();
  zul::testing::Process server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", cert.cert(), "-key", cert.key(), "-tls1_2", "-cipher",
                                "ECDHE-ECDSA-AES128-SHA", "-www"},
                               pki);
  ASSERT_TRUE(zul::testing::wait_listening(port)) << "openssl s_server did not start";

  ConnectorSettings cs;
  cs.host = "127.0.0.1";
  cs.port = port;
  cs.connect_timeout = 5s;
  std::optional<Connector> connector;
  GError *error = nullptr;
  bool built = false;
  struct BuildCtx {
    std::optional<Connector> *connector;
    GError **error;
    bool *built;
  } bctx{&connector, &error, &built};
  Connector::create_async(
      std::move(cs), nullptr,
      [](GObject *, GAsyncResult *res, gpointer data) {
        auto *c = static_cast<BuildCtx *>(data);
        auto made = Connector::create_finish(res);
        if (made.is_ok()) *c->connector = std::move(made).value();
        else *c->error = std::move(made).error().release();
        *c->built = true;
      },
      &bctx);
  ASSERT_TRUE(iterate_until([&] { return built; }));
  ASSERT_TRUE(connector) << error->message;
  std::string websocket_error;
  bool connected = false;
  connector->connect("main", nullptr, [&](WukNetworkStream *stream, GError *e) {
    if (stream) g_object_unref(stream);
    websocket_error = e ? e->message : "";
    if (e) g_error_free(e);
    connected = true;
  });
  ASSERT_TRUE(iterate_until([&] { return connected; }));
  ASSERT_FALSE(websocket_error.empty()) << "the WebSocket connect succeeded";

  auto h = make_handler(0, 0, Proxy(), /*pin=*/false, port);
  announce(h, printer_);
  DownloadOutcome out = run(h, printer_);
  EXPECT_FALSE(out.path);
  EXPECT_EQ(out.message, "cannot execute HTTP request: " + websocket_error);
  EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"pki"}) << "no part file";
}

}  // namespace

}  // namespace zul::session

namespace zul::session {
namespace {

// The write step alone, over an in-memory body and a real folder.
class PartFileWrite : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = folder_dir_.path(); }

  struct Result {
    GError *error = nullptr;
    std::vector<DownloadProgress> progress;
  };
  Result write(const std::string &body, const std::string &path, std::uint64_t expected,
               GCancellable *cancellable = nullptr) {
    GInputStream *in = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
    auto [tx, rx] = wuk::rt::unbounded_channel<DownloadProgress>();
    Result r;
    bool finished = false;
    write_part_file(in, path, expected, std::move(tx), cancellable, [&](GError *e) {
      finished = true;
      r.error = e;
    });
    g_object_unref(in);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(iterate_until([&] { return finished; }));
    for (auto item = rx.try_recv(); item.is_ok(); item = rx.try_recv()) r.progress.push_back(item.value());
    EXPECT_EQ(rx.try_recv().error(), wuk::rt::TryRecvError::Disconnected);
    return r;
  }
  zul::test::TempDir folder_dir_;
  std::string folder_;
};

TEST_F(PartFileWrite, ExpectedSizes) {
  const std::string body(1000, 'b');
  struct Case {
    std::uint64_t expected;
    std::string error;
  };
  for (const Case &c : std::vector<Case>{{1000, ""}, {1200, "Download failed: transferred 1000 / 1200 bytes"}, {0, ""}}) {
    const std::string path = folder_ + "/f" + std::to_string(c.expected) + ".part";
    Result r = write(body, path, c.expected);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, nullptr) << r.error->message;
    } else {
      ASSERT_NE(r.error, nullptr);
      EXPECT_EQ(r.error->code, G_IO_ERROR_FAILED);
      EXPECT_EQ(r.error->message, c.error);
      g_error_free(r.error);
    }
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back(), (DownloadProgress{1000, c.expected}));
    EXPECT_EQ(read_text_file(path), body) << "a failed write leaves the part file for the removal step";
  }
}

TEST_F(PartFileWrite, CreationFailures) {
  const std::string existing = folder_ + "/taken.part";
  g_file_set_contents(existing.c_str(), "keep", -1, nullptr);
  struct Case {
    std::string path;
    int code;
    std::string message_start;
  };
  for (const Case &c : std::vector<Case>{
           {existing, G_IO_ERROR_EXISTS, "Unable to create partial file: File exists (os error 17)"},
           {folder_ + "/missing/x.part", G_IO_ERROR_NOT_FOUND,
            "Unable to create partial file: No such file or directory (os error 2)"},
       }) {
    Result r = write("abc", c.path, 0);
    ASSERT_NE(r.error, nullptr);
    EXPECT_EQ(r.error->domain, G_IO_ERROR);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message, c.message_start);
    g_error_free(r.error);
  }
  EXPECT_EQ(read_text_file(existing), "keep");
}

TEST_F(PartFileWrite, CancelledBeforeStartEndsAsCancelled) {
  GCancellable *c = g_cancellable_new();
  g_cancellable_cancel(c);
  Result r = write("abc", folder_ + "/c.part", 0, c);
  g_object_unref(c);
  ASSERT_NE(r.error, nullptr);
  EXPECT_TRUE(g_error_matches(r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_STREQ(r.error->message, "Task cancelled");
  g_error_free(r.error);
  bool removed = false;
  remove_part_file(folder_ + "/c.part", [&] { removed = true; });
  ASSERT_TRUE(iterate_until([&] { return removed; }));
  EXPECT_TRUE(folder_entries(folder_).empty());
  // Removing what is not there only logs.
  removed = false;
  remove_part_file(folder_ + "/c.part", [&] { removed = true; });
  EXPECT_TRUE(iterate_until([&] { return removed; }));
}

TEST(PartFilePath, UniquePerDownload) {
  const std::string a = new_part_file_path("/d", "report.pdf");
  const std::string b = new_part_file_path("/d", "report.pdf");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("/d/report.pdf.", 0), 0u);
  EXPECT_TRUE(a.ends_with(".part"));
}

}  // namespace
}  // namespace zul::session
