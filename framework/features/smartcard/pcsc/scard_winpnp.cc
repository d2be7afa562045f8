#include "pcsc/scard_winpnp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>

#include "pcsc/pcsc_backend.hpp"
#include "zul/core/empty_send_object.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/log.hpp"

namespace zul::features::smartcard {

namespace {
constexpr const char *kWinpnpLog = "ZUL:smartcard";
}

namespace {
constexpr auto kCardTypeTexts = zul::enum_texts<SCardWindowsPnpCardType>({
    {SCardWindowsPnpCardType::Unknown, "Unknown"},
    {SCardWindowsPnpCardType::Piv, "Piv"},
    {SCardWindowsPnpCardType::MsGids, "MsGids"},
});
static_assert(kCardTypeTexts.covers(SCardWindowsPnpCardType::Unknown, SCardWindowsPnpCardType::MsGids));
}  // namespace

const char *card_type_text(SCardWindowsPnpCardType t) noexcept { return kCardTypeTexts.c_str(t, "Unknown"); }

namespace scard_winpnp {

CommandOutcome execute_command(PcscApi &api, Handle card, std::uint32_t protocol,
                               std::span<const std::uint8_t, 14> command) {
  if (protocol != kProtocolT0 && protocol != kProtocolT1 && protocol != kProtocolRaw) return rv::kInvalidValue;
  std::uint8_t response[kMaxBufferSize] = {};
  auto received = pcsc_backend::transmit(api, card, protocol, std::nullopt, command, response);
  if (received.is_err()) return received.error();
  std::size_t n = std::min<std::size_t>(received.value(), kMaxBufferSize);
  ZUL_LOG_DEBUG(kWinpnpLog, "identifying card: transmitted command, received response {}",
                std::span<const std::uint8_t>(response, n));
  if (n < 2) {
    ZUL_LOG_WARN(kWinpnpLog, "Buffer is smaller than 2 bytes");
    return NotSelected{};
  }
  std::uint8_t sw1 = response[n - 2], sw2 = response[n - 1];
  if (sw1 == 0x61 || (sw1 == 0x90 && sw2 == 0x00)) return Selected{};
  return NotSelected{};
}

ProbeResult identify_card_thread(const std::shared_ptr<PcscApi> &api, const std::string &reader) {
  // Declared in this order so that the transaction ends first, then the
  // card is disconnected, then the context released.
  auto ctx = Context::establish(api, kScopeUser);
  if (ctx.is_err()) return wuk::err("Failed to establish context: " + rv_to_string(ctx.error()));
  ZUL_LOG_DEBUG(kWinpnpLog, "identifying card: context established");
  auto connected = pcsc_backend::connect(*api, ctx.value().handle(), reader, kShareShared, kProtocolT0 | kProtocolT1);
  if (connected.is_err()) return wuk::err("Failed to connect to card: " + rv_to_string(connected.error()));
  ZUL_LOG_DEBUG(kWinpnpLog, "identifying card: connected to card");
  Card card(api, connected.value().card);
  auto tx = Transaction::begin(card);
  if (tx.is_err()) return wuk::err("Failed to begin card transaction: " + rv_to_string(tx.error()));
  ZUL_LOG_DEBUG(kWinpnpLog, "identifying card: started transaction");
  auto status = pcsc_backend::status(*api, card.handle());
  if (status.is_err()) return wuk::err("Failed to get card status: " + rv_to_string(status.error()));
  std::uint32_t protocol = status.value().protocol;
  if (protocol == 0) return wuk::err(std::string("Direct connection (no protocol)"));
  if (protocol != kProtocolT0 && protocol != kProtocolT1)
    return wuk::err(std::string("Transmit raw protocol not supported"));
  ZUL_LOG_DEBUG(kWinpnpLog, "Protocol {}", protocol);
  std::uint32_t active = connected.value().active_protocol;
  auto piv = execute_command(*api, card.handle(), active, kSelectPiv);
  if (std::holds_alternative<Selected>(piv)) return SCardWindowsPnpCardType::Piv;
  if (auto *code = std::get_if<Rv>(&piv)) return wuk::err("PIV command failed: " + rv_to_string(*code));
  auto gids = execute_command(*api, card.handle(), active, kSelectMsGids);
  if (std::holds_alternative<Selected>(gids)) return SCardWindowsPnpCardType::MsGids;
  if (auto *code = std::get_if<Rv>(&gids)) return wuk::err("MS-GIDS command failed: " + rv_to_string(*code));
  return SCardWindowsPnpCardType::Unknown;
}

namespace {

struct WinpnpProbe {
  std::shared_ptr<PcscApi> api;
  std::string reader;
  std::function<void(ProbeResult)> completion;
  std::optional<ProbeResult> result;
};

void winpnp_probe_free(gpointer data) { delete static_cast<WinpnpProbe *>(data); }

void winpnp_probe_run(GTask *task, gpointer, gpointer data, GCancellable *) {
  auto *probe = static_cast<WinpnpProbe *>(data);
  probe->result.emplace(identify_card_thread(probe->api, probe->reader));
  g_task_return_boolean(task, TRUE);
}

void winpnp_probe_done(GObject *, GAsyncResult *res, gpointer) {
  auto *probe = static_cast<WinpnpProbe *>(g_task_get_task_data(G_TASK(res)));
  if (probe->completion && probe->result) probe->completion(std::move(*probe->result));
}

}  // namespace

void identify_card(std::shared_ptr<PcscApi> api, std::string reader, std::function<void(ProbeResult)> completion) {
  // The task's source object travels to the worker thread with it.
  ZulEmptySendObject *source = zul_empty_send_object_new();
  GTask *task = g_task_new(source, nullptr, winpnp_probe_done, nullptr);
  g_object_unref(source);
  g_task_set_task_data(task, new WinpnpProbe{std::move(api), std::move(reader), std::move(completion), std::nullopt},
                       winpnp_probe_free);
  g_task_run_in_thread(task, winpnp_probe_run);
  g_object_unref(task);
}

}  // namespace scard_winpnp

namespace {

// The results of one update, handed over on the main context that runs the
// completions: nothing waits, however many results arrive at once.
struct WinpnpResults {
  CardReporter report;
  std::shared_ptr<void> keep_alive;
  std::size_t expected = 0;
  std::size_t received = 0;

