#include "pcsc/scard_status_change.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "pcsc/pcsc_backend.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "zul/log.hpp"

namespace zul::features::smartcard {

namespace {

constexpr const char *kStatusChangeLog = "ZUL:smartcard";

struct PnpReport {
  bool pnp_event = false;
  Rv code = 0;
};

std::string status_change_failure(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

void pnp_watch(const std::shared_ptr<PcscApi> &api, std::size_t readers, const std::shared_ptr<WaitControl> &wait,
               wuk::rt::UnboundedSender<PnpReport> &reports) {
  auto ctx = pcsc_backend::establish_context(*api, kScopeSystem);
  if (ctx.is_err()) {
    (void)reports.send({true, ctx.error()});
    return;
  }
  ZUL_LOG_DEBUG(kStatusChangeLog, "Start polling for a PnP-notification event");
  for (;;) {
    auto names = pcsc_backend::list_readers(*api, ctx.value());
    if (names.is_ok() && names.value().size() != readers) {
      ZUL_LOG_DEBUG(kStatusChangeLog, "Manually detected a PnP-notification event");
      break;
    }
    std::unique_lock lock(wait->mutex);
    if (wait->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return wait->stop; })) break;
  }
  ZUL_LOG_DEBUG(kStatusChangeLog, "Stop polling for a PnP-notification event");
  (void)pcsc_backend::release_context(*api, ctx.value());
  (void)reports.send({true, rv::kSuccess});
}

}  // namespace

wuk::Result<Rv, std::string> handle_get_status_change(const std::shared_ptr<PcscApi> &api, GetStatusChange &record,
                                                      Handle local_context, std::uint32_t timeout,
                                                      const std::shared_ptr<WaitControl> &wait) {
  auto &states = record.reader_states;
  auto pnp = std::find_if(states.begin(), states.end(),
                          [](const ReaderState &s) { return s.reader_name == kPnpNotificationReader; });
  if (pnp == states.end()) return pcsc_backend::get_status_change(*api, local_context, timeout, states);

  auto position = static_cast<std::size_t>(pnp - states.begin());
  ReaderState pnp_entry = std::move(*pnp);
  states.erase(pnp);
  const std::size_t n = states.size();

  auto [tx, rx] = wuk::rt::unbounded_channel<PnpReport>();
  std::atomic<bool> reader_done{n == 0};
  std::exception_ptr reader_failure, pnp_failure;
  std::jthread reader_wait, pnp_thread;
  {
    auto reader_tx = tx;
    reader_wait = std::jthread([&, reader_tx]() mutable {
      try {
        if (n > 0) {
          Rv code = pcsc_backend::get_status_change(*api, local_context, timeout, states);
          (void)reader_tx.send({false, code});
        }
      } catch (...) {
        reader_failure = std::current_exception();
      }
      reader_done = true;
    });
    auto pnp_tx = std::move(tx);
    pnp_thread = std::jthread([&, pnp_tx]() mutable {
      try {
        pnp_watch(api, n, wait, pnp_tx);
      } catch (...) {
        pnp_failure = std::current_exception();
      }
    });
  }

  auto first = wuk::rt::wait_here(rx.recv());
  PnpReport decided = first.value_or(PnpReport{false, rv::kInternalError});
  if (decided.pnp_event && n > 0) {
    bool cancelled_remotely;
    {
      std::lock_guard lock(wait->mutex);
      cancelled_remotely = wait->stop;
    }
    if (cancelled_remotely) {
      // A remote Cancel stopped both: the wait's own result (cancelled)
      // answers, as it would without the pseudo-reader.
      if (auto next = wuk::rt::wait_here(rx.recv())) decided = *next;
    } else {
      // A cancel that comes before the wait has entered the service ends
      // nothing: repeat it until the wait has returned.
      while (!reader_done) {
        (void)pcsc_backend::cancel(*api, local_context);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  } else if (!decided.pnp_event) {
    {
      std::lock_guard lock(wait->mutex);
      wait->stop = true;
    }
    wait->cv.notify_all();
  }
  reader_wait.join();
  pnp_thread.join();
  if (reader_failure)
    return wuk::err("Failed to join the get-status-change thread: " + status_change_failure(reader_failure));
  if (pnp_failure)
    return wuk::err("Failed to join the pnp-notification thread: " + status_change_failure(pnp_failure));

  bool pnp_decided = decided.pnp_event;
  if (pnp_decided)
    for (auto &s : states) s.event_state = s.current_state;
  if (pnp_decided) pnp_entry.event_state = kStateChanged;
  states.insert(states.begin() + static_cast<std::ptrdiff_t>(std::min(position, states.size())), std::move(pnp_entry));
  return decided.code;
}

}  // namespace zul::features::smartcard
