#include "wuk/net/handshake.h"

#include <poll.h>

#include <stdexcept>

#include "wuk/net/net_log.h"

namespace wuk::net {

std::optional<std::string> panic_payload_as_str(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    return std::string(x.what());
  } catch (const std::string &s) {
    return s;
  } catch (const char *s) {
    return std::string(s);
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {
bool handshake_input_waiting(int fd) noexcept {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & POLLNVAL) == 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void log_handshake_start(std::chrono::nanoseconds timeout) {
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Starting handshake");
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Handshake timeout: {} ms", whole_ms(timeout));
}
void log_handshake_timed_out() { ZUL_LOG_INFO(wuk::transport::log_target(), "Handshake failed: timed-out"); }
void log_handshake_silent(std::chrono::nanoseconds first_byte_timeout) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Handshake failed: the peer sent nothing within {} ms",
               whole_ms(first_byte_timeout));
}
void log_handshake_given_up() {
  ZUL_LOG_INFO(wuk::transport::log_target(),
               "Handshake given up: the peer has sent nothing and a new connection needs its slot");
}
void log_handshake_failed(const std::string &error) { ZUL_LOG_INFO(wuk::transport::log_target(), "Handshake failed: {}", error); }
void log_handshake_panicked(const std::optional<std::string> &payload) {
  ZUL_LOG_WARN(wuk::transport::log_target(), "Handshake panicked: {}", payload ? *payload : std::string("N/A"));
}
void log_handshake_completed() { ZUL_LOG_INFO(wuk::transport::log_target(), "Handshake completed"); }
void log_handshake_join_failure(const std::string &what) { ZUL_LOG_DEBUG(wuk::transport::log_target(), "Handshake task cancelled: {}", what); }
void log_handshake_throttled(std::size_t ongoing) {
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Throttling hit: max concurrent handshakes reached (ongoing: {})", ongoing);
}
}  // namespace detail

}  // namespace wuk::net
