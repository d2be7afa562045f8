// Card-type identification: each card a local reader holds is probed once
// per attachment with at most two SELECT commands (PIV, then MS-GIDS), and a
// recognised type is reported with the card's ATR. Probes run on the GIO
// task pool; the cache, the completions and the reports run on the main
// context that started them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pcsc/pcsc_api.hpp"
#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard {

enum class SCardWindowsPnpCardType : int { Unknown = 0, Piv = 1, MsGids = 2 };
// "Unknown", "Piv" or "MsGids", as log records name them.
const char *card_type_text(SCardWindowsPnpCardType t) noexcept;

using Atr = ByteVec;

// The ATRs probed since the last cleanup (main context only).
class AtrCache {
 public:
  bool contains(const Atr &atr) const { return atrs_.count(atr) != 0; }
  void insert(const Atr &atr) { atrs_.insert(atr); }
  void clear() { atrs_.clear(); }
  std::size_t size() const noexcept { return atrs_.size(); }

 private:
  std::set<Atr> atrs_;
};

using ProbeResult = wuk::Result<SCardWindowsPnpCardType, std::string>;

namespace scard_winpnp {

inline constexpr std::uint8_t kSelectPiv[14] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00,
                                                0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
inline constexpr std::uint8_t kSelectMsGids[14] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00,
                                                   0x00, 0x03, 0x97, 0x42, 0x54, 0x46, 0x59};

struct Selected {};
struct NotSelected {};
using CommandOutcome = std::variant<Selected, NotSelected, Rv>;

CommandOutcome execute_command(PcscApi &api, Handle card, std::uint32_t protocol,
                               std::span<const std::uint8_t, 14> command);
// The probe itself, on a worker thread.
ProbeResult identify_card_thread(const std::shared_ptr<PcscApi> &api, const std::string &reader);
// Runs the probe on the GIO task pool; `completion` runs on the thread's
// default main context of the moment of the call.
void identify_card(std::shared_ptr<PcscApi> api, std::string reader, std::function<void(ProbeResult)> completion);

}  // namespace scard_winpnp

// Reports a recognised card (the channel's card_identified); absent when no
// channel is bound.
using CardReporter = std::function<void(SCardWindowsPnpCardType, const Atr &)>;

// One ATR-cache update over a report of reader states: probes every card
// whose ATR the cache does not hold yet (adding it), and hands each
// recognised type to `report` on this main context. `keep_alive` is held
// until the update's last result has arrived.
void update_atr_cache(AtrCache &cache, std::shared_ptr<PcscApi> api, const std::vector<ReaderState> &states,
                      CardReporter report, std::shared_ptr<void> keep_alive = nullptr);

}  // namespace zul::features::smartcard
