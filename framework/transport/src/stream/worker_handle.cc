/*
 * Instantiates the worker handle for event-free streams here, from the templates in the
 * implementation header, and renders feature lists as text.
 */
#include "wuk/stream/worker_handle_impl.h"

namespace wuk::transport {

namespace {
// Gives "[a, b]", or "[]" for an empty list; both overloads below share it.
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

// The streams without transport events (Unix sockets).
template class WorkerHandle<NoEvent>;

}  // namespace wuk::transport
