// Streams of bulk and interrupt IN endpoints: the side that reads the
// endpoint keeps data flowing ahead of the transfers that will take it.
// A stream holds the data received so far as a queue of chunks (handed out
// strictly in arrival order, never merged: one answer takes at most the
// unread part of one chunk per `peek`) and the requests (server side) or
// transfers (client side) that wait for data.
//
// Streams are found through one process-wide table, by (owner, device id,
// interface number, pipe address) or by their address (a device read's
// refcon). The owner is the translator that made the stream: a client and
// a server of the same device id may live in one process (the tests, the
// demo's test server), and neither may find the other's streams.
//
// Locks: the table's lock guards only its maps and is never held while a
// stream's lock is taken; a stream's chunk lock guards its chunks; its
// postponed lock guards both waiting queues (`postpone` takes the chunk lock
// inside it). `peek` and `oldestPostponed` hand back a guard that holds the
// lock across the caller's work until `consume` or `dropOldestPostponed`
// (or the guard's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ivo/buffer.hpp"
#include "ivo/wunp.hpp"

namespace ivo {

class StreamContext {
 public:
  StreamContext(const void *owner, std::uint32_t deviceId, std::uint8_t interfaceNumber, std::uint8_t pipeAddress,
                std::uint8_t endpointAddress, std::int32_t pipeType, std::uint64_t readSize, std::uint32_t irp);
  virtual ~StreamContext();
  StreamContext(const StreamContext &) = delete;
  StreamContext &operator=(const StreamContext &) = delete;

  const void *owner() const { return owner_; }
  std::uint32_t deviceId() const { return deviceId_; }
  std::uint8_t interfaceNumber() const { return interfaceNumber_; }
  std::uint8_t pipeAddress() const { return pipeAddress_; }
  std::uint8_t endpointAddress() const { return endpointAddress_; }
  std::int32_t pipeType() const { return pipeType_; }
  std::uint64_t readSize() const { return readSize_; }
  std::uint32_t irp() const { return irp_; }

  // ---- chunks ----
  // Unread bytes of the current (oldest) chunk; 0 when there is none.
  std::uint64_t unreadBytes();
  // An area of at least n bytes in a free chunk (the oldest free one
  // reused, else a new one), to be filled and then committed.
  std::uint8_t *acquireWriteArea(std::size_t n);
  // The oldest free chunk becomes a chunk of exactly n unread bytes.
  void commit(std::size_t n);
  // The unread part of the current chunk, its chunk lock held by the
  // returned guard until `consume` (or the guard's end). Empty, and no lock
  // held, when there is no unread data.
  class Peek {
   public:
    Peek() = default;
    explicit operator bool() const { return lock_.owns_lock(); }
    std::span<const std::uint8_t> data() const { return data_; }
    // Hands out n bytes of the chunk, dropping it when it is used up, and
    // releases the lock; returns the chunk's handed-out count.
    std::uint64_t consume(std::size_t n);

   private:
    friend class StreamContext;
    StreamContext *stream_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    std::span<const std::uint8_t> data_;
  };
  Peek peek();
  std::size_t chunkCount();

  // ---- postponed requests (server side) ----
  // Queues the request when requests are already waiting or no data is
  // there (true); false when the caller can answer it from the data now.
  bool postpone(const std::shared_ptr<WUNP_in> &request);
  class Oldest {
   public:
    Oldest() = default;
    const std::shared_ptr<WUNP_in> &request() const { return request_; }
    explicit operator bool() const { return static_cast<bool>(request_); }
    // Removes the request from the queue unless it is a standing auto-in
    // request, and releases the lock.
    void dropOldestPostponed();

   private:
    friend class StreamContext;
    StreamContext *stream_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<WUNP_in> request_;
  };
  Oldest oldestPostponed();
  std::size_t postponedCount();
  void clearPostponed();

 protected:
  std::mutex postponedLock_;

 private:
  struct Chunk {
    std::uint64_t handedOut = 0;
    buffer data;
    bool free() const { return handedOut >= data.size(); }
  };
  Chunk *oldestFree();

  const void *owner_;
  std::uint32_t deviceId_;
  std::uint8_t interfaceNumber_, pipeAddress_, endpointAddress_;
  std::int32_t pipeType_;
  std::uint64_t readSize_;
  std::uint32_t irp_;
  std::deque<Chunk> chunks_;
  std::mutex chunkLock_;
  std::deque<std::shared_ptr<WUNP_in>> postponed_;
};

// The stream both translators make: adds the client's postponed transfers
// (a transfer request record and its completion function).
class MacStreamContext : public StreamContext {
 public:
  using Completion = std::function<void(buffer record)>;
  using StreamContext::StreamContext;
  // Drops the waiting transfers without calling their completions.
  ~MacStreamContext() override;

  void postponeTransfer(buffer request, Completion done);
  // The oldest waiting transfer, taken out of the queue; false when none.
  bool takePostponedTransfer(buffer &request, Completion &done);
  std::size_t postponedTransferCount();
  // Drops every waiting transfer without completing it.
  void dropPostponedTransfers();

 private:
  std::deque<std::pair<buffer, Completion>> transfers_;
};

namespace streams {

// Enters the stream into the table (replacing an earlier stream of its key
// in the key index).
void addStream(const std::shared_ptr<StreamContext> &stream);
// The stream of that key while it is in the table, else empty.
std::shared_ptr<StreamContext> findStream(const void *owner, std::uint32_t deviceId, std::uint8_t interfaceNumber,
                                          std::uint8_t pipeAddress);
// The stream at that address while it is in the table, else empty.
std::shared_ptr<StreamContext> findStreamByRef(const void *stream);
void removeStream(const void *stream);
// Takes every stream of the owner (and those without one) out of the table.
std::vector<std::shared_ptr<StreamContext>> takeStreams(const void *owner);
std::size_t streamCount();

// The isochronous IN traffic-reduction line (debug level): only when some,
// but not all, of the bytes were sent.
void logIsochInReduction(std::uint64_t withoutReduction, std::uint64_t sent, bool client);

}  // namespace streams
}  // namespace ivo
