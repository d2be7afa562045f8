#include "wuk/stream/dyn_network_stream.h"

#include <atomic>
#include <cstdio>

namespace wuk::transport {

DynNetworkStream::DynNetworkStream(Kind kind, std::unique_ptr<NetworkStream> inner)
    : kind_(kind), inner_(std::move(inner)) {
  if (!inner_) panic("assertion failed: !inner.is_null()");
}

std::string DynNetworkStream::debug_text() const {
  const char *variant = kind_ == Kind::QuicStream ? "QuicStream(" : "WebSocketStream(";
  return std::string("DynNetworkStream(") + variant + inner_->debug_text() + "))";
}

namespace {
std::atomic<std::uint64_t> dyn_network_stream_next_id{0};
}  // namespace

StreamId StreamId::next_id() { return {dyn_network_stream_next_id.fetch_add(1, std::memory_order_relaxed)}; }

std::string StreamId::lower_hex_debug_text() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string StreamId::upper_hex_debug_text() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace wuk::transport
