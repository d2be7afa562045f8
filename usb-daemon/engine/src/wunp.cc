/*
 * Turns received bytes into WUNP_in packets and packets back into bytes, and supplies memory for
 * the parsed ones. parseWunpPacket checks the lengths, takes a block through PoolAllocator and
 * copies fields and payload, so the result does not point into the input. serializeWunpPacket goes
 * the other way: writeWunpHeader fills the header and the payload is copied behind it. The block
 * pool is the one shared state, guarded by its mutex.
 */
#include "ivo/wunp.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ivo/log.hpp"

namespace ivo {

namespace {

// One block holds a received packet together with its shared-reference
// count (allocate_shared puts both in one allocation).
constexpr std::size_t kBlockSize = 160;
// With 8-byte pointers the allowance for the count is 32 bytes, which leaves 128 for WUNP_in. Were
// the packet to outgrow the block, PoolAllocator would quietly use the heap instead.
static_assert(sizeof(WUNP_in) + 2 * sizeof(void *) + 16 <= kBlockSize, "a pool block holds a packet and its count");
constexpr std::size_t kFirstChunk = 32;

struct alignas(std::max_align_t) Block {
  unsigned char bytes[kBlockSize];
};

// Last-in, first-out list of free blocks. Chunks stay for the life of the pool, so blocks_ minus
// free_.size() is the number in use.
class PacketPool {
 public:
  void *take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    void *p = free_.back();
    free_.pop_back();
    return p;
  }
  void give(void *p) {
    std::lock_guard lock(mutex_);
    free_.push_back(p);
  }
  WunpPoolStats stats() {
    std::lock_guard lock(mutex_);
    return {chunks_.size(), blocks_, free_.size()};
  }

 private:
  // Runs with mutex_ already held by take(). Chunks double: 32, 64, 128 blocks, for totals of 32,
  // 96 and 224.
  void grow() {
    std::size_t n = chunks_.empty() ? kFirstChunk : next_;
    auto chunk = std::unique_ptr<Block[]>(new Block[n]);  // throws std::bad_alloc
    free_.reserve(free_.size() + n);
    // Pushed from last to first, so take(), which pops the back, hands out the lowest address
    // first.
    for (std::size_t i = n; i-- > 0;) free_.push_back(&chunk[i]);
    chunks_.push_back(std::move(chunk));
    blocks_ += n;
    next_ = n * 2;
  }

