// File-storage transfers over loopback, each beside its reference:
//   ours/upload/<MiB>  a chunked upload through ZulFileStorageChannel to the
//                      test server's file-storage half (WebSocket/TLS),
//                      stored by it under its name;
//   bare/upload/<MiB>  the same file copied over a bare GnuTLS TLS 1.3
//                      connection in 16 KiB records and written by the peer;
//   ours/download/<MiB> a download through ZulFilestorage and the resource
//                      handler from an HTTPS server on loopback;
//   bare/download/<MiB> curl fetching the same URL from the same server.
// Both sides end with the file written to disk (the upload's receivers
// fsync it). Run through run-filestorage-bench (pinned, interleaved, five
// repetitions, the median ratios printed); goals: upload ours/bare at least
// 0.5, download at least 0.7.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include <gnutls/gnutls.h>

#include <zul/features/filestorage.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/resource_http_server.hpp>

#include "common.h"
#include "support/oracle.hpp"
#include "filestorage_test_fixture.hpp"

namespace {

namespace fst = zul::features::filestorage::test;
namespace fsc = zul::features::filestorage_channel;
namespace comp = zul::features::filestorage_component;

constexpr std::size_t kBenchMiB = 1024 * 1024;

// Source files, made once per size in a folder of their own.
const std::string &bench_source(std::size_t mib) {
  static zul::test::TempDir dir;
  static std::map<std::size_t, std::string> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  const std::string path = dir.path() + "/source-" + std::to_string(mib);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::uint8_t> block(kBenchMiB);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t m = 0; m < mib; ++m) {
    block[0] = static_cast<std::uint8_t>(m);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
  return made.emplace(mib, path).first->second;
}

// The channel fixture's set-up without GoogleTest's test object and without
// its log capture (which makes the process log at trace, a cost the product
// does not have). The server's half runs on a thread and main context of its
// own, as a server would (on the client's thread it would halve what both
// get).
class BenchChannel : public fst::FsChannelPair {
 public:
  void open(zul::testing::FilestorageChannelServer::Options options = {}) {
    if (options.root.empty()) options.root = root();
    connect(2, options, false);
    WukStream *stream = WUK_STREAM(server_stream_);
    server_ctx_ = g_main_context_new();
    std::atomic<bool> started{false};
    server_thread_ = std::thread([this, stream, options, &started]() mutable {
      g_main_context_push_thread_default(server_ctx_);
      {
        zul::testing::FilestorageChannelServer half(stream, std::move(options));
        started = true;
        while (!stop_server_.load()) g_main_context_iteration(server_ctx_, TRUE);
      }
      while (g_main_context_iteration(server_ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(server_ctx_);
    });
    while (!started.load()) g_usleep(100);
  }
  void close() {
    stop_server_ = true;
    g_main_context_wakeup(server_ctx_);
    server_thread_.join();
    g_main_context_unref(server_ctx_);
    disconnect();
  }
  ZulFileStorageChannel *channel() const { return channel_; }
  std::string root_path() const { return root(); }

 private:
  std::thread server_thread_;
  std::atomic<bool> stop_server_{false};
  GMainContext *server_ctx_ = nullptr;
};

// Drives a task on the global default context, sleeping in the context's
// poll between wake-ups (the tests' helper naps between iterations, which
// would be the figure here).
template <typename T>
T bench_drive(wuk::rt::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  wuk::rt::spawn_local(g_main_context_default(),
                       [](wuk::rt::Task<T> t, std::shared_ptr<std::optional<T>> o) -> wuk::rt::Task<void> {
                         o->emplace(co_await std::move(t));
                       }(std::move(task), out));
  while (!out->has_value()) g_main_context_iteration(nullptr, TRUE);
  return std::move(**out);
}

wuk::rt::Task<bool> bench_upload_events(zul::features::filestorage::UploadEvents events) {
  for (;;) {
    auto next = events.next();
    auto e = co_await std::move(next);
    if (!e) co_return false;
    if (std::holds_alternative<zul::features::filestorage::UploadFinished>(*e)) co_return true;
    if (!std::holds_alternative<zul::features::filestorage::UploadProgress>(*e)) co_return false;
  }
}

void BM_OursUpload(benchmark::State &state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string &source = bench_source(mib);
  const std::uint64_t size = mib * kBenchMiB;
  int n = 0;
  for (auto _ : state) {
    BenchChannel fixture;
    fixture.open();
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    auto started = fsc::start_upload(fixture.channel(), "/upload-" + std::to_string(n++), size,
                                     wuk::rt::AsyncFile(fd, size));
    if (started.is_err()) {
      state.SkipWithError("upload refused");
      break;
    }
    if (!bench_drive(bench_upload_events(std::move(started).value()))) state.SkipWithError("upload failed");
    state.PauseTiming();
    fixture.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// ---- bare GnuTLS ---------------------------------------------------------------

void BM_BareUpload(benchmark::State &state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string &source = bench_source(mib);
  static zul::test::TempDir sink_dir;
  gnutls_global_init();
  gnutls_certificate_credentials_t server_cred{}, client_cred{};
  gnutls_certificate_allocate_credentials(&server_cred);
  gnutls_certificate_set_x509_key_file(server_cred, tls_bench::cert_file(0).c_str(), tls_bench::key_file(0).c_str(),
                                       GNUTLS_X509_FMT_PEM);
  gnutls_certificate_allocate_credentials(&client_cred);
  gnutls_priority_t prio{};
  gnutls_priority_init(&prio, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  for (auto _ : state) {
    std::uint16_t port = 0;
    const int lfd = tls_bench::listen_loopback(&port);
    const std::string target = sink_dir.path() + "/copy";
    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_SERVER, prio, server_cred);
      tls_bench::bare_handshake(s);
      const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        auto r = gnutls_record_recv(s, buf.data(), buf.size());
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        if (r <= 0) break;
        if (::write(out, buf.data(), static_cast<std::size_t>(r)) != r) break;
      }
      ::fsync(out);
      ::close(out);
      std::uint8_t done = 1;
      gnutls_record_send(s, &done, 1);
      gnutls_deinit(s);
      ::close(fd);
    });
    const int cfd = tls_bench::connect_loopback(port);
    gnutls_session_t c = tls_bench::bare_session(cfd, GNUTLS_CLIENT, prio, client_cred);
    tls_bench::bare_handshake(c);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        auto r = gnutls_record_send(c, buf.data() + off, static_cast<std::size_t>(n) - off);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        if (r < 0) std::abort();
        off += static_cast<std::size_t>(r);
      }
    }
    ::close(in);
    gnutls_bye(c, GNUTLS_SHUT_WR);
    std::uint8_t done = 0;
    while (gnutls_record_recv(c, &done, 1) == GNUTLS_E_AGAIN) {
    }
    server.join();
    gnutls_deinit(c);
    ::close(cfd);
    ::close(lfd);
  }
  gnutls_priority_deinit(prio);
  gnutls_certificate_free_credentials(server_cred);
  gnutls_certificate_free_credentials(client_cred);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kBenchMiB));
}