  void take(ProbeResult result, const Atr &atr) {
    ++received;
    if (result.is_err()) {
      ZUL_LOG_WARN(kWinpnpLog, "Failed to identify card: {}", result.error());
    } else if (result.value() == SCardWindowsPnpCardType::Unknown) {
      ZUL_LOG_DEBUG(kWinpnpLog, "Card not recognized");
    } else {
      ZUL_LOG_DEBUG(kWinpnpLog, "Recognized card of type {}", card_type_text(result.value()));
      if (report) report(result.value(), atr);
    }
    if (received == expected) keep_alive.reset();
  }
};

}  // namespace

void update_atr_cache(AtrCache &cache, std::shared_ptr<PcscApi> api, const std::vector<ReaderState> &states,
                      CardReporter report, std::shared_ptr<void> keep_alive) {
  std::vector<std::pair<std::string, Atr>> kept;
  for (const auto &s : states)
    if (!s.atr.empty() && !s.reader_name.empty() && !cache.contains(s.atr)) kept.emplace_back(s.reader_name, s.atr);
  auto results = std::make_shared<WinpnpResults>();
  results->report = std::move(report);
  results->expected = kept.size();
  if (!kept.empty()) results->keep_alive = std::move(keep_alive);
  for (auto &[reader, atr] : kept) {
    cache.insert(atr);
    ZUL_LOG_DEBUG(kWinpnpLog, "Identifying card in reader {}", reader);
    scard_winpnp::identify_card(api, reader, [results, atr = atr](ProbeResult r) { results->take(std::move(r), atr); });
  }
}

}  // namespace zul::features::smartcard
