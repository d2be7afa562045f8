/*
 * Passes UDP datagrams between a producer and a consumer through a ring of mmsghdr entries that
 * share one block of memory. A side acquires entries, edits them in place and releases them, and
 * an atomic cursor then shows them to the other side. For received entries, rx_read() and
 * parse_control() turn a filled header into a datagram that points into the ring, and reset()
 * readies the entry for another receive. For sending, a TxQueue is driven as reserve(), write the
 * payload, commit(), with flush() last; datagrams for the same peer that fit together leave as one
 * segmented entry.
 */
#include "quic/message_ring.h"

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "wuk/runtime/panic.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic::io {

namespace ring {

// The block holds 256 bytes ahead of the headers, then twice as many headers as entries, the Aux
// records and the payloads. With 4 entries and a 64-byte mmsghdr, aux starts at 256 + 512 = 768.
// The sums run in 128 bits so the limit check sees the true total.
Layout layout(uint32_t entries, uint32_t payload_len) {
  // Slots come from masking a cursor with entries - 1, which needs a power of two and then also
  // holds when the 32-bit cursor wraps.
  if (entries == 0 || !std::has_single_bit(entries)) wuk::panic("ring entries must be a power of two");
  constexpr size_t limit = (size_t{1} << 63) - 8;
  Layout l;
  l.headers = 256;
  __uint128_t headers = __uint128_t{2} * entries * sizeof(mmsghdr);
  __uint128_t aux = __uint128_t{entries} * sizeof(Aux);
  __uint128_t payloads = __uint128_t{entries} * payload_len;
  __uint128_t total = 256 + headers + aux + payloads;
  if (total > limit) wuk::panic("message ring layout overflows");
  l.aux = static_cast<size_t>(256 + headers);
  l.payloads = static_cast<size_t>(256 + headers + aux);
  l.size = static_cast<size_t>(total);
  return l;
}

Storage::Storage(uint32_t entries, uint32_t payload_len)
    : layout_(layout(entries, payload_len)), entries_(entries), payload_len_(payload_len) {
  base_ = static_cast<uint8_t *>(std::calloc(1, layout_.size));
  if (!base_) wuk::panic("could not allocate message storage");
  new (&producer()) std::atomic<uint32_t>(0);
  new (&consumer()) std::atomic<uint32_t>(0);
  mmsghdr *h = headers();
  Aux *a = aux();
  for (uint32_t i = 0; i < entries; ++i) {
    new (&a[i]) Aux();
    a[i].iov.iov_base = payload(i);
    a[i].iov.iov_len = payload_len;
    a[i].name.sin6_family = AF_INET6;
    msghdr &m = h[i].msg_hdr;
    m.msg_name = &a[i].name;
    m.msg_namelen = NAME_LEN;
    m.msg_iov = &a[i].iov;
    m.msg_iovlen = 1;
    m.msg_control = a[i].control;
    m.msg_controllen = CONTROL_LEN;
    m.msg_flags = 0;
    h[i].msg_len = 0;
    // Headers i and i + entries hold the same pointers and describe one message, so a run of
    // entries that crosses the end of the ring is still contiguous in memory.
    h[i + entries] = h[i];
  }
}

Storage::~Storage() { std::free(base_); }

Side::Side(std::shared_ptr<Storage> s, sync::atomic_waker::Handle w, bool producer)
    : storage_(std::move(s)), waker_(std::move(w)), producer_(producer), mask_(storage_->entries() - 1) {
  // The producer starts owning the whole ring, the consumer owning nothing.
  cached_other_ = producer ? storage_->entries() : 0;
  cached_len_ = producer ? storage_->entries() : 0;
}

// Gives the position this side may advance to. With 8 entries, a consumer cursor of 3 lets the
// producer go up to 11, so a producer at 10 has one free entry.
uint32_t Side::other_cursor() const {
  if (producer_) return storage_->consumer().load(std::memory_order_acquire) + size();
  return storage_->producer().load(std::memory_order_acquire);
}

// Reads the shared cursor only while the cached count is below the ring size, since a full count
// cannot grow. The subtraction is modulo 2^32, so it survives cursor wrap.
bool Side::acquire() {
  if (cached_len_ < size()) {
    uint32_t other = other_cursor();
    if (other != cached_other_) {
      cached_other_ = other;
      cached_len_ = other - position_;
    }
  }
  return cached_len_ > 0;
}

bool Side::poll_acquire(wuk::rt::Context &cx) {
  if (acquire()) return true;
  // A release can land between the failed check and the registration, and its wake would be
  // missed; hence the second acquire() after registering.
  waker_.register_waker(cx.waker());
  return acquire();
}

// Hands the first n acquired entries over after making both copies of their headers agree. With 8
// entries, slot 6 and n = 4, headers 6 and 7 are copied to 14 and 15, then 8 and 9, which were
// edited through the second copy, go back to 0 and 1.
void Side::release(uint32_t n) {
  if (n == 0) return;
  if (n > cached_len_) wuk::panic("released more ring entries than were acquired");
  const uint32_t e = size();
  const uint32_t s = position_ & mask_;
  mmsghdr *h = storage_->headers();
  uint32_t primary = std::min(n, e - s);
  std::memcpy(h + s + e, h + s, primary * sizeof(mmsghdr));
  if (s + n > e) std::memcpy(h, h + e, (s + n - e) * sizeof(mmsghdr));
  position_ += n;
  cached_len_ -= n;
  auto &cursor = producer_ ? storage_->producer() : storage_->consumer();
  // Pairs with the acquire load in other_cursor(): headers and payload bytes must be written
  // before this point. Nobody is woken here.
  cursor.fetch_add(n, std::memory_order_release);
}

std::pair<Producer, Consumer> pair(uint32_t entries, uint32_t payload_len) {
  auto s = std::make_shared<Storage>(entries, payload_len);
  auto [a, b] = sync::atomic_waker::pair();
  return {Producer(s, std::move(a)), Consumer(s, std::move(b))};
}

// Rounds up to a power of two, as layout() demands: 8388608 bytes at 1500 each is 5592, giving
// 8192 entries. A zero payload length gives 1, and the cap at 2^31 keeps the cast in range.
uint32_t entries_for(uint64_t buffer_bytes, uint32_t payload_len) {
  uint64_t n = payload_len ? buffer_bytes / payload_len : 0;
  if (n <= 1) return 1;
  if (n > (uint64_t{1} << 31)) return uint32_t{1} << 31;
  return static_cast<uint32_t>(std::bit_ceil(n));
}

}  // namespace ring

