#include "ivo/stream_context.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "ivo/log.hpp"

namespace ivo {
namespace {

struct StreamKey {
  const void *owner;
  std::uint32_t deviceId;
  std::uint8_t interfaceNumber, pipeAddress;
  bool operator==(const StreamKey &o) const {
    return std::tie(owner, deviceId, interfaceNumber, pipeAddress) ==
           std::tie(o.owner, o.deviceId, o.interfaceNumber, o.pipeAddress);
  }
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey &k) const {
    std::size_t h = std::hash<const void *>()(k.owner);
    h ^= (std::size_t{k.deviceId} << 16 | std::size_t{k.interfaceNumber} << 8 | k.pipeAddress) + 0x9e3779b9 +
         (h << 6) + (h >> 2);
    return h;
  }
};

struct StreamTable {
  std::mutex lock;
  std::unordered_map<const void *, std::shared_ptr<StreamContext>> set;
  std::unordered_map<StreamKey, std::shared_ptr<StreamContext>, StreamKeyHash> index;
};

StreamTable &stream_table() {
  static auto *t = new StreamTable();
  return *t;
}

}  // namespace

StreamContext::StreamContext(const void *owner, std::uint32_t deviceId, std::uint8_t interfaceNumber,
                             std::uint8_t pipeAddress, std::uint8_t endpointAddress, std::int32_t pipeType,
                             std::uint64_t readSize, std::uint32_t irp)
    : owner_(owner),
      deviceId_(deviceId),
      interfaceNumber_(interfaceNumber),
      pipeAddress_(pipeAddress),
      endpointAddress_(endpointAddress),
      pipeType_(pipeType),
      readSize_(readSize),
      irp_(irp) {}

StreamContext::~StreamContext() = default;

std::uint64_t StreamContext::unreadBytes() {
  std::lock_guard l(chunkLock_);
  if (chunks_.empty() || chunks_.front().free()) return 0;
  return chunks_.front().data.size() - chunks_.front().handedOut;
}

StreamContext::Chunk *StreamContext::oldestFree() {
  for (auto &c : chunks_)
    if (c.free()) return &c;
  return nullptr;
}

std::uint8_t *StreamContext::acquireWriteArea(std::size_t n) {
  std::lock_guard l(chunkLock_);
  if (Chunk *c = oldestFree()) {
    if (c->data.size() < n) c->data.resize(n);
    c->handedOut = c->data.size();
    log::message(log::kDebug, "stream: reusing buffer ({} buffers in queue), {}", chunks_.size(),
                 static_cast<const void *>(c->data.data()));
    return c->data.data();
  }
  Chunk c;
  c.data.bytes().assign(n, 0);
  c.handedOut = n;
  chunks_.push_back(std::move(c));
  log::message(log::kDebug, "stream: add buffer ({} buffers in queue), {}", chunks_.size(),
               static_cast<const void *>(chunks_.back().data.data()));
  return chunks_.back().data.data();
}

void StreamContext::commit(std::size_t n) {
  std::size_t waiting = 0;
  {
    std::lock_guard l(postponedLock_);
    waiting = postponed_.size();
  }
  std::lock_guard l(chunkLock_);
  Chunk *c = oldestFree();
  if (!c) return;
  c->data.resize(n);
  // An empty chunk (n 0) is free at once: nothing to hand out, and the next
  // read reuses it.
  c->handedOut = 0;
  log::message(log::kDebug, "stream: committed {} bytes, ({} buffers in queue, {} wunps), {}", n, chunks_.size(),
               waiting, static_cast<const void *>(c->data.data()));
}

StreamContext::Peek StreamContext::peek() {
  Peek p;
  std::unique_lock l(chunkLock_);
  if (chunks_.empty() || chunks_.front().free()) return p;
  auto &c = chunks_.front();
  p.stream_ = this;
  p.data_ = std::span<const std::uint8_t>(c.data.bytes().data() + c.handedOut, c.data.size() - c.handedOut);
  p.lock_ = std::move(l);
  return p;
}

std::uint64_t StreamContext::Peek::consume(std::size_t n) {
  if (!lock_.owns_lock()) return 0;
  auto &chunks = stream_->chunks_;
  auto &c = chunks.front();
  c.handedOut = std::min<std::uint64_t>(c.handedOut + n, c.data.size());
  const std::uint64_t count = c.handedOut;
  if (c.free()) {
    log::message(log::kDebug, "stream: remove buffer {} bytes ({} buffers in queue)", n, chunks.size());
    chunks.pop_front();
  } else {
    log::message(log::kDebug, "stream: advanced buffer by {} bytes ({} bytes remain)", n, c.data.size() - c.handedOut);
  }
  data_ = {};
  lock_.unlock();
  return count;
}

std::size_t StreamContext::chunkCount() {
  std::lock_guard l(chunkLock_);
  return chunks_.size();
}

