// The remote context map of one remote application: for every context the
// application established, the local context and the card each of its
// connections uses, and whether that connection waits in a status-change
// call a remote Cancel must interrupt. Every operation runs with the map's
// mutex held by the caller; the map's own PC/SC calls run under it too.
// Lock order: the map's mutex first, then a wait control's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pcsc/pcsc_api.hpp"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard {

// The stop flag of one connection's status-change wait.
struct WaitControl {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

struct SCardThreadResources {
  std::optional<Handle> card;
  std::shared_ptr<WaitControl> wait = std::make_shared<WaitControl>();
  Handle context = 0;
  bool cancel_required = false;
};

struct ContextUse {
  Handle context;
  std::shared_ptr<WaitControl> wait;
};

class SCardContextMap {
 public:
  explicit SCardContextMap(std::shared_ptr<PcscApi> api) : api_(std::move(api)) {}

  void insert(Handle context, std::uint32_t connection);
  // Fails "Unknown input SCARDCONTEXT" or "Failed to create context: 0x...".
  wuk::Result<ContextUse, std::string> get(Handle remote, std::uint32_t connection);
  void release(Handle remote);
  void associate_card(Handle remote, std::uint32_t connection, Handle card);
  void dissociate_card(std::uint32_t connection, Handle card);
  void set_cancel_required(Handle remote, std::uint32_t connection, bool required);
  void cancel(Handle remote);
  void disconnect_all_cards();
  void free_all_resources();

  // Whether `card` is connected by any connection of this application.
  bool holds_card(Handle card) const;
  bool holds_context(Handle remote) const { return contexts_.count(remote) != 0; }

 private:
  void cancel_thread(SCardThreadResources &entry);

  std::shared_ptr<PcscApi> api_;
  std::unordered_map<Handle, std::unordered_map<std::uint32_t, SCardThreadResources>> contexts_;
  bool cards_disconnected_ = false;
  bool resources_freed_ = false;
};

}  // namespace zul::features::smartcard