namespace {

bool ring_all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The address forms that carry an IPv4 address go out with IP_TOS.
bool ring_ipv4_carrying(const SocketAddress &a) {
  if (!a.is_ipv6()) return true;
  return a.v6.ip.embedded_ipv4().has_value();
}

}  // namespace

// Length and family must agree, so an AF_INET name with the IPv6 length is refused. On refusal ok
// is false and the result is a default address.
SocketAddress from_sockaddr(const sockaddr_in6 &name, socklen_t len, bool *ok) {
  *ok = false;
  if (len == sizeof(sockaddr_in) && name.sin6_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &name, sizeof v4);
    IpV4Address ip;
    std::memcpy(ip.octets.data(), &v4.sin_addr, 4);
    *ok = true;
    return SocketAddress::from(SocketAddressV4::create(ip, ntohs(v4.sin_port)));
  }
  if (len == sizeof(sockaddr_in6) && name.sin6_family == AF_INET6) {
    IpV6Address ip;
    std::memcpy(ip.octets.data(), &name.sin6_addr, 16);
    *ok = true;
    return SocketAddress::from(SocketAddressV6::create(ip, ntohs(name.sin6_port)));
  }
  return {};
}

socklen_t to_sockaddr(const SocketAddress &a, sockaddr_in6 &out) {
  std::memset(&out, 0, sizeof out);
  if (a.is_ipv6()) {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(a.port());
    std::memcpy(&out.sin6_addr, a.v6.ip.octets.data(), 16);
    return sizeof(sockaddr_in6);
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(a.port());
  std::memcpy(&v4.sin_addr, a.v4.ip.octets.data(), 4);
  std::memcpy(&out, &v4, sizeof v4);
  return sizeof(sockaddr_in);
}

// Fields are copied out with memcpy because the byte span promises no alignment. If a kind of
// message repeats, the last one wins.
RxControl parse_control(std::span<const uint8_t> control) {
  RxControl out;
  const uint8_t *p = control.data();
  size_t left = control.size();
  while (left >= sizeof(cmsghdr)) {
    cmsghdr c;
    std::memcpy(&c, p, sizeof c);
    // A message no longer than its header, or longer than what is left,
    // ends the walk.
    if (c.cmsg_len <= sizeof(cmsghdr) || c.cmsg_len > left) break;
    const size_t data_len = c.cmsg_len - CMSG_LEN(0);
    const uint8_t *data = p + CMSG_LEN(0);
    if ((c.cmsg_level == IPPROTO_IP && (c.cmsg_type == IP_TOS || c.cmsg_type == IP_RECVTOS)) ||
        (c.cmsg_level == IPPROTO_IPV6 && (c.cmsg_type == IPV6_TCLASS || c.cmsg_type == IPV6_RECVTCLASS))) {
      if (data_len == 1 || data_len == sizeof(int)) {
        unsigned v = data[0];
        if (data_len == sizeof(int)) {
          int i;
          std::memcpy(&i, data, sizeof i);
          v = static_cast<unsigned>(i);
        }
        // ECN is the low two bits of the traffic class byte: 186 & 3 = 2.
        out.ecn = static_cast<ExplicitCongestionNotification>(v & 3);
      }
    } else if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO && data_len == sizeof(in_pktinfo)) {
      in_pktinfo pi;
      std::memcpy(&pi, data, sizeof pi);
      in_addr a = pi.ipi_addr.s_addr ? pi.ipi_addr : pi.ipi_spec_dst;
      IpV4Address ip;
      std::memcpy(ip.octets.data(), &a, 4);
      out.local = SocketAddress::from(SocketAddressV4::create(ip, 0));
    } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO && data_len == sizeof(in6_pktinfo)) {
      in6_pktinfo pi;
      std::memcpy(&pi, data, sizeof pi);
      IpV6Address ip;
      std::memcpy(ip.octets.data(), &pi.ipi6_addr, 16);
      out.local = SocketAddress::from(SocketAddressV6::create(ip, 0));
    } else if (c.cmsg_level == SOL_UDP && c.cmsg_type == UDP_GRO) {
      if (data_len == sizeof(int)) {
        int seg;
        std::memcpy(&seg, data, sizeof seg);
        if (seg > 0) out.segment_size = static_cast<uint32_t>(seg);
      } else if (data_len == sizeof(uint16_t)) {
        uint16_t seg;
        std::memcpy(&seg, data, sizeof seg);
        out.segment_size = seg;
      }
    }
    // Messages start on aligned offsets, so the step is the length rounded up. Stopping when it
    // reaches the remaining size keeps p inside the buffer and left from wrapping below zero.
    size_t step = CMSG_ALIGN(c.cmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return out;
}

// Returns nothing for a truncated message or an unusable sender address. The destination address
// comes from packet information when that is present and non-zero, but the port is taken from
// local, because packet information carries none.
std::optional<RxDatagram> rx_read(const mmsghdr &h, const SocketAddress &local) {
  const msghdr &m = h.msg_hdr;
  if (m.msg_flags & MSG_TRUNC) return std::nullopt;
  bool ok = false;
  RxDatagram d;
  d.remote = from_sockaddr(*static_cast<const sockaddr_in6 *>(m.msg_name), m.msg_namelen, &ok);
  if (!ok) return std::nullopt;
  size_t clen = std::min<size_t>(m.msg_controllen, CONTROL_LEN);
  RxControl c = parse_control({static_cast<const uint8_t *>(m.msg_control), clen});
  d.ecn = c.ecn;
  d.local = local;
  if (c.local) {
    bool zero = c.local->is_ipv6() ? ring_all_zero(c.local->v6.ip.octets) : ring_all_zero(c.local->v4.ip.octets);
    if (!zero) {
      d.local = c.local->is_ipv6() ? SocketAddress::from(SocketAddressV6::create(c.local->v6.ip, local.port()))
                                   : SocketAddress::from(SocketAddressV4::create(c.local->v4.ip, local.port()));
    }
  }
  size_t len = std::min<size_t>({h.msg_len, m.msg_iov[0].iov_len, MAX_RECV_LEN});
  d.payload = {static_cast<uint8_t *>(m.msg_iov[0].iov_base), len};
  // A reported size counts only when it is below the length: 1200 in 3000 bytes is kept, while
  // 1200 in 800 bytes becomes 800, one segment.
  d.segment_size = c.segment_size && c.segment_size < len ? c.segment_size : static_cast<uint32_t>(len);
  return d;
}

std::optional<RxDatagram> RxQueue::read(const mmsghdr &h) {
  if (h.msg_hdr.msg_flags & MSG_TRUNC) {
    ++rx_.truncated;
    return std::nullopt;
  }
  return rx_read(h, rx_.local);
}

// A receive overwrites the name, the lengths and the flags, so each must be put back, or the next
// receive would be limited to the sizes of the last.
void RxQueue::reset(mmsghdr &h, uint32_t payload_len) {
  msghdr &m = h.msg_hdr;
  m.msg_iov[0].iov_len = payload_len;
  auto *name = static_cast<sockaddr_in6 *>(m.msg_name);
  std::memset(name, 0, sizeof *name);
  name->sin6_family = AF_INET6;
  m.msg_namelen = NAME_LEN;
  if (m.msg_controllen != CONTROL_LEN) std::memset(m.msg_control, 0, std::min<size_t>(m.msg_controllen, CONTROL_LEN));
  m.msg_controllen = CONTROL_LEN;
  m.msg_flags = 0;
  h.msg_len = 0;
}

const char *push_error_text(PushError e) {
  return e == PushError::EmptyPayload ? "the message payload was empty" : "the queue is at capacity";
}

// Returns the bytes used, which becomes msg_controllen. On a 64-bit system an IPv6 source, an ECN
// mark and a segment size take 40 + 24 + 24 = 88 bytes. An option that does not fit is left out.
size_t write_tx_control(uint8_t *control, size_t room, const TxHeader &h, uint16_t segment_size) {
  msghdr m{};
  m.msg_control = control;
  m.msg_controllen = room;
  size_t used = 0;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  auto next = [&](int level, int type, size_t len) -> uint8_t * {
    if (!c || used + CMSG_SPACE(len) > room) return nullptr;
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    uint8_t *data = CMSG_DATA(c);
    used += CMSG_SPACE(len);
    m.msg_controllen = used;
    // The next header goes right after this one's space.
    c = used + sizeof(cmsghdr) <= room ? reinterpret_cast<cmsghdr *>(control + used) : nullptr;
    return data;
  };
  std::memset(control, 0, room);
  bool local_zero = h.local.is_ipv6() ? ring_all_zero(h.local.v6.ip.octets) : ring_all_zero(h.local.v4.ip.octets);
  if (!local_zero) {
    if (h.local.is_ipv6()) {
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, h.local.v6.ip.octets.data(), 16);
      if (auto *d = next(IPPROTO_IPV6, IPV6_PKTINFO, sizeof pi)) std::memcpy(d, &pi, sizeof pi);
    } else {
      in_pktinfo pi{};
      // On a send, Linux takes the source address from ipi_spec_dst. An all-zero local address
      // skips this and leaves the choice to the kernel.
      std::memcpy(&pi.ipi_spec_dst, h.local.v4.ip.octets.data(), 4);
      if (auto *d = next(IPPROTO_IP, IP_PKTINFO, sizeof pi)) std::memcpy(d, &pi, sizeof pi);
    }
  }
  if (h.ecn != ExplicitCongestionNotification::NotEct) {
    int v = static_cast<int>(h.ecn);
    bool v4 = ring_ipv4_carrying(h.remote);
    if (auto *d = next(v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS, sizeof v)) std::memcpy(d, &v, sizeof v);
  }
  if (segment_size) {
    if (auto *d = next(SOL_UDP, UDP_SEGMENT, sizeof segment_size)) std::memcpy(d, &segment_size, sizeof segment_size);
  }
  return used;
}

