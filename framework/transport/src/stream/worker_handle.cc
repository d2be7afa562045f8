#include "wuk/transport/worker_handle.h"

namespace wuk::transport {

void StreamSubscriber::on_error(const StreamError &error, worker::ErrorEventKind kind) {
  WUK_LOG(LogLevel::Debug, span_.get(),
          "Stream ending on " + std::string(worker::debug_text(kind)) + " operation, closing initiated");
  WUK_LOG(LogLevel::Info, span_.get(), "Stream closing: " + error.text());
}

void StreamSubscriber::on_closed() {
  WUK_LOG(LogLevel::Info, span_.get(), "Stream closed");
  closed_.store(true, std::memory_order_release);
}

namespace {
template <typename F>
std::string list_text(const std::vector<F> &list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += wire::to_text(list[i]);
  }
  return out + "]";
}
}  // namespace

std::string features_debug_text(const std::vector<wire::EndpointFeature> &list) { return list_text(list); }
std::string features_debug_text(const std::vector<wire::IntermediateFeature> &list) { return list_text(list); }

}  // namespace wuk::transport
