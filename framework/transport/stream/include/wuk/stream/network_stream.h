// The transport stream interface that every stream kind offers (reads,
// writes, close, naming, trust, capabilities), with its TLS and end-to-end
// round-trip-time parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/stream/end_to_end_rtt.h"
#include "wuk/stream/error.h"
#include "wuk/stream/features.h"
#include "wuk/wire/message.h"

namespace wuk::transport {

class NetworkStream {
 public:
  virtual ~NetworkStream() = default;

  virtual rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const = 0;
  virtual rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage message) const = 0;
  virtual Result<Ok, TryWriteStreamError> try_write_message(wire::ApplicationMessage message) const = 0;
  virtual std::size_t write_capacity() const = 0;
  virtual rt::Task<void> close() const = 0;
  virtual rt::Task<StreamError> closed() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual void set_name(std::string_view name) = 0;
  virtual void mark_peer_as_trusted() const = 0;
  virtual Capabilities capabilities() const = 0;
  // The peer's certificate chain, when the stream is TLS-protected.
  virtual std::optional<CertificateChain> peer_certificates() const = 0;
  virtual void set_num_intermediate_hops(std::uint16_t n) const = 0;
  virtual EndToEndRtt end_to_end_rtt() const = 0;
  virtual std::string debug_text() const = 0;
  // The stream's shared feature state, for the session layer's negotiation.
  virtual Features &features() const = 0;
};

// Sets the number of intermediate hops on a stream's estimator, logging the
// outcome inside the stream's span.
void set_num_intermediate_hops_logged(EndToEndRttEstimator &estimator, const Span *span, std::uint16_t n);

}  // namespace wuk::transport