TxQueue::TxQueue(Tx &tx) : tx_(tx) {
  // Read once, so the limit stays the same for the life of this queue; a stored 0 counts as 1.
  max_segments_ = tx.gso ? std::max<uint16_t>(1, tx.gso->max_segments.load(std::memory_order_relaxed)) : 1;
  capacity_ = 0;
  // An index equal to the number of rings means no ring has a free entry.
  current_ = tx.rings.size();
  for (size_t i = 0; i < tx.rings.size(); ++i) {
    tx.rings[i].acquire();
    capacity_ += tx.rings[i].len();
    if (current_ == tx.rings.size() && tx.rings[i].len() > 0) current_ = i;
  }
  tx.full = capacity_ == 0;
  tx.budget_spent = false;
}

wuk::Result<std::span<uint8_t>, PushError> TxQueue::reserve(const TxHeader &h) {
  // Checked before a datagram is written, so the last one may overshoot the budget. A budget of 0
  // means no limit.
  if (tx_.turn_budget && turn_bytes_ >= tx_.turn_budget) {
    tx_.budget_spent = true;
    return wuk::err(PushError::AtCapacity);
  }
  if (open_) {
    auto &p = tx_.rings[current_];
    uint32_t slot = p.slot(0);
    bool same = open_header_.remote == h.remote && open_header_.local == h.local && open_header_.ecn == h.ecn &&
                !h.alone;
    // A full segment must still fit behind the batch. In a 3600-byte entry holding 2400 bytes of
    // 1200-byte segments, room is 1200 and one more may join; after it room is 0 and the entry is
    // closed. capacity_ still counts the open entry.
    uint32_t room = std::min(tx_.max_payload, p.payload_len() - open_len_);
    // A datagram that turns out longer than the batch's segments moves to an
    // entry of its own, so one more must be free.
    if (same && !open_closed_ && open_count_ < max_segments_ && room >= open_segment_ && capacity_ >= 2) {
      return std::span<uint8_t>(p.storage().payload(slot) + open_len_, room);
    }
    close_entry();
  }
  return next_entry();
}