bool StreamContext::postpone(const std::shared_ptr<WUNP_in> &request) {
  std::lock_guard l(postponedLock_);
  if (!postponed_.empty() || unreadBytes() == 0) {
    postponed_.push_back(request);
    log::message(log::kDebug, "stream: irp #{} was postponed ({} wunps)", request ? request->irp : 0,
                 postponed_.size());
    return true;
  }
  return false;
}

StreamContext::Oldest StreamContext::oldestPostponed() {
  Oldest o;
  std::unique_lock l(postponedLock_);
  if (postponed_.empty()) return o;
  o.stream_ = this;
  o.request_ = postponed_.front();
  o.lock_ = std::move(l);
  return o;
}

void StreamContext::Oldest::dropOldestPostponed() {
  if (!lock_.owns_lock()) return;
  auto &q = stream_->postponed_;
  if (!q.empty() && !(q.front() && q.front()->autoIn)) q.pop_front();
  request_.reset();
  lock_.unlock();
}

std::size_t StreamContext::postponedCount() {
  std::lock_guard l(postponedLock_);
  return postponed_.size();
}

void StreamContext::clearPostponed() {
  std::deque<std::shared_ptr<WUNP_in>> gone;
  {
    std::lock_guard l(postponedLock_);
    gone.swap(postponed_);
  }
}

MacStreamContext::~MacStreamContext() = default;

void MacStreamContext::postponeTransfer(buffer request, Completion done) {
  std::lock_guard l(postponedLock_);
  transfers_.emplace_back(std::move(request), std::move(done));
}

bool MacStreamContext::takePostponedTransfer(buffer &request, Completion &done) {
  std::lock_guard l(postponedLock_);
  if (transfers_.empty()) return false;
  request = std::move(transfers_.front().first);
  done = std::move(transfers_.front().second);
  transfers_.pop_front();
  return true;
}

std::size_t MacStreamContext::postponedTransferCount() {
  std::lock_guard l(postponedLock_);
  return transfers_.size();
}

void MacStreamContext::dropPostponedTransfers() {
  std::deque<std::pair<buffer, Completion>> gone;
  {
    std::lock_guard l(postponedLock_);
    gone.swap(transfers_);
  }
}

namespace streams {

void addStream(const std::shared_ptr<StreamContext> &stream) {
  if (!stream) return;
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  t.set[stream.get()] = stream;
  t.index[StreamKey{stream->owner(), stream->deviceId(), stream->interfaceNumber(), stream->pipeAddress()}] = stream;
}

std::shared_ptr<StreamContext> findStream(const void *owner, std::uint32_t deviceId, std::uint8_t interfaceNumber,
                                          std::uint8_t pipeAddress) {
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  auto it = t.index.find(StreamKey{owner, deviceId, interfaceNumber, pipeAddress});
  if (it == t.index.end()) return nullptr;
  if (!t.set.contains(it->second.get())) {
    // It left the table: the key names nothing any more.
    t.index.erase(it);
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<StreamContext> findStreamByRef(const void *stream) {
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  auto it = t.set.find(stream);
  return it == t.set.end() ? nullptr : it->second;
}

namespace {
// Drops the key index's entries of a stream that left the set (called with
// the table's lock held), so the index holds no stream alive.
void streams_forget_key(StreamTable &t, const StreamContext *s) {
  auto it = t.index.find(StreamKey{s->owner(), s->deviceId(), s->interfaceNumber(), s->pipeAddress()});
  if (it != t.index.end() && it->second.get() == s) t.index.erase(it);
}
}  // namespace

void removeStream(const void *stream) {
  std::shared_ptr<StreamContext> gone;
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  auto it = t.set.find(stream);
  if (it == t.set.end()) return;
  gone = std::move(it->second);
  t.set.erase(it);
  streams_forget_key(t, gone.get());
  // `gone` is destroyed after the lock is released (declared before it).
}

std::vector<std::shared_ptr<StreamContext>> takeStreams(const void *owner) {
  std::vector<std::shared_ptr<StreamContext>> out;
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  for (auto it = t.set.begin(); it != t.set.end();) {
    if (it->second->owner() == owner || it->second->owner() == nullptr) {
      out.push_back(std::move(it->second));
      streams_forget_key(t, out.back().get());
      it = t.set.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::size_t streamCount() {
  auto &t = stream_table();
  std::lock_guard l(t.lock);
  return t.set.size();
}

void logIsochInReduction(std::uint64_t withoutReduction, std::uint64_t sent, bool client) {
  if (sent == 0 || sent >= withoutReduction) return;
  const double diff = static_cast<double>(withoutReduction - sent);
  log::message(log::kDebug, "[{}] Isoch IN data traffic reduction is {:.02f}MB or {:4.1f}% of {:.02f}MB",
               client ? "C" : "S", diff / 1048576.0, 100.0 * diff / static_cast<double>(withoutReduction),
               static_cast<double>(withoutReduction) / 1048576.0);
}

}  // namespace streams
}  // namespace ivo
