// Shared helpers of the datagram tests: a log capture and hex bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/hex.h"
#include "wuk/datagram/recovery.h"
#include "wuk/runtime/log.h"

namespace dgtest {

struct LogCapture {
  std::mutex mutex;
  std::vector<std::pair<wuk::log::Level, std::string>> lines;
  wuk::log::MaxLevelHandle handle;

  // The process-wide capture, installed on first use at trace level.
  static LogCapture &get();
  // Forgets the captured lines and captures every level again.
  void clear() {
    set_level(wuk::log::LevelFilter::Trace);
    std::lock_guard l(mutex);
    lines.clear();
  }
  // Whether any line at this level contains the text.
  bool has(wuk::log::Level level, const std::string &text) {
    std::lock_guard l(mutex);
    for (auto &[lv, s] : lines)
      if (lv == level && s.find(text) != std::string::npos) return true;
    return false;
  }
  std::string dump() {
    std::lock_guard l(mutex);
    std::string out;
    for (auto &[lv, s] : lines) out += std::string(zul::log::level_name(lv)) + " " + s + "\n";
    return out;
  }
  void set_level(wuk::log::LevelFilter f) { (void)handle.set_max_level(f); }
};

class CaptureSink final : public wuk::log::Sink {
 public:
  explicit CaptureSink(LogCapture *c) : c_(c) {}
  void on_event(const wuk::log::Metadata &meta, std::string_view text) override {
    std::lock_guard l(c_->mutex);
    c_->lines.emplace_back(meta.level, std::string(text));
  }

 private:
  LogCapture *c_;
};

inline LogCapture &LogCapture::get() {
  static LogCapture *capture = [] {
    auto *c = new LogCapture();
    auto r = wuk::log::try_global_install_with_sink(std::make_shared<CaptureSink>(c), wuk::log::LevelFilter::Trace);
    if (r.is_ok()) c->handle = r.value();
    return c;
  }();
  return *capture;
}

using transport_test::hex;

// One flag (0 or 1) per data datagram of a parsed recovery request.
inline std::vector<std::uint8_t> ack_flags(const wuk::datagram::IncomingRecoveryRequest &r) {
  std::vector<std::uint8_t> out(r.num_dgrams);
  for (std::size_t i = 0; i < r.num_dgrams; ++i) out[i] = r.is_acked(i) ? 1 : 0;
  return out;
}

// A parsed request acknowledging the datagrams whose flag is 1.
inline wuk::datagram::IncomingRecoveryRequest request_acking(std::uint64_t pid, std::uint64_t id,
                                                                              const std::vector<std::uint8_t> &flags) {
  wuk::datagram::IncomingRecoveryRequest r;
  r.protocol_id = pid;
  r.id = id;
  r.num_dgrams = flags.size();
  r.acked.assign((flags.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) r.acked[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    else ++r.missing;
  }
  return r;
}

}  // namespace dgtest