// Prepares the first free entry without consuming it: until close_entry() releases it, the same
// entry is handed out again. A ring that has run out is woken before moving on, since unsignalled_
// counts entries of the current ring only.
wuk::Result<std::span<uint8_t>, PushError> TxQueue::next_entry() {
  while (current_ < tx_.rings.size()) {
    auto &p = tx_.rings[current_];
    if (p.len() > 0) break;
    if (unsignalled_) {
      p.wake();
      unsignalled_ = 0;
    }
    ++current_;
  }
  if (current_ >= tx_.rings.size()) return wuk::err(PushError::AtCapacity);
  auto &p = tx_.rings[current_];
  uint32_t slot = p.slot(0);
  mmsghdr &e = p.data()[0];
  // The entry starts as pair() made it.
  msghdr &m = e.msg_hdr;
  m.msg_iov[0].iov_len = p.payload_len();
  auto *name = static_cast<sockaddr_in6 *>(m.msg_name);
  std::memset(name, 0, sizeof *name);
  name->sin6_family = AF_INET6;
  m.msg_namelen = NAME_LEN;
  if (m.msg_controllen != CONTROL_LEN) std::memset(m.msg_control, 0, std::min<size_t>(m.msg_controllen, CONTROL_LEN));
  m.msg_controllen = CONTROL_LEN;
  uint32_t first = std::min(tx_.max_payload, p.payload_len());
  return std::span<uint8_t>(p.storage().payload(slot), first);
}

