// Received control messages and addresses: byte 0 picks the address length
// (IPv4, IPv6 or neither) and the truncation flag, the next 28 bytes are the
// address buffer, the rest (up to the entry's control buffer) the control
// messages as the kernel would have left them. Whatever decodes must come
// back the same from the control messages a transmit entry writes for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/message_ring.h"

using namespace quic;
using namespace quic::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + sizeof(sockaddr_in6)) return 0;
  static auto ring = ring::pair(1, 64);
  auto &p = ring.first;
  if (!p.acquire()) std::abort();
  mmsghdr &h = p.data()[0];
  msghdr &m = h.msg_hdr;
  uint8_t sel = data[0];
  std::memcpy(m.msg_name, data + 1, sizeof(sockaddr_in6));
  m.msg_namelen = (sel & 3) == 0 ? sizeof(sockaddr_in) : (sel & 3) == 1 ? sizeof(sockaddr_in6) : sel;
  m.msg_flags = (sel & 4) ? MSG_TRUNC : 0;
  size_t clen = std::min(size - 1 - sizeof(sockaddr_in6), CONTROL_LEN);
  std::memset(m.msg_control, 0, CONTROL_LEN);
  std::memcpy(m.msg_control, data + 1 + sizeof(sockaddr_in6), clen);
  m.msg_controllen = (sel & 8) ? CONTROL_LEN + 64 : clen;  // a kernel length past the buffer is capped
  h.msg_len = 64;
  m.msg_iov[0].iov_len = 64;
  SocketAddress local = SocketAddress::from(SocketAddressV6::create(IpV6Address{}, 4433));
  auto d = rx_read(h, local);
  if (d) {
    if (m.msg_flags & MSG_TRUNC) std::abort();
    if (d->payload.size() != 64 || d->segment_size == 0 || d->segment_size > 64) std::abort();
    TxHeader t{d->remote, d->local, d->ecn};
    alignas(cmsghdr) uint8_t out[CONTROL_LEN];
    size_t n = write_tx_control(out, sizeof out, t, 0);
    if (n > sizeof out) std::abort();
    RxControl back = parse_control({out, n});
    // IPv6 forms carrying IPv4 are marked with IP_TOS; either way the mark
    // reads back.
    if (back.ecn != d->ecn) std::abort();
  }
  RxControl c = parse_control({static_cast<const uint8_t *>(m.msg_control), clen});
  (void)c;
  return 0;
}
