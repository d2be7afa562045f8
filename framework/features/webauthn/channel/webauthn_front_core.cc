/*
 * Queues webauthn requests and answers them one at a time. A request enters through a bounded
 * queue; the loop spawned for that queue takes it out, drops it if its id was cancelled, waits for
 * the shared turn and sends back the host's response. The queue, the cancelled list and the turn
 * are used without locks, so calls must stay on the context that drives the loops. A queue must be
 * started before requests arrive, since without one they are only logged.
 */
#include "channel/webauthn_front_core.h"

#include <algorithm>

#include <fmt/format.h>

#include <wuk/runtime/main_context.h>
#include <zul/log.hpp>

#include "protocol/webauthn_responses.h"

namespace zul::features::webauthn {

namespace front_core_impl {

constexpr const char *kFrontLog = "ZUL:webauthn";

}  // namespace front_core_impl

FrontCore::FrontCore(std::shared_ptr<FrontHost> host, GMainContext *context)
    : host_(std::move(host)), context_(context), turn_(wuk::rt::channel<int>(1)) {}

void FrontCore::start_queue() {
  auto [tx, rx] = wuk::rt::channel<QueuedRequest>(kMaxQueuedRequests);
  sender_.reset();  // the previous loop drains its queue and ends
  sender_.emplace(std::move(tx));
  wuk::rt::spawn_local(context_, request_loop(shared_from_this(), std::move(rx)));
}

void FrontCore::close_queue() { sender_.reset(); }

void FrontCore::on_request(std::string id, std::string request, std::int32_t type) {
  if (!sender_) {
    ZUL_LOG_WARN(front_core_impl::kFrontLog, "Error sending webauthn request {:?} : no request queue", id);
    return;
  }
  // The id is copied, not moved, because the failure branches below still need it for the log and
  // the error response.
  auto sent = sender_->try_send(QueuedRequest{id, std::move(request), type});
  if (sent) return;
  if (sent.error().is_full()) {
    // The server is told at once rather than left waiting for an answer.
    ZUL_LOG_WARN(front_core_impl::kFrontLog, "Error sending webauthn request {:?} : queue full", id);
    host_->send_response(id, build_error_response("Too many pending webauthn requests", std::nullopt, 0));
    return;
  }
  ZUL_LOG_WARN(front_core_impl::kFrontLog, "Error sending webauthn request {:?} : request queue closed", id);
}

void FrontCore::on_cancel_request(std::string id) {
  ZUL_LOG_WARN(front_core_impl::kFrontLog, "Received server message to cancel webauthn request : {:?}", id);
  // With 64 ids stored, the oldest leaves before the new one enters, so the list stays at 64.
  if (cancelled_.size() >= kMaxCancelledIds) cancelled_.pop_front();
  cancelled_.push_back(id);
  host_->cancel_request(id);
}

wuk::rt::Task<void> FrontCore::request_loop(std::shared_ptr<FrontCore> self, wuk::rt::Receiver<QueuedRequest> rx) {
  if (!self->host_->has_input_channel()) co_return;
  for (;;) {
    auto next = rx.recv();
    std::optional<QueuedRequest> entry = co_await std::move(next);
    if (!entry) co_return;
    auto &ids = self->cancelled_;
    auto it = std::find(ids.begin(), ids.end(), entry->id);
    if (it != ids.end()) {
      ids.erase(it);
      continue;
    }
    // One request at a time, also across the loops of successive channels.
    auto reserve = self->turn_.first.reserve();
    // The permit lives until the end of this pass, so the turn is given up only after the response
    // is sent.
    auto turn = co_await std::move(reserve);
    if (!turn) co_return;
    ZUL_LOG_INFO(front_core_impl::kFrontLog, "Handling webauthn request- {:?}", entry->id);
    auto processing = self->host_->process_request(std::move(entry->request), entry->type, entry->id);
    std::string response = co_await std::move(processing);
    if (self->host_->has_input_channel()) self->host_->send_response(entry->id, response);
  }
}

}  // namespace zul::features::webauthn
