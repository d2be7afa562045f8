// A web view for tests without a display: it records every script it is
// asked to evaluate and hands injected page messages to its callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc_bridge.hpp"

namespace zul::webrtc::testing {

class FakeWebView final : public WebViewPort {
 public:
  void evaluate_javascript(const std::string &script) override {
    std::lock_guard l(m_);
    scripts_.push_back(script);
    cv_.notify_all();
  }
  void add_js_callback(const std::string &name, std::function<void(std::string)> callback) override {
    std::lock_guard l(m_);
    names_.push_back(name);
    callback_ = std::move(callback);
  }
  // A message the page posts.
  void inject(std::string text) {
    std::function<void(std::string)> cb;
    {
      std::lock_guard l(m_);
      cb = callback_;
    }
    if (cb) cb(std::move(text));
  }
  std::vector<std::string> scripts() {
    std::lock_guard l(m_);
    return scripts_;
  }
  std::vector<std::string> names() {
    std::lock_guard l(m_);
    return names_;
  }
  // Waits until at least n scripts arrived.
  bool wait_scripts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return scripts_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::vector<std::string> names_;
  std::function<void(std::string)> callback_;
};

}  // namespace zul::webrtc::testing
