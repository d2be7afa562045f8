// A scripted PC/SC service for the smart-card tests: every call is written
// to `calls` as text ("release 4097"), results and card answers come from
// the fields below. Thread-safe: probes and workers call it from their own
// threads.
#pragma once

#include <condition_variable>
#include <cstring>
#include <chrono>
#include <deque>
#include <thread>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pcsc/pcsc_api.hpp"

namespace zul::features::smartcard::testing {

class ScriptedPcsc final : public PcscApi {
 public:
  // Results and answers (set before use).
  Rv establish_rv = rv::kSuccess;
  Rv connect_rv = rv::kSuccess;
  Rv begin_rv = rv::kSuccess;
  Rv status_rv = rv::kSuccess;
  std::uint32_t connect_protocol = kProtocolT1;
  std::uint32_t status_protocol = kProtocolT1;
  ByteVec atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  // Answers to transmitted commands, taken in order; an empty queue answers 6A 82.
  std::deque<ByteVec> answers;
  Rv transmit_rv = rv::kSuccess;
  // What a CONTROL call returns.
  ByteVec control_answer;
  Rv control_rv = rv::kSuccess;
  ByteVec attribute;
  std::vector<std::string> readers;
  bool status_change_blocks = false;
  std::chrono::milliseconds establish_delay{0};
  std::uint32_t status_change_event = 0x22;
  Rv status_change_rv = rv::kSuccess;

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  Rv establish_context(std::uint32_t scope, Handle *context) override {
    // A slow service: each establish takes this long (outside the lock).
    if (establish_delay.count() > 0) std::this_thread::sleep_for(establish_delay);
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("establish {}", scope));
    if (establish_rv != rv::kSuccess) return establish_rv;
    *context = next_++;
    return rv::kSuccess;
  }
  Rv release_context(Handle context) override { return log_call(fmt::format("release {}", context)); }
  Rv list_readers(Handle context, std::uint8_t *buffer, std::uint32_t *len) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("list {}", context));
    if (readers.empty()) {
      *len = 0;
      return rv::kNoReadersAvailable;
    }
    std::string multi;
    for (const auto &r : readers) multi += r + '\0';
    multi += '\0';
    std::size_t n = std::min<std::size_t>(multi.size(), *len);
    std::memcpy(buffer, multi.data(), n);
    *len = static_cast<std::uint32_t>(multi.size());
    return rv::kSuccess;
  }
  // Blocks while `status_change_blocks` until a cancel; otherwise every
  // entry's event state becomes `status_change_event`.
  Rv get_status_change(Handle context, std::uint32_t timeout, RawReaderState *states, std::uint32_t count) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(fmt::format("status_change {} {} {}", context, timeout, count));
    if (status_change_blocks) {
      waiting_.insert(context);
      cv_.wait(lock, [&] { return cancelled_.count(context) != 0; });
      cancelled_.erase(context);
      waiting_.erase(context);
      return rv::kCancelled;
    }
    for (std::uint32_t i = 0; i < count; ++i) states[i].event_state = status_change_event;
    return status_change_rv;
  }
  Rv cancel(Handle context) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("cancel {}", context));
    // Like pcscd: a cancel only ends a wait that has begun, on its context.
    if (waiting_.count(context) != 0) cancelled_.insert(context);
    cv_.notify_all();
    return rv::kSuccess;
  }
  Rv connect(Handle context, const char *reader, std::uint32_t share, std::uint32_t preferred, Handle *card,
             std::uint32_t *proto) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("connect {} {} {} {}", context, reader, share, preferred));
    if (connect_rv != rv::kSuccess) return connect_rv;
    *card = next_++;
    *proto = connect_protocol;
    return rv::kSuccess;
  }
  Rv reconnect(Handle card, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t *proto) override {
    *proto = connect_protocol;
    return log_call(fmt::format("reconnect {}", card));
  }
  Rv disconnect(Handle card, std::uint32_t disposition) override {
    return log_call(fmt::format("disconnect {} {}", card, disposition));
  }
  Rv begin_transaction(Handle card) override {
    log_call(fmt::format("begin {}", card));
    return begin_rv;
  }
  Rv end_transaction(Handle card, std::uint32_t disposition) override {
    return log_call(fmt::format("end {} {}", card, disposition));
  }
  Rv status(Handle card, std::uint32_t *state, std::uint32_t *protocol, std::uint8_t *out,
            std::uint32_t *len) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("status {}", card));
    if (status_rv != rv::kSuccess) return status_rv;
    *state = 0x34;
    *protocol = status_protocol;
    std::size_t n = std::min<std::size_t>(atr.size(), *len);
    std::memcpy(out, atr.data(), n);
    *len = static_cast<std::uint32_t>(n);
    return rv::kSuccess;
  }
  Rv transmit(Handle card, std::uint32_t send_protocol, const std::uint8_t *send, std::uint32_t send_len,
              std::optional<std::uint32_t> recv_protocol, std::uint8_t *recv, std::uint32_t *recv_len) override {
    std::lock_guard lock(mutex_);
    std::string apdu;
    for (std::uint32_t i = 0; i < send_len; ++i) apdu += fmt::format("{:02X}", send[i]);
    calls_.push_back(fmt::format("transmit {} {} {} {}", card, send_protocol, recv_protocol ? "recv" : "-", apdu));
    if (transmit_rv != rv::kSuccess) return transmit_rv;
    ByteVec answer = {0x6A, 0x82};
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    std::size_t n = std::min<std::size_t>(answer.size(), *recv_len);
    std::memcpy(recv, answer.data(), n);
    *recv_len = static_cast<std::uint32_t>(n);
    return rv::kSuccess;
  }
  Rv control(Handle card, std::uint32_t code, const std::uint8_t *, std::uint32_t, std::uint8_t *recv,
             std::uint32_t recv_len, std::uint32_t *returned) override {
    *returned = 0;
    const Rv r = log_call(fmt::format("control {} {:#x}", card, code));
    if (control_rv != rv::kSuccess) return control_rv;
    const std::size_t n = std::min<std::size_t>(control_answer.size(), recv != nullptr ? recv_len : 0);
    if (n > 0) std::memcpy(recv, control_answer.data(), n);
    *returned = static_cast<std::uint32_t>(n);
    return r;
  }
  Rv get_attrib(Handle card, std::uint32_t id, std::uint8_t *buffer, std::uint32_t *len) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("get_attrib {} {} {}", card, id, buffer ? std::to_string(*len) : "null"));
    std::size_t n = buffer ? std::min<std::size_t>(attribute.size(), *len) : attribute.size();
    if (buffer) std::memcpy(buffer, attribute.data(), n);
    *len = static_cast<std::uint32_t>(n);
    return rv::kSuccess;
  }
  Rv set_attrib(Handle card, std::uint32_t id, const std::uint8_t *, std::uint32_t len) override {
    return log_call(fmt::format("set_attrib {} {} {}", card, id, len));
  }

 private:
  Rv log_call(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(text));
    return rv::kSuccess;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<Handle> waiting_, cancelled_;
  std::vector<std::string> calls_;
  Handle next_ = 0x1000;
};

}  // namespace zul::features::smartcard::testing
