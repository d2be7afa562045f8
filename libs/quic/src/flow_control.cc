/*
 * Keeps connection-level flow control in both directions. The incoming side charges received bytes
 * against the limit held in sync_ and raises that limit as bytes are released; the outgoing side
 * spends the peer's credit and asks sync_ to signal when it runs short, until a larger MAX_DATA
 * arrives.
 */
#include "quic/flow_control.h"

#include <algorithm>

namespace quic::stream {

namespace {
uint32_t checked_window(uint64_t w) {
  if (w > UINT32_MAX) panic("Receive window must not exceed 32bit range");
  return static_cast<uint32_t>(w);
}
}  // namespace

IncomingConnectionFlowController::IncomingConnectionFlowController(uint64_t initial_window, uint64_t desired_window)
    : sync_(VarInt::unchecked(std::min<uint64_t>(desired_window, VarInt::MAX)),
            VarInt::unchecked(std::min<uint64_t>(initial_window, VarInt::MAX)),
            VarInt::unchecked(desired_window / 10)),
      window_(checked_window(desired_window)) {}

Result<Ok, transport::Error> IncomingConnectionFlowController::acquire_window(uint64_t n) {
  const uint64_t latest = sync_.latest().value();
  // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 acquired, 10
  // more pass and 11 fail, leaving acquired_ unchanged.
  if (latest < acquired_ || latest - acquired_ < n) return err(transport::Error::from_code(transport::error::FLOW_CONTROL_ERROR));
  acquired_ += n;
  return ok;
}

void IncomingConnectionFlowController::release_window(uint64_t n) {
  // Both sums saturate at VarInt::MAX; clamping n first keeps the subtraction from wrapping.
  released_ = released_ > VarInt::MAX - std::min<uint64_t>(n, VarInt::MAX) ? VarInt::MAX : released_ + n;
  const uint64_t latest = released_ > VarInt::MAX - window_ ? VarInt::MAX : released_ + window_;
  sync_.update(VarInt::unchecked(latest));
}

uint64_t OutgoingConnectionFlowController::acquire_window(uint64_t requested) {
  const uint64_t granted = std::min(requested, available_);
  // A short grant, even zero, is not an error; total_ is the limit that blocked the sender.
  if (available_ < requested) sync_.request(VarInt::unchecked(total_));
  available_ -= granted;
  return granted;
}

bool OutgoingConnectionFlowController::on_max_data(const frame::MaxData &f) {
  const uint64_t max = f.maximum_data.value();
  // Limits are absolute and may arrive out of order, so an equal or lower one is ignored. Going
  // from 100 to 150 adds 50 credit.
  if (max <= total_) return false;
  available_ += max - total_;
  total_ = max;
  sync_.stop_sync();
  return true;
}

void OutgoingConnectionFlowController::update_blocked_sync_period(Duration period) {
  sync_.set_period(period);
}

}  // namespace quic::stream
