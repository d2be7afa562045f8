/*
 * Splits one message into framed datagrams, adds parity datagrams when the profile asks for them,
 * and keeps them all for later resending. Creation sizes the datagrams, follows the FEC builder's
 * schedule to fill one buffer slot by slot, then cuts that buffer into data and parity lists. The
 * recovery path reads those lists again, picking what a receiver's request reports as not acked.
 */
#include "wuk/datagram/write_op.h"

#include <cstring>

#include "datagram/binary.h"
#include "wuk/datagram/fec.h"
#include "datagram/log.h"

namespace wuk::datagram {

Result<DgramWriteOperation> DgramWriteOperation::create(std::uint64_t p, std::uint64_t id, const Message &message,
                                                        const DgramProfile &f, std::size_t m) {
  auto body_len = message.body.len32();
  if (!body_len) return wuk::err(body_len.error());
  auto payload_len = message.payload.len32();
  if (!payload_len) return wuk::err(payload_len.error());
  std::uint32_t lb = body_len.value(), lp = payload_len.value();
  // The header length is worked out once and used for every datagram, so a change to the header
  // fields written below must keep precalc_len in step.
  std::size_t h = DgramHeader::precalc_len(p, f.version, id, lb, lp);
  if (m <= h)
    return wuk::err(
        Error::invalid_data(fmt::format("Datagram size is 0: (dgram_frame_size = {}, header_size = {})", m, h)));
  // The header's size field is 16 bits wide.
  std::size_t d = m - h;
  // Shrinking m together with d keeps m = h + d, which the slot stride below depends on.
  if (d > 0xFFFF) d = 0xFFFF, m = h + d;
  auto consistent = f.check_consistent();
  if (!consistent) return wuk::err(consistent.error());
  // Widened before adding, because two 32-bit lengths can overflow 32 bits. Rounding up then turns
  // 2500 bytes at d = 1000 into (2500 + 999) / 1000 = 3 datagrams.
  std::uint64_t total = std::uint64_t{lb} + lp;
  std::uint64_t n = (total + d - 1) / d;
  // Datagram indices are stored in 16 bits, so a larger count could not be numbered.
  if (n >= 65536)
    return wuk::err(Error::invalid_data(
        fmt::format("Message too large to be expressed in datagrams: {} (dgram_size = {})", total, d)));

  auto builder = FecBuilder::create(f.algorithm == DgramFecAlgorithm::Xor, f.fec_block_len, n,
                                    static_cast<std::uint16_t>(d));
  auto schedule = builder->schedule_datagrams();
  auto blocks = builder->num_blocks();

  // One zero-filled allocation holds every datagram; once filled it is frozen
  // into shared bytes and each datagram is a slice of it.
  std::vector<std::uint8_t> storage(schedule.size() * m, 0);
  auto body = message.body.data();
  auto payload = message.payload.data();

  DgramWriteOperation op;
  op.protocol_id_ = p;
  op.message_id_ = id;
  op.max_dgram_size_ = m;
  op.profile_ = f;
  op.data_.reserve(n);
  op.fec_.reserve(blocks);
  // Remembers where each datagram was written, since slices can be taken only after the buffer has
  // been moved into shared bytes.
  struct Made {
    std::size_t slot;
    std::uint16_t idx, block;
    bool data;
  };
  std::vector<Made> made;
  made.reserve(schedule.size());
  std::size_t slot = 0;
  for (const auto &step : schedule) {
    std::span<std::uint8_t> buf(storage.data() + slot * m, m);
    // Parity datagrams carry index 0 because they stand for a block, not for a position in the
    // message.
    auto hdr = DgramHeader::new_plain(p, id, lb, lp, step.pkt == FecDgramType::Data ? step.idx : 0,
                                      static_cast<std::uint16_t>(d));
    if (!hdr) return wuk::err(hdr.error());
    DgramHeader &header = hdr.value();
    // With FEC on, data datagrams get the FEC header too, so that they name their block.
    if (f.algorithm != DgramFecAlgorithm::None || step.pkt != FecDgramType::Data) {
      header.version = DgramVersion::DataAndFec;
      header.fec = FecHeader{f.algorithm, step.pkt, step.len, step.base, step.block,
                             static_cast<std::uint16_t>(blocks)};
    }
    auto written = header.write(buf);
    if (!written) return wuk::err(written.error());
    auto area = buf.subspan(h);
    if (step.pkt == FecDgramType::Data) {
      // Body and payload are treated as one run of bytes: index 2 at d = 1000 starts at offset
      // 2000. Bytes past the end of the message stay zero in the last datagram. The copy must come
      // before push_data, which is handed the filled area for parity.
      binary::copy_split_slices_to_slice(body, payload, area, std::size_t{step.idx} * d);
      auto pushed = builder->push_data(step, area);
      if (!pushed) return wuk::err(pushed.error());
      made.push_back({slot, step.idx, step.block, true});
    } else {
      auto popped = builder->pop_fec(step, area);
      if (!popped) return wuk::err(popped.error());
      made.push_back({slot, 0, step.block, false});
    }
    ++slot;
  }
  wuk::Bytes all = wuk::Bytes::from_vector(std::move(storage));
  for (const auto &x : made) {
    OutgoingDatagram dg{all.slice(x.slot * m, x.slot * m + m), x.idx, x.block};
    (x.data ? op.data_ : op.fec_).push_back(std::move(dg));
  }
  return op;
}

std::vector<wuk::Bytes> DgramWriteOperation::iter() const {
  std::vector<wuk::Bytes> out;
  out.reserve(data_.size() + fec_.size());
  for (const auto &d : data_) out.push_back(d.bytes);
  for (const auto &d : fec_) out.push_back(d.bytes);
  return out;
}

// Returns each datagram not acked, then the parity of every block that had one. If only datagram 5
// of block 1 is missing, the result is that datagram and the parity of block 1. A request without
// a map brings back all the data.
std::vector<wuk::Bytes> DgramWriteOperation::recover(const IncomingRecoveryRequest &r) const {
  std::vector<wuk::Bytes> out;
  // The extra entry keeps the list non-empty without parity; block numbers beyond it are skipped
  // by the size checks.
  std::vector<bool> blocks(fec_.size() + 1, false);
  for (const auto &d : data_) {
    if (!r.is_acked(d.idx)) {
      out.push_back(d.bytes);
      if (d.block < blocks.size()) blocks[d.block] = true;
    }
  }
  for (const auto &c : fec_)
    if (c.block < blocks.size() && blocks[c.block]) out.push_back(c.bytes);
  return out;
}

}  // namespace wuk::datagram