// Must follow a successful reserve() with the same header: when joining a batch, the match was
// made there and is not repeated here. An n of 0 changes nothing.
wuk::Result<size_t, PushError> TxQueue::commit(const TxHeader &h, size_t n) {
  if (n == 0) return wuk::err(PushError::EmptyPayload);
  turn_bytes_ += n;
  if (open_ && n > open_segment_) {
    // Longer than the batch's segments: the batch goes without it and the
    // datagram is copied to the start of the next entry.
    auto &old = tx_.rings[current_];
    // Taken before close_entry(), which moves slot(0) on to the next entry.
    const uint8_t *written = old.storage().payload(old.slot(0)) + open_len_;
    close_entry();
    auto room = next_entry();
    if (room.is_err()) wuk::panic("transmit queue lost its spare entry");
    std::memcpy(room.value().data(), written, n);
  }
  if (!open_) {
    open_ = true;
    open_header_ = h;
    open_len_ = static_cast<uint32_t>(n);
    open_segment_ = static_cast<uint32_t>(n);
    open_count_ = 1;
    open_closed_ = false;
  } else {
    open_len_ += static_cast<uint32_t>(n);
    ++open_count_;
    // In a segmented send only the last segment may be shorter, so after 1200, 1200 and 500 bytes
    // nothing more may join.
    if (n < open_segment_) open_closed_ = true;
  }
  if (max_segments_ <= 1 || open_count_ >= max_segments_ || h.alone) close_entry();
  return n;
}

// Fills in the lengths, the address and the control data, then publishes the entry. All header
// writes must come before release(), which copies the header and shows it to the consumer.
void TxQueue::close_entry() {
  if (!open_) return;
  if (before_release_) before_release_(before_release_ctx_);
  open_ = false;
  auto &p = tx_.rings[current_];
  uint32_t slot = p.slot(0);
  mmsghdr &e = p.data()[0];
  msghdr &m = e.msg_hdr;
  m.msg_iov[0].iov_len = open_len_;
  auto &aux = p.storage().aux()[slot];
  // Zero marks a single datagram, and write_tx_control() then adds no segment size.
  aux.segment_size = open_count_ > 1 ? static_cast<uint16_t>(open_segment_) : 0;
  m.msg_namelen = to_sockaddr(open_header_.remote, *static_cast<sockaddr_in6 *>(m.msg_name));
  m.msg_controllen = write_tx_control(static_cast<uint8_t *>(m.msg_control), CONTROL_LEN, open_header_, aux.segment_size);
  m.msg_flags = 0;
  e.msg_len = 0;
  p.release(1);
  --capacity_;
  tx_.full = capacity_ == 0;
  ++unsignalled_;
}

// Publishes the batch still open and wakes the consumer once for all entries released to this
// ring. Without it the last batch would stay in the open entry.
void TxQueue::flush() {
  close_entry();
  if (current_ < tx_.rings.size() && unsignalled_) {
    tx_.rings[current_].wake();
    unsignalled_ = 0;
  }
}

}  // namespace quic::io