// ---- downloads -------------------------------------------------------------------

// The HTTPS server of both download rows runs on a thread and main context
// of its own, as a server would: on the client's thread it would share the
// main context with the download it serves (curl's row has a process of
// its own, so the comparison would charge the server's work to ours alone).
struct BenchHttp {
  std::string body;
  std::unique_ptr<zul::testing::ResourceHttpServer> http;
  explicit BenchHttp(std::size_t mib) {
    gchar *contents = nullptr;
    gsize length = 0;
    g_file_get_contents(bench_source(mib).c_str(), &contents, &length, nullptr);
    body.assign(contents, length);
    g_free(contents);
    ctx_ = g_main_context_new();
    std::atomic<bool> started{false};
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(ctx_);
      http = std::make_unique<zul::testing::ResourceHttpServer>();
      http->respond = [this](WukHttpRequest *r, std::size_t) {
        zul::testing::answer_file(r, "attachment; filename=\"file.bin\"", body);
      };
      started = true;
      while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);
      http.reset();
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
    while (!started.load()) g_usleep(100);
  }
  ~BenchHttp() {
    stop_ = true;
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_context_unref(ctx_);
  }

 private:
  GMainContext *ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class BenchComponent : public BenchChannel {
 public:
  ZulFilestorage *component = ZUL_FILESTORAGE(g_object_new(ZUL_TYPE_FILESTORAGE, nullptr));
  ~BenchComponent() override {
    comp::set_filestorage_channel(component, nullptr, std::nullopt);
    g_object_unref(component);
  }
};

void BM_OursDownload(benchmark::State &state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  BenchHttp http(mib);
  for (auto _ : state) {
    state.PauseTiming();
    zul::test::TempDir downloads;
    zul::session::ResourceHandlerSettings s;
    s.host = "127.0.0.1";
    s.web_port = http.http->port();
    s.session_id = "s-1";
    s.download_folder = downloads.path();
    auto store = zul::session::CertificateStore::new_transient();
    auto cert = zul::session::Certificate::from_der(http.http->cert_der());
    store.add("127.0.0.1", cert.value(), false);
    s.certificate_store = store;
    zul::session::ResourceHandler handler(std::move(s));
    BenchComponent fixture;
    zul::testing::FilestorageChannelServer::Options o;
    o.on_retrieve = [handler](std::uint32_t, const std::string &remote, const std::string &) mutable {
      (void)handler.download_resource(7, zul::session::Resource(zul::session::ResourceDomain::File, remote), "tok",
                                      std::nullopt);
      return std::optional<zul::testing::FilestorageChannelServer::Answer>(
          zul::testing::FilestorageChannelServer::Answer{10, ""});
    };
    zul::test::write_file(fixture.root_path() + "/file.bin", "x");
    fixture.open(o);
    comp::set_filestorage_channel(fixture.component, fixture.channel(), handler);
    ZulFilestorageItem *item =
        zul::features::filestorage_item::create(ZUL_FILESTORAGE_ITEM_TYPE_FILE, "/file.bin", "file.bin", "", nullptr, 0);
    state.ResumeTiming();
    auto r = bench_drive(comp::download(fixture.component, item, std::nullopt));
    state.PauseTiming();
    g_object_unref(item);
    if (r.is_err()) state.SkipWithError(r.error()->message);
    comp::set_filestorage_channel(fixture.component, nullptr, std::nullopt);
    fixture.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kBenchMiB));
}

void BM_BareDownload(benchmark::State &state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  BenchHttp http(mib);
  for (auto _ : state) {
    zul::test::TempDir downloads;
    const std::string url = "https://127.0.0.1:" + std::to_string(http.http->port()) + "/resource/file/s/7/file";
    const std::string out = downloads.path() + "/file.bin";
    auto r = zul::test::run_oracle({"curl", "-sk", "-X", "POST", "-o", out, url});
    if (!r || r->exit_status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kBenchMiB));
}

}  // namespace

BENCHMARK(BM_OursUpload)->Name("ours/upload")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareUpload)->Name("bare/upload")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OursDownload)->Name("ours/download")->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareDownload)->Name("bare/download")->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
