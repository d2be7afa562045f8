/*
 * Keeps a local context, at most one card and a wait control for each remote context and
 * connection, and calls the service to create, cancel and release them. The connection that
 * established a context uses it directly; get makes a separate one for any other connection on
 * first use, and release frees those extras. set_cancel_required brackets a status wait, and
 * cancel wakes only the entries so marked. The two teardown methods set flags that are not reset,
 * after which insert and associate_card give back at once whatever a late call brings in.
 */
#include "pcsc/scard_context_map.hpp"

#include "pcsc/pcsc_backend.hpp"
#include "zul/log.hpp"

namespace zul::features::smartcard {

namespace {
constexpr const char *kContextMapLog = "ZUL:smartcard";
}

void SCardContextMap::insert(Handle context, std::uint32_t connection) {
  // An EstablishContext that was in the service during free_all_resources arrives here afterwards.
  // Storing its context would leave it with nobody to release it.
  if (resources_freed_) {
    ZUL_LOG_DEBUG(kContextMapLog, "Releasing the established context {} for the source {} to free all resources",
                  context, connection);
    (void)api_->release_context(context);
    return;
  }
  auto &inner = contexts_[context];
  // If the handle value is already a key, its old entries go, so the context starts with this
  // connection alone.
  inner.clear();
  SCardThreadResources entry;
  // The first connection's local context is the remote handle itself; release relies on this
  // equality.
  entry.context = context;
  inner.emplace(connection, std::move(entry));
}

// Needs the map's mutex even for a plain lookup, because it may add an entry. The result shares
// the wait control, so it outlives the entry.
wuk::Result<ContextUse, std::string> SCardContextMap::get(Handle remote, std::uint32_t connection) {
  auto it = contexts_.find(remote);
  if (it == contexts_.end()) return wuk::err(std::string("Unknown input SCARDCONTEXT"));
  auto found = it->second.find(connection);
  if (found != it->second.end()) return ContextUse{found->second.context, found->second.wait};
  ZUL_LOG_INFO(kContextMapLog, "Context '{}' used in different thread, creating new one", remote);
  auto created = pcsc_backend::establish_context(*api_, kScopeSystem);
  // Nothing has been stored yet, so the next call from this connection tries again.
  if (created.is_err()) return wuk::err("Failed to create context: " + rv_to_string(created.error()));
  ZUL_LOG_INFO(kContextMapLog, "Context '{}' created", created.value());
  SCardThreadResources entry;
  entry.context = created.value();
  auto &stored = it->second.emplace(connection, std::move(entry)).first->second;
  return ContextUse{stored.context, stored.wait};
}

// The caller has already released `remote` at the service, so only the extras are released here.
// With connection 1 on context 5 and connection 2 on context 9, release(5) skips 5 and releases 9.
void SCardContextMap::release(Handle remote) {
  auto it = contexts_.find(remote);
  if (it == contexts_.end()) return;
  ZUL_LOG_DEBUG(kContextMapLog, "Removing SCard context {}", remote);
  // Moved out first, because erasing the key destroys the inner map.
  auto inner = std::move(it->second);
  contexts_.erase(it);
  for (auto &[connection, entry] : inner) {
    if (entry.context == remote) continue;
    ZUL_LOG_DEBUG(kContextMapLog, "Removing associated SCard context {}", entry.context);
    (void)api_->release_context(entry.context);
  }
}

void SCardContextMap::associate_card(Handle remote, std::uint32_t connection, Handle card) {
  // Catches a Connect that was still in the service when the cards were disconnected.
  if (cards_disconnected_) {
    ZUL_LOG_DEBUG(kContextMapLog, "Disconnecting the connected card {} for the source {} to free all resources", card,
                  connection);
    (void)api_->disconnect(card, kLeaveCard);
    return;
  }
  auto it = contexts_.find(remote);
  if (it == contexts_.end()) return;
  auto found = it->second.find(connection);
  if (found == it->second.end()) return;
  auto &entry = found->second;
  if (entry.card)
    ZUL_LOG_WARN(kContextMapLog, "Associating the card {} to the source {}, dropping the previously associated card {}",
                 card, connection, *entry.card);
  else
    ZUL_LOG_DEBUG(kContextMapLog, "Associating the card {} to the source {}", card, connection);
  entry.card = card;
}

void SCardContextMap::dissociate_card(std::uint32_t connection, Handle card) {
  // The entry that holds this card, wherever it is; failing that the first
  // entry of the connection, which the warnings describe.
  SCardThreadResources *first = nullptr;
  for (auto &[remote, inner] : contexts_) {
    auto found = inner.find(connection);
    if (found == inner.end()) continue;
    // An empty optional never equals a handle, so entries without a card do not match.
    if (found->second.card == card) {
      ZUL_LOG_DEBUG(kContextMapLog, "Dissociating the card {} from the source {}", card, connection);
      found->second.card.reset();
      return;
    }
    if (!first) first = &found->second;
  }
  if (!first) return;
  if (first->card)
    ZUL_LOG_WARN(kContextMapLog,
                 "Attempting to dissociate the card {} from the source {}, which has the card {} associated instead",
                 card, connection, *first->card);
  else
    ZUL_LOG_WARN(kContextMapLog,
                 "Attempting to dissociate the card {} from the source {}, which doesn't have a card associated", card,
                 connection);
}

void SCardContextMap::set_cancel_required(Handle remote, std::uint32_t connection, bool required) {
  ZUL_LOG_DEBUG(kContextMapLog, "Setting the cancel requirement of the context {} to {}", remote, required);
  auto it = contexts_.find(remote);
  if (it == contexts_.end()) return;
  auto found = it->second.find(connection);
  if (found == it->second.end()) return;
  found->second.cancel_required = required;
  // Clearing the mark also rearms the wait control; a stop flag left set would end the
  // connection's next wait at once.
  if (!required) {
    std::lock_guard lock(found->second.wait->mutex);
    found->second.wait->stop = false;
  }
}

void SCardContextMap::cancel(Handle remote) {
  ZUL_LOG_DEBUG(kContextMapLog, "Cancelling SCard context {}", remote);
  auto it = contexts_.find(remote);
  if (it == contexts_.end()) return;
  for (auto &[connection, entry] : it->second)
    if (entry.cancel_required) cancel_thread(entry);
}

// Wakes a waiter in both places it may be: the service's cancel ends a call blocked there, and the
// stop flag with the notify ends a wait on the condition variable.
void SCardContextMap::cancel_thread(SCardThreadResources &entry) {
  ZUL_LOG_DEBUG(kContextMapLog, " - cancelling context {}", entry.context);
  (void)api_->cancel(entry.context);
  {
    // The flag changes under the wait's own mutex, so a waiter that has just tested it cannot go
    // to sleep and miss the notify.
    std::lock_guard lock(entry.wait->mutex);
    entry.wait->stop = true;
  }
  entry.wait->cv.notify_all();
}

void SCardContextMap::disconnect_all_cards() {
  ZUL_LOG_DEBUG(kContextMapLog, "Disconnecting all cards");
  cards_disconnected_ = true;
  for (auto &[remote, inner] : contexts_)
    for (auto &[connection, entry] : inner) {
      if (!entry.card) continue;
      // Copied out because the reset empties the optional. With the entry cleared, a second pass
      // finds no card to disconnect.
      Handle card = *entry.card;
      entry.card.reset();
      ZUL_LOG_DEBUG(kContextMapLog, " - disconnecting card {}", card);
      (void)api_->disconnect(card, kLeaveCard);
    }
}

void SCardContextMap::free_all_resources() {
  ZUL_LOG_DEBUG(kContextMapLog, "Freeing all resources");
  resources_freed_ = true;
  // Must come before the move below, since it walks contexts_, and before the contexts its cards
  // were connected through are released.
  disconnect_all_cards();
  auto all = std::move(contexts_);
  // A moved-from map is only guaranteed to be valid, not empty.
  contexts_.clear();
  for (auto &[remote, inner] : all)
    for (auto &[connection, entry] : inner) {
      // A waiting call is woken before its context is released. It holds its own share of the wait
      // control, so the entry can be destroyed while it returns.
      if (entry.cancel_required) cancel_thread(entry);
      (void)api_->release_context(entry.context);
    }
}

// Walks every entry, as there is no index by card.
bool SCardContextMap::holds_card(Handle card) const {
  for (const auto &[remote, inner] : contexts_)
    for (const auto &[connection, entry] : inner)
      if (entry.card == card) return true;
  return false;
}

}  // namespace zul::features::smartcard
