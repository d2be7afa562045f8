#include "wuk/local/acceptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "wuk/runtime/log.h"
#include "wuk/runtime/panic.h"
#include "wuk/transport/log.h"

namespace wuk::local {

namespace {

std::atomic<std::uint64_t> g_acceptor_ids{0};
constexpr std::string_view kAcceptorSpanTarget = "plov_zul_transport::transport::unix_socket::acceptor";
constexpr std::size_t kAcceptQueue = 2;

log::Span acceptor_span(std::uint64_t id) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, kAcceptorSpanTarget, "UnixSocketAcceptor", {log::num("id", id)});
}

// The reader worker's source: accepts connections (a failed accept is logged
// and retried by the listener) and wraps each in a stream.
class StreamAcceptor {
 public:
  StreamAcceptor(net::UnixSocketListener listener, wire::Duration close_timeout, bool delivery_metadata)
      : listener_(std::move(listener)), close_timeout_(close_timeout), delivery_metadata_(delivery_metadata) {}

  rt::Poll<std::unique_ptr<UnixSocketStream>> poll_accept(rt::Context &cx) {
    auto p = listener_.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    rt::net::UnixStream conn = p.take();
    // The stream owns its own descriptor; the runtime's copy is closed here.
    const int fd = ::fcntl(conn.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot take over the accepted connection: {}",
                   net::IoError::last_os_error().text());
      cx.waker().wake();
      return rt::pending;
    }
    return std::make_unique<UnixSocketStream>(
        fd, close_timeout_,
        delivery_metadata_ ? wire::DeliveryMetadata::Carried : wire::DeliveryMetadata::Dropped);
  }

 private:
  net::UnixSocketListener listener_;
  wire::Duration close_timeout_;
  bool delivery_metadata_;
};

rt::Task<Result<std::unique_ptr<UnixSocketAcceptor>, net::IoError>> create_impl(UnixSocketAcceptorConfig config) {
  const std::uint64_t id = next_acceptor_id();
  log::Span span = acceptor_span(id);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "New");
  }
  auto abs = config.name.into_absolute();
  if (abs.is_err()) co_return err(std::move(abs).error());
  net::UnixSocketName absolute = std::move(abs).value();
  net::UnixListenerOptions options;
  if (config.socket_mode) options.socket_mode = static_cast<mode_t>(*config.socket_mode);
  options.unlink_stale = config.unlink_stale;
  std::optional<log::Span::Entered> entered;
  entered.emplace(span);
  auto listening = net::server_unix_listener(absolute, options);
  entered.reset();
  auto r = co_await std::move(listening);
  if (r.is_err()) co_return err(std::move(r).error());
  net::BoundUnixListener bound = std::move(r).value();
  log::Span worker_span;
  std::shared_ptr<UnixSocketAcceptor::Worker> worker;
  {
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Unix domain socket listener created");
    // The acceptor keeps the file guard itself, so that the file goes when
    // the acceptor goes, whenever the worker's task ends.
    net::UnixSocketListener listener(std::move(bound.listener), std::nullopt, absolute, config.accept_error_delay);
    StreamAcceptor source(std::move(listener), config.close_timeout, config.delivery_metadata);
    worker_span = acceptor_span(id);
    worker = worker::WorkerReaderBuilder<std::unique_ptr<UnixSocketStream>, StreamAcceptor>(std::move(source),
                                                                                             worker_span, kAcceptQueue)
                 .spawn();
    worker->start_prefetch();
  }
  co_return std::make_unique<UnixSocketAcceptor>(id, std::move(absolute), std::move(worker), std::move(bound.guard));
}

rt::Task<std::unique_ptr<UnixSocketStream>> accept_impl(std::shared_ptr<UnixSocketAcceptor::Worker> worker,
                                                        std::uint64_t id) {
  log::Span span = acceptor_span(id);
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Application requested a new stream");
  }
  auto reading = worker->read();
  auto r = co_await std::move(reading);
  // The worker's source never fails: an error here can only be a panic,
  // which `read` has already raised.
  std::unique_ptr<UnixSocketStream> stream = std::move(r).value();
  {
    auto e = span.enter();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Application accepted a new transport stream (stream_id: {})",
                 stream->stream_id().text());
  }
  co_return stream;
}

}  // namespace

std::uint64_t next_acceptor_id() { return g_acceptor_ids.fetch_add(1, std::memory_order_relaxed); }

void UnixSocketAcceptorConfig::set_close_timeout(wire::Duration d) {
  close_timeout = transport::clamp_close_timeout(d);
}

UnixSocketAcceptor::UnixSocketAcceptor(std::uint64_t id, net::UnixSocketName local_name,
                                       std::shared_ptr<Worker> worker, std::optional<net::UnixSocketFileGuard> guard)
    : id_(id), local_name_(std::move(local_name)), worker_(std::move(worker)), file_guard_(std::move(guard)) {}

UnixSocketAcceptor::~UnixSocketAcceptor() = default;

rt::Task<Result<std::unique_ptr<UnixSocketAcceptor>, net::IoError>> UnixSocketAcceptor::create(
    UnixSocketAcceptorConfig config) {
  return create_impl(std::move(config));
}

rt::Task<std::unique_ptr<UnixSocketStream>> UnixSocketAcceptor::accept() const { return accept_impl(worker_, id_); }

}  // namespace wuk::local
