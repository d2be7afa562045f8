/*
 * Protects the datagrams of a message with XOR parity, one parity datagram per block. On the
 * sending side a FecBuilder fixes the send order, push_data folds each data datagram into its
 * block's parity and pop_fec copies the parity out, so all data of a block must be pushed first.
 * On the receiving side XorFecBlock folds whatever arrives into one buffer; with a single datagram
 * missing, that buffer holds its bytes and recover writes them into the message. A block can thus
 * make up for one loss.
 */
#include "wuk/datagram/fec.h"

#include <algorithm>
#include <cstring>

#include "datagram/binary.h"
#include "datagram/log.h"

namespace wuk::datagram {

// Works in 8-byte words, then byte by byte: 20 bytes take two words and 4 single bytes. memcpy
// lets either pointer be unaligned.
void xor_into(std::uint8_t *dst, const std::uint8_t *src, std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < len; ++i) dst[i] ^= src[i];
}

std::string FecBuildSchedule::debug() const {
  return fmt::format("Block {} pkt={} idx={} (base={}, len={})", block, name(pkt), idx, base, len);
}

std::unique_ptr<FecBuilder> FecBuilder::create(bool correction, std::uint8_t desired, std::size_t n,
                                               std::uint16_t dgram_size) {
  // A desired block size of 0 would make XorFecBuilder divide by zero, so it falls back to plain
  // data with a warning.
  if (correction && desired > 0) return std::make_unique<XorFecBuilder>(desired, n, dgram_size);
  if (correction) ZUL_LOG_WARN(wuk::transport::log_target(), "Specified a {} algorithm without a valid desired_block_size", "Xor");
  return std::make_unique<PlainDataFecBuilder>(n);
}

std::deque<FecBuildSchedule> PlainDataFecBuilder::schedule_datagrams() const {
  std::deque<FecBuildSchedule> out;
  for (std::size_t i = 0; i < num_dgrams_; ++i)
    out.push_back({static_cast<std::uint16_t>(i), 0, 0, 0, FecDgramType::Data});
  return out;
}

// The plain schedule holds only Data entries, so a caller that follows it does not get here.
Status PlainDataFecBuilder::pop_fec(const FecBuildSchedule &, std::span<std::uint8_t>) {
  return wuk::err(Error::invalid_data("FEC packet requested over data only send"));
}

// The block count rounds up: 10 datagrams at 4 per block make 3 blocks. fec_ holds one parity area
// of dgram_size bytes per block, side by side, zeroed because zero is neutral for XOR.
XorFecBuilder::XorFecBuilder(std::uint8_t desired, std::size_t n, std::uint16_t dgram_size)
    : dgram_size_(dgram_size), desired_(desired), num_blocks_((n + desired - 1) / desired), num_dgrams_(n) {
  fec_.assign(num_blocks_ * dgram_size_, 0);
}

// Sends one datagram of each block in turn, so a burst of losses spreads over several blocks. For
// 10 datagrams at 4 per block the lengths are 3, 3, 4 and the bases 0, 3, 6; the order is 0, 3, 6,
// 1, 4, 7, 2, 5, 8, 9, then the three parities.
std::deque<FecBuildSchedule> XorFecBuilder::schedule_datagrams() const {
  std::deque<FecBuildSchedule> out;
  std::size_t n = num_dgrams_;
  if (n == 0) return out;
  std::size_t nb = num_blocks_;
  std::vector<std::size_t> lens(nb, desired_);
  std::size_t excess = nb * desired_ - n;
  // Takes the unused places from the blocks in turn, so lengths differ by at most one. The modulo
  // matters when excess is above the block count: 9 datagrams at 8 per block leave 7 over two
  // blocks, giving 4 and 5.
  for (std::size_t k = 0; k < excess; ++k) lens[k % nb] -= 1;
  std::vector<std::size_t> bases(nb, 0);
  for (std::size_t b = 1; b < nb; ++b) bases[b] = bases[b - 1] + lens[b - 1];
  std::size_t longest = *std::max_element(lens.begin(), lens.end());
  for (std::size_t r = 0; r < longest; ++r)
    for (std::size_t b = 0; b < nb; ++b)
      if (r < lens[b])
        out.push_back({static_cast<std::uint16_t>(bases[b] + r), static_cast<std::uint16_t>(b),
                       static_cast<std::uint16_t>(bases[b]), static_cast<std::uint8_t>(lens[b]),
                       FecDgramType::Data});
  // Parity entries come last, when every data entry has gone by. Their index is 0; the block
  // number identifies them.
  for (std::size_t b = 0; b < nb; ++b)
    out.push_back({0, static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(bases[b]),
                   static_cast<std::uint8_t>(lens[b]), FecDgramType::ErrorCorrection1});
  return out;
}

