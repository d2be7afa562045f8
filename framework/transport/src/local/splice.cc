#include "local/splice.h"

#include <fmt/format.h>

#include "wuk/runtime/combinators.h"
#include "wuk/stream/duplex.h"

namespace wuk::local {

using transport::LogLevel;
using transport::NetworkStream;
using transport::Span;
using transport::StreamError;

namespace {

std::atomic<std::uint64_t> g_splice_ids{0};

class RuntimeClock final : public SpliceClock {
 public:
  rt::Instant now() const override { return rt::Clock::now(); }
  // The deadline is taken when the sleep is asked for: the task's body runs
  // only at its first poll, which may come much later.
  rt::Task<void> sleep(rt::Duration d) const override { return sleep_until(rt::Clock::now() + d); }

 private:
  static rt::Task<void> sleep_until(rt::Instant deadline) {
    rt::Sleep s(deadline);
    co_await s;
  }
};

void log_in(const std::shared_ptr<Span> &span, LogLevel level, const std::string &message) {
  ZUL_LOG(level, wuk::transport::log_target(span.get()), "{}", message);
}

}  // namespace

const char *side_text(SpliceSide side) noexcept { return side == SpliceSide::First ? "first" : "second"; }

std::string SpliceEnd::text() const {
  std::string who = side_text(side);
  if (stream_name) who = fmt::format("{} ('{}')", who, *stream_name);
  return fmt::format("the {} stream ended the splice: {}", who, error.display());
}

RelayStatsReport::~RelayStatsReport() {
  log_in(span_, LogLevel::Debug,
         fmt::format("Ended. Final report: relayed {} messages, dropped {} messages", relayed(), dropped()));
}

rt::Task<SpliceEnd> relay(SpliceStream source, SpliceStream destination) {
  auto span = Span::create("Relay", {"from", "to"});
  span->record("from", side_text(source.side));
  span->record("to", side_text(destination.side));
  using transport::Capabilities;
  if (source.stream->capabilities().contains(Capabilities::UNRELIABLE_SUPPORT) &&
      !destination.stream->capabilities().contains(Capabilities::UNRELIABLE_SUPPORT)) {
    log_in(span, LogLevel::Warn,
           fmt::format("The {} stream does not support unreliable delivery: relaying it reliably",
                       side_text(destination.side)));
  }
  RelayStatsReport report(span);
  transport::Duplex<NetworkStream> src(*source.stream);
  transport::Duplex<NetworkStream> dst(*destination.stream);
  std::optional<wire::ApplicationMessage> held;
  auto pump = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<SpliceEnd> {
    for (;;) {
      if (held) {
        // At most one message is read ahead of a waiting write: while the
        // destination cannot take it, nothing more is read.
        auto ready = dst.poll_ready(cx);
        if (ready.is_pending()) return rt::pending;
        auto r = ready.take();
        if (r.is_err()) return destination.ended(std::move(r).error());
        dst.start_send(std::move(*held));
        held.reset();
      }
      auto next = src.poll_next(cx);
      if (next.is_pending()) {
        auto ready = dst.poll_ready(cx);
        if (ready.ready()) {
          auto r = ready.take();
          if (r.is_err()) return destination.ended(std::move(r).error());
        }
        return rt::pending;
      }
      auto item = next.take();
      // The source reports every end as an error; none follows it.
      if (!item) return source.ended(StreamError::interrupted("stream ended"));
      if (item->is_err()) return source.ended(std::move(*item).error());
      wire::ApplicationMessage m = std::move(*item).value();
      if (m.metadata().delivery_status == wire::DeliveryStatus::Complete) {
        report.add_relayed();
        held.emplace(std::move(m));
      } else {
        report.add_dropped();
      }
    }
  });
  SpliceEnd end = co_await pump;
  co_return end;
}

const SpliceClock &SpliceClock::runtime() {
  static const RuntimeClock clock;
  return clock;
}

SpliceId SpliceId::next_id() { return {g_splice_ids.fetch_add(1, std::memory_order_relaxed)}; }

std::string name_of(const NetworkStream &stream) {
  auto n = stream.name();
  return n ? *n : std::string("<unnamed>");
}

namespace {

std::string seconds_text(rt::Duration d) {
  return fmt::format("{:.2f}", std::chrono::duration<double>(d).count());
}

}  // namespace

rt::Task<SpliceEnd> splice(const NetworkStream &first, const NetworkStream &second, const SpliceClock &clock) {
  auto span = Span::create("Splice", {"id", "first", "second"});
  if (span->enabled()) {
    // Numbers are drawn only for splices whose span is recorded.
    span->record("id", std::to_string(SpliceId::next_id().value));
    span->record("first", name_of(first));
    span->record("second", name_of(second));
  }
  const rt::Instant start = clock.now();
  log_in(span, LogLevel::Info, "Start");

  std::optional<rt::Task<SpliceEnd>> r1;
  std::optional<rt::Task<SpliceEnd>> r2;
  r1.emplace(relay(SpliceStream{&first, SpliceSide::First}, SpliceStream{&second, SpliceSide::Second}));
  r2.emplace(relay(SpliceStream{&second, SpliceSide::Second}, SpliceStream{&first, SpliceSide::First}));
  std::optional<SpliceEnd> end;
  int which = 0;
  // Relay 1 is advanced first every time, so it wins a tie.
  auto both = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<Ok> {
    auto p1 = r1->poll(cx);
    if (p1.ready()) {
      end.emplace(p1.take());
      which = 1;
      return ok;
    }
    auto p2 = r2->poll(cx);
    if (p2.ready()) {
      end.emplace(p2.take());
      which = 2;
      return ok;
    }
    return rt::pending;
  });
  co_await both;

  const SpliceSide own_source = which == 1 ? SpliceSide::First : SpliceSide::Second;
  if (end->side != own_source) {
    // The relay failed writing into the other stream: let that stream's own
    // relay move what it still delivers, for a bounded time.
    const char *drained = side_text(end->side);
    log_in(span, LogLevel::Info, fmt::format("Draining the {} stream", drained));
    std::optional<rt::Task<SpliceEnd>> &other = which == 1 ? r2 : r1;
    auto timer = clock.sleep(DRAIN_TIMEOUT);
    std::optional<SpliceEnd> second_end;
    auto drain = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<Ok> {
      auto p = other->poll(cx);
      if (p.ready()) {
        second_end.emplace(p.take());
        return ok;
      }
      if (timer.poll(cx).ready()) return ok;
      return rt::pending;
    });
    co_await drain;
    if (second_end) {
      log_in(span, LogLevel::Info,
             fmt::format("Drained the {} stream, stopped by the {} stream: {}", drained,
                         side_text(second_end->side), second_end->error.display()));
    } else {
      log_in(span, LogLevel::Warn, fmt::format("Cannot drain the {} stream within 1s", drained));
    }
  }

  log_in(span, LogLevel::Info, "Closing both streams");
  auto c1 = first.close();
  auto c2 = second.close();
  auto closing = rt::join(std::move(c1), std::move(c2));
  co_await std::move(closing);
  log_in(span, LogLevel::Info,
         fmt::format("End after {} s: {}", seconds_text(clock.now() - start), end->text()));
  r2.reset();
  r1.reset();
  co_return std::move(*end);
}

}  // namespace wuk::local
