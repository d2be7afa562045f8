// XOR forward error correction: the send-side schedule and correction data,
// and the receive-side blocks that rebuild one lost data datagram each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuk/datagram/error.h"
#include "wuk/datagram/header.h"

namespace wuk::datagram {

struct FecBuildSchedule {
  std::uint16_t idx = 0;
  std::uint16_t block = 0;
  std::uint16_t base = 0;
  std::uint8_t len = 0;
  FecDgramType pkt = FecDgramType::Data;
  std::string debug() const;
  bool operator==(const FecBuildSchedule &) const = default;
};

class FecBuilder {
 public:
  virtual ~FecBuilder() = default;
  // XOR when correction is wanted with a block size above 0, else plain.
  static std::unique_ptr<FecBuilder> create(bool correction, std::uint8_t desired_block_size,
                                            std::size_t num_dgrams, std::uint16_t dgram_size);
  virtual std::size_t num_blocks() const = 0;
  virtual std::deque<FecBuildSchedule> schedule_datagrams() const = 0;
  virtual Status push_data(const FecBuildSchedule &entry, std::span<const std::uint8_t> data) = 0;
  virtual Status pop_fec(const FecBuildSchedule &entry, std::span<std::uint8_t> out) = 0;
};

class PlainDataFecBuilder final : public FecBuilder {
 public:
  explicit PlainDataFecBuilder(std::size_t num_dgrams) : num_dgrams_(num_dgrams) {}
  std::size_t num_blocks() const override { return 0; }
  std::deque<FecBuildSchedule> schedule_datagrams() const override;
  Status push_data(const FecBuildSchedule &, std::span<const std::uint8_t>) override { return wuk::ok; }
  Status pop_fec(const FecBuildSchedule &, std::span<std::uint8_t>) override;

 private:
  std::size_t num_dgrams_;
};

class XorFecBuilder final : public FecBuilder {
 public:
  XorFecBuilder(std::uint8_t desired_block_size, std::size_t num_dgrams, std::uint16_t dgram_size);
  std::size_t num_blocks() const override { return num_blocks_; }
  std::deque<FecBuildSchedule> schedule_datagrams() const override;
  Status push_data(const FecBuildSchedule &entry, std::span<const std::uint8_t> data) override;
  Status pop_fec(const FecBuildSchedule &entry, std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> fec_;
  std::uint16_t dgram_size_;
  std::uint8_t desired_;
  std::size_t num_blocks_;
  std::size_t num_dgrams_;
};

class FecBlock {
 public:
  virtual ~FecBlock() = default;
  // One XOR block per correction block of the message, or nothing unless the
  // header carries an XOR correction header.
  static std::optional<std::vector<std::unique_ptr<FecBlock>>> create_fec_blocks(const DgramHeader &header);
  // True when the block is complete or can rebuild its one missing datagram.
  virtual Result<bool> accumulate(const DgramHeader &header, std::span<const std::uint8_t> data) = 0;
  virtual bool recover(std::uint16_t position, std::span<std::uint8_t> a, std::span<std::uint8_t> b,
                       std::size_t offset) = 0;
  virtual std::size_t len() const = 0;
  // Bytes this block holds (for the receive-side memory budget).
  virtual std::size_t footprint() const = 0;
};

class XorFecBlock final : public FecBlock {
 public:
  explicit XorFecBlock(std::size_t buffer_len) : buf_(buffer_len, 0) {}
  Result<bool> accumulate(const DgramHeader &header, std::span<const std::uint8_t> data) override;
  bool recover(std::uint16_t position, std::span<std::uint8_t> a, std::span<std::uint8_t> b,
               std::size_t offset) override;
  std::size_t len() const override { return received_.size(); }
  std::size_t footprint() const override { return buf_.size() + received_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  // Made at the first datagram, one flag per data datagram of the block.
  bool initialized_ = false;
  std::vector<std::uint8_t> received_;
  std::size_t count_ = 0;
  bool correction_received_ = false;
};

// dst ^= src over min(len) bytes.
void xor_into(std::uint8_t *dst, const std::uint8_t *src, std::size_t len);

}  // namespace wuk::datagram
