// Why a packet is being built. Frame owners read it from the transmission
// context: only loss-recovery probes get a probe PING, and the ACK manager
// writes an ACK into every probe or validation packet that has room.
#pragma once

#include <cstdint>

namespace quic::transmission {

enum class Mode : uint8_t { LossRecoveryProbing = 0, MtuProbing = 1, PathValidationOnly = 2, Normal = 3 };

inline const char *mode_name(Mode m) {
  switch (m) {
    case Mode::LossRecoveryProbing: return "LossRecoveryProbing";
    case Mode::MtuProbing: return "MtuProbing";
    case Mode::PathValidationOnly: return "PathValidationOnly";
    case Mode::Normal: return "Normal";
  }
  return "Normal";
}

}  // namespace quic::transmission