  std::mutex mutex_;
  std::vector<void *> free_;
  std::vector<std::unique_ptr<Block[]>> chunks_;
  std::size_t blocks_ = 0, next_ = kFirstChunk;
};

PacketPool &pool() {
  // Never destroyed: packets may outlive static destruction order.
  static auto *p = new PacketPool;
  return *p;
}

// Blocks of the pool's size from the pool, anything else from the heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  // allocate_shared rebinds the allocator to its own type for packet plus count, which needs this
  // conversion.
  template <typename U>
  PoolAllocator(const PoolAllocator<U> &) {}
  T *allocate(std::size_t n) {
    if (n * sizeof(T) <= kBlockSize && alignof(T) <= alignof(Block)) return static_cast<T *>(pool().take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, std::size_t n) {
    // Must stay the same test as in allocate(), or a heap pointer could land in the pool's free
    // list.
    if (n * sizeof(T) <= kBlockSize && alignof(T) <= alignof(Block))
      pool().give(p);
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const PoolAllocator<U> &) const {
    return true;
  }
};

template <typename T>
T load(const std::uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(std::uint8_t *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Bits beyond these four are not kept by parseWunpPacket, so a parsed packet is written back with
// them zero.
std::uint8_t WUNP_common::flagsByte() const {
  return static_cast<std::uint8_t>((urb64 ? wunp::kFlagUrb64 : 0) | (isoch ? wunp::kFlagIsoch : 0) |
                                   (noResponse ? wunp::kFlagNoResponse : 0) | (autoIn ? wunp::kFlagAutoIn : 0));
}

std::uint32_t WUNP_common::ioControlCode() const { return load<std::uint32_t>(parameters + 16); }

std::shared_ptr<WUNP_in> parseWunpPacket(const buffer &packet) {
  return parseWunpPacket(std::span<const std::uint8_t>(packet.bytes().data(), packet.size()));
}

std::shared_ptr<WUNP_in> parseWunpPacket(std::span<const std::uint8_t> in) {
  if (in.size() < wunp::kHeaderSize) {
    log::message(log::kError, "{}: network packet is too small: {}", "parseWunpPacket", in.size());
    return {};
  }
  const std::uint8_t *h = in.data();
  std::size_t carried = in.size() - wunp::kHeaderSize;
  auto length = load<std::uint32_t>(h + wunp::kOffBufferLength);
  // The size check above keeps carried from wrapping. With 10 bytes carried, a claim of 12 is
  // refused; a claim of 8 is accepted and the last 2 bytes are ignored.
  if (length > carried) {
    log::message(log::kError, "{}: WUNP claims {} buffer bytes but carries {}", "parseWunpPacket", length, carried);
    return {};
  }
  auto p = std::allocate_shared<WUNP_in>(PoolAllocator<WUNP_in>());
  p->sizes = load<std::uint64_t>(h + wunp::kOffSize);
  p->echoFlag = load<std::uint64_t>(h + wunp::kOffEchoFlag) != 0;
  std::uint8_t flags = h[wunp::kOffFlags];
  p->urb64 = flags & wunp::kFlagUrb64;
  p->isoch = flags & wunp::kFlagIsoch;
  p->noResponse = flags & wunp::kFlagNoResponse;
  p->autoIn = flags & wunp::kFlagAutoIn;
  p->irp = load<std::uint32_t>(h + wunp::kOffIrp);
  p->status = load<std::uint32_t>(h + wunp::kOffStatus);
  p->information = load<std::uint64_t>(h + wunp::kOffInformation);
  p->cancel = load<std::uint32_t>(h + wunp::kOffCancel);
  p->majorFunction = h[wunp::kOffMajor];
  p->minorFunction = h[wunp::kOffMinor];
  std::memcpy(p->parameters, h + wunp::kOffParameters, wunp::kParametersSize);
  if (length != 0) p->data.bytes().assign(h + wunp::kHeaderSize, h + wunp::kHeaderSize + length);
  return p;
}

// The caller chooses sizeValue, but the buffer length comes from p.data. The payload itself is not
// written here.
void writeWunpHeader(const WUNP_common &p, std::span<std::uint8_t, wunp::kHeaderSize> out, std::uint32_t sizeValue) {
  std::uint8_t *h = out.data();
  std::memset(h, 0, wunp::kHeaderSize);
  store<std::uint32_t>(h + wunp::kOffSize, sizeValue);
  store<std::uint32_t>(h + wunp::kOffNeedSize, sizeValue);
  store<std::uint64_t>(h + wunp::kOffEchoFlag, p.echoFlag ? 1 : 0);
  h[wunp::kOffFlags] = p.flagsByte();
  store<std::uint32_t>(h + wunp::kOffIrp, p.irp);
  store<std::uint32_t>(h + wunp::kOffStatus, p.status);
  store<std::uint64_t>(h + wunp::kOffInformation, p.information);
  store<std::uint32_t>(h + wunp::kOffCancel, p.cancel);
  h[wunp::kOffMajor] = p.majorFunction;
  h[wunp::kOffMinor] = p.minorFunction;
  std::memcpy(h + wunp::kOffParameters, p.parameters, wunp::kParametersSize);
  store<std::uint32_t>(h + wunp::kOffBufferLength, static_cast<std::uint32_t>(p.data.size()));
}

buffer serializeWunpPacket(const WUNP_common &p) {
  buffer out;
  out.resize(wunp::kHeaderSize + p.data.size());
  writeWunpHeader(p, std::span<std::uint8_t, wunp::kHeaderSize>(out.data(), wunp::kHeaderSize),
                  static_cast<std::uint32_t>(out.size()));
  // An empty payload may have a null pointer, which memcpy does not accept even for zero bytes.
  if (p.data.size() != 0) std::memcpy(out.data() + wunp::kHeaderSize, p.data.bytes().data(), p.data.size());
  return out;
}

// Leaves irp, function codes, flags and parameters as they were in the request.
void resetForReply(WUNP_common &p) {
  p.information = 0;
  p.status = 0;
  p.data.bytes().clear();
}

// The result points into p.data, so it is good only until that data changes; null means too few
// bytes.
const std::uint8_t *callbackArgs(const WUNP_common &p) {
  if (p.data.size() < wunp::kBusInterfaceCallSize) return nullptr;
  return p.data.bytes().data();
}

WunpPoolStats wunpPoolStats() { return pool().stats(); }

}  // namespace ivo
