#include "wuk/local/connector.h"

#include <atomic>
#include <system_error>

#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"

namespace wuk::local {

namespace {

std::atomic<std::uint64_t> g_connector_ids{0};
constexpr std::string_view kConnectorSpanTarget = "plov_zul_transport::transport::unix_socket::connector";

log::Span connector_span(std::uint64_t id) {
  if (!log::enabled(log::Level::Info)) return log::Span();
  return log::Span(log::Level::Info, kConnectorSpanTarget, "UnixSocketConnector", {log::num("id", id)});
}

void info_in(const log::Span &span, const std::string &message) {
  auto e = span.enter();
  ZUL_LOG_INFO(wuk::transport::log_target(), "{}", message);
}

// System errors keep their usual classification and text; the connector's
// own errors (an invalid path, no room in the backlog in time) keep theirs.
transport::OpenStreamError open_stream_error(const net::IoError &e) {
  using K = transport::OpenStreamErrorKind;
  if (auto os = e.raw_os_error()) return transport::OpenStreamError::from_io(std::error_code(*os, std::system_category()));
  switch (e.kind()) {
    case net::IoErrorKind::InvalidInput:
      return transport::OpenStreamError::from_io_kind(K::InvalidInput, e.text());
    case net::IoErrorKind::TimedOut:
      return transport::OpenStreamError::from_io_kind(K::TimedOut, e.text());
    case net::IoErrorKind::NotFound:
      return transport::OpenStreamError::from_io_kind(K::NotFound, e.text());
    case net::IoErrorKind::PermissionDenied:
      return transport::OpenStreamError::from_io_kind(K::PermissionDenied, e.text());
    default:
      return transport::OpenStreamError::from_io_kind(K::Other, e.text());
  }
}

rt::Task<Result<std::unique_ptr<UnixSocketStream>, transport::OpenStreamError>> connect_impl(
    UnixSocketConnectorConfig config, std::uint64_t id) {
  log::Span span = connector_span(id);
  info_in(span, "Application requested a new stream");
  info_in(span, "Connecting Unix domain socket stream (target: " + config.name.to_string() + ")");
  auto connecting = net::connect_unix_stream(config.name, config.connect_timeout);
  auto r = co_await std::move(connecting);
  if (r.is_err()) {
    const net::IoError &e = r.error();
    info_in(span, "Cannot connect the Unix domain socket: " + e.text());
    co_return err(open_stream_error(e));
  }
  info_in(span, "Unix domain socket stream connected");
  net::OwnedFd fd = std::move(r).value();
  std::unique_ptr<UnixSocketStream> stream;
  {
    auto e = span.enter();
    stream = std::make_unique<UnixSocketStream>(
        fd.release(), config.close_timeout,
        config.delivery_metadata ? wire::DeliveryMetadata::Carried : wire::DeliveryMetadata::Dropped);
  }
  info_in(span, "Application connected a new transport stream (stream_id: " + stream->stream_id().text() + ")");
  co_return stream;
}

}  // namespace

std::uint64_t next_connector_id() { return g_connector_ids.fetch_add(1, std::memory_order_relaxed); }

void UnixSocketConnectorConfig::set_close_timeout(wire::Duration d) {
  close_timeout = transport::clamp_close_timeout(d);
}

UnixSocketConnector::UnixSocketConnector(UnixSocketConnectorConfig config)
    : config_(std::move(config)), id_(next_connector_id()) {
  info_in(connector_span(id_), "New");
}

rt::Task<Result<std::unique_ptr<UnixSocketStream>, transport::OpenStreamError>> UnixSocketConnector::connect() const {
  return connect_impl(config_, id_);
}

}  // namespace wuk::local
