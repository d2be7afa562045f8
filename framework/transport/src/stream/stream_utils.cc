#include "wuk/transport/stream_utils.h"

namespace wuk::transport {

wire::Duration clamp_close_timeout(wire::Duration d) {
  wire::Duration result = d;
  if (d.secs == 0) {
    result = wire::Duration::from_secs(1);
  } else if (d.secs > 60 || (d.secs == 60 && d.nanos > 0)) {
    result = wire::Duration::from_secs(60);
  }
  if (result != d) {
    ZUL_LOG_WARN(wuk::transport::log_target(SpanGuard::current()), "Close timeout {} out of range, clamped to {}", d.debug_text(), result.debug_text());
  }
  return result;
}

PeerCredentials PeerCredentials::from_record(std::optional<std::int32_t> pid, std::uint32_t uid, std::uint32_t gid) {
  PeerCredentials c;
  c.uid = uid;
  c.gid = gid;
  if (pid && *pid > 0) c.pid = static_cast<std::uint32_t>(*pid);
  return c;
}

std::string PeerCredentials::text() const {
  std::string out = "uid: " + std::to_string(uid);
  if (gid) out += " (gid: " + std::to_string(*gid) + ")";
  if (pid) out += " (pid: " + std::to_string(*pid) + ")";
  return out;
}

Bytes take_chunk(ReadBuffer &buffer) {
  const std::size_t len = buffer.len;
  const std::size_t cap = buffer.storage.size();
  if (2 * len < cap) {
    Bytes out = Bytes::copy_from(buffer.storage.data(), len);
    buffer.len = 0;
    return out;
  }
  // Hand the filled storage over; the read buffer starts again without storage.
  auto filled = std::make_shared<decltype(buffer.storage)>(std::move(buffer.storage));
  filled->resize(len);
  buffer.storage = {};
  buffer.len = 0;
  const std::uint8_t *data = filled->data();
  return Bytes::from_shared(data, len, std::move(filled));
}

bool lacks_name_field(const Span &span) {
  if (!span.enabled()) return false;
  return !span.has_field("name");
}

}  // namespace wuk::transport
