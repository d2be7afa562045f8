#include "wuk/stream/stream_utils.h"

#include <mutex>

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

struct ReadBlocks::Block {
  explicit Block(std::size_t n) : data(new std::uint8_t[n]), cap(n) {}  // left uninitialised: reads fill it
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t cap;
};

// Where a reader's blocks come back to once nobody holds a slice of them:
// shared by the reader and the owners of its handed-on blocks, so that a
// block released after its reader has gone is freed.
struct ReadBlocks::Home {
  std::mutex m;
  std::vector<std::unique_ptr<Block>> spares;
  std::size_t bytes = 0;
  bool closed = false;

  void give_back(std::unique_ptr<Block> b) {
    std::lock_guard l(m);
    if (closed || spares.size() >= SPARE_BLOCKS || bytes + b->cap > SPARE_BYTES) return;  // freed here
    bytes += b->cap;
    spares.push_back(std::move(b));
  }
  // The spare returned last that holds n bytes (still in the caches), else a new block.
  std::unique_ptr<Block> take(std::size_t n) {
    {
      std::lock_guard l(m);
      for (std::size_t i = spares.size(); i-- > 0;) {
        if (spares[i]->cap < n) continue;
        std::unique_ptr<Block> b = std::move(spares[i]);
        spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
        bytes -= b->cap;
        return b;
      }
    }
    return std::make_unique<Block>(n);
  }
  void close() {
    std::vector<std::unique_ptr<Block>> gone;
    std::lock_guard l(m);
    closed = true;
    gone.swap(spares);
    bytes = 0;
  }
};

ReadBlocks::ReadBlocks() : home_(std::make_shared<Home>()) {}
ReadBlocks::ReadBlocks(ReadBlocks &&) noexcept = default;
ReadBlocks::~ReadBlocks() {
  if (home_) home_->close();
}

std::span<std::uint8_t> ReadBlocks::room(std::uint64_t wanted) {
  if (shared_) return {shared_->data.get() + len_, shared_->cap - len_};
  std::size_t want = READ_RESERVE;
  if (wanted > READ_RESERVE) {
    want = wanted >= MAX_BLOCK ? MAX_BLOCK : static_cast<std::size_t>((wanted + READ_RESERVE - 1) / READ_RESERVE * READ_RESERVE);
  }
  if (block_ && block_->cap < want) home_->give_back(std::move(block_));
  if (!block_) block_ = home_->take(want);
  return {block_->data.get(), block_->cap};
}

Bytes ReadBlocks::filled(std::size_t n) {
  if (!shared_) {
    if (2 * n < READ_RESERVE) return Bytes::copy_from(block_->data.get(), n);
    // From here on messages hold slices of the block: it goes home when the
    // last of them does (the deleter also runs if making the owner fails).
    shared_ = std::shared_ptr<Block>(block_.release(), [home = home_](Block *b) {
      home->give_back(std::unique_ptr<Block>(b));
    });
    len_ = 0;
  }
  Bytes out = Bytes::from_shared(shared_->data.get() + len_, n, shared_);
  len_ += n;
  if (shared_->cap - len_ < READ_RESERVE) release_current();
  return out;
}

void ReadBlocks::release_current() {
  shared_.reset();
  len_ = 0;
}

std::size_t ReadBlocks::spare_count() const {
  std::lock_guard l(home_->m);
  return home_->spares.size();
}

void ReadAhead::added(std::uint64_t n) {
  std::lock_guard l(m_);
  if (credits_ > 0) {
    --credits_;
    return;
  }
  sizes_.push_back(n);
  bytes_ += n;
}

void ReadAhead::requested(std::size_t n) {
  rt::Waker w;
  {
    std::lock_guard l(m_);
    for (; n > 0 && !sizes_.empty(); --n) {
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
    credits_ += n;
    if (!waiting_ || bytes_ >= limit_) return;
    waiting_ = false;
    w = std::move(waker_);
  }
  w.wake();
}

bool ReadAhead::may_read(const rt::Waker &w) {
  std::lock_guard l(m_);
  if (bytes_ < limit_) return true;
  rt::update_waker(waker_, w);
  waiting_ = true;
  return false;
}

std::uint64_t ReadAhead::bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

bool lacks_name_field(const Span &span) {
  if (!span.enabled()) return false;
  return !span.has_field("name");
}

}  // namespace wuk::transport