Status XorFecBuilder::push_data(const FecBuildSchedule &e, std::span<const std::uint8_t> d) {
  if (d.size() > fec_.size())
    return wuk::err(Error::invalid_data(
        fmt::format("FEC length mismatch in add_to_block: data is {}, fec is {}", d.size(), fec_.size())));
  std::size_t at = std::size_t{e.block} * dgram_size_;
  // The inner min keeps the subtraction from wrapping for a block past the end, where n becomes 0.
  // Data shorter than dgram_size leaves the rest of the parity as it is, which equals padding it
  // with zeros.
  std::size_t n = std::min<std::size_t>({dgram_size_, d.size(), fec_.size() - std::min(at, fec_.size())});
  xor_into(fec_.data() + at, d.data(), n);
  return wuk::ok;
}

Status XorFecBuilder::pop_fec(const FecBuildSchedule &e, std::span<std::uint8_t> out) {
  if (out.size() > fec_.size())
    return wuk::err(Error::invalid_data(
        fmt::format("FEC length mismatch in fill_fec_data: data is {}, fec is {}", out.size(), fec_.size())));
  std::size_t at = std::size_t{e.block} * dgram_size_;
  std::size_t n = std::min<std::size_t>({dgram_size_, out.size(), fec_.size() - std::min(at, fec_.size())});
  std::memcpy(out.data(), fec_.data() + at, n);
  return wuk::ok;
}

// Nothing is returned when the header has no XOR correction. The header sets how many buffers are
// allocated; fec_consistency_check is what bounds that count by the number of datagrams.
std::optional<std::vector<std::unique_ptr<FecBlock>>> FecBlock::create_fec_blocks(const DgramHeader &h) {
  if (!h.fec || h.fec->algorithm != DgramFecAlgorithm::Xor) return std::nullopt;
  std::vector<std::unique_ptr<FecBlock>> blocks;
  blocks.reserve(h.fec->blocks_in_message);
  for (std::size_t i = 0; i < h.fec->blocks_in_message; ++i) blocks.push_back(std::make_unique<XorFecBlock>(h.dgram_size));
  return blocks;
}

// True means that as many datagrams as the block has data places have arrived, parity included. In
// a block of 4, three data and the parity give true and one can be recovered; four data also give
// true with nothing missing. A duplicate gives false.
Result<bool> XorFecBlock::accumulate(const DgramHeader &h, std::span<const std::uint8_t> d) {
  if (!h.fec) return wuk::err(Error::invalid_data("Received empty FEC header in a XorFecBlock"));
  if (h.fec->algorithm == DgramFecAlgorithm::None)
    return wuk::err(Error::invalid_data(
        fmt::format("Received FEC header with wrong algorithm ({}) in a XorFecBlock", name(h.fec->algorithm))));
  if (h.fec->type != FecDgramType::Data && h.fec->type != FecDgramType::ErrorCorrection1)
    return wuk::err(
        Error::invalid_data(fmt::format("Received FEC header with type ({}) in a XorFecBlock", name(h.fec->type))));
  std::uint64_t p = 0;
  if (h.fec->type == FecDgramType::Data) {
    // An index below the base wraps to a huge number, so the single range test below refuses it
    // too: index 2 with base 5 gives 2^64 - 3.
    p = static_cast<std::uint64_t>(h.index) - static_cast<std::uint64_t>(h.fec->base);
    std::size_t map_len = initialized_ ? received_.size() : h.fec->block_len;
    if (p >= map_len)
      return wuk::err(
          Error::invalid_data(fmt::format("Received FEC header with out of range index ({}) in a XorFecBlock", p)));
  }
  // Checks are done before anything changes, so a failing call leaves the
  // block as it was.
  if (!initialized_) {
    received_.assign(h.fec->block_len, 0);
    initialized_ = true;
  }
  if (h.fec->type != FecDgramType::Data) {
    if (correction_received_) return false;
    correction_received_ = true;
  } else {
    // Duplicates must stop here: folding the same bytes in twice would cancel them out of the
    // buffer.
    if (received_[p]) return false;
    received_[p] = 1;
  }
  ++count_;
  xor_into(buf_.data(), d.data(), std::min(buf_.size(), d.size()));
  return count_ == received_.size();
}

// The buffer equals datagram p only when every other datagram of the block and the parity are in.
// That is not tested here, so call it after accumulate has returned true.
bool XorFecBlock::recover(std::uint16_t p, std::span<std::uint8_t> a, std::span<std::uint8_t> b,
                          std::size_t offset) {
  if (!initialized_) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Xor recover called with block not initialized");
    return false;
  }
  if (p >= received_.size()) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Invalid index {} to block_index when recovering a xor fec block (len is {})", p, received_.size());
    return false;
  }
  if (received_[p]) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Xor recover called with wrong index");
    return false;
  }
  ZUL_LOG_TRACE(wuk::transport::log_target(), "Recovered data packet using XOR data (block index={}, start={})", p, offset);
  // The offset is the place in body and payload taken as one. Bytes past the end of the payload
  // are cut, which drops the zero padding of a short last datagram.
  binary::copy_slice_to_split_slices(buf_, a, b, offset);
  return true;
}

}  // namespace wuk::datagram
