// ivo::buffer: the daemon's byte buffer, a shared byte vector taken from a
// process-wide cache, so that the steady stream of messages and packets
// reuses memory (a vector keeps its capacity between uses) instead of
// allocating it. Copies share the vector; it goes back to the cache when the
// last copy is gone. trimPool brings the cache down to at most 8 vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ivo {

class buffer {
 public:
  buffer();
  std::vector<std::uint8_t> &bytes() { return *vector_; }
  const std::vector<std::uint8_t> &bytes() const { return *vector_; }
  std::uint8_t *data() { return vector_->data(); }
  std::size_t size() const { return vector_->size(); }
  void resize(std::size_t n) { vector_->resize(n); }
  void assign(std::string_view text) { vector_->assign(text.begin(), text.end()); }
  std::string_view view() const {
    return {reinterpret_cast<const char *>(vector_->data()), vector_->size()};
  }

  struct Stats {
    std::uint32_t requested, fromCache, cacheSize, maxCacheSize;
  };
  static Stats stats();
  // Logs the statistics and frees cached vectors until at most 8 are left
  // (at least one when the cache is not empty).
  static void trimPool();
  // How often the cached record behind this buffer was handed out.
  std::uint64_t usageCount() const;

  struct Record;

 private:
  std::shared_ptr<std::vector<std::uint8_t>> vector_;
  Record *record_ = nullptr;
};

}  // namespace ivo
