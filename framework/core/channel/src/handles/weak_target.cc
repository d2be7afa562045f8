// Weak references to components, held by the handlers they connect on
// channels.
#include <zul/channel/channel_handle.hpp>

#include <string>

#include <zul/log.hpp>

namespace zul::channel {

// Lets a signal handler refer to its component without keeping it alive: the heap-allocated target
// is freed through a closure notify, and each use must first upgrade it.
struct WeakTarget {
  GWeakRef ref;
  std::string log_target;
};

WeakTarget *weak_target_new(GObject *component, std::string_view log_target) {
  auto *target = new WeakTarget{};
  // GLib tracks a GWeakRef by its address, so the target must not be copied or moved.
  g_weak_ref_init(&target->ref, component);
  target->log_target = std::string(log_target);
  return target;
}

void weak_target_free(gpointer data, GClosure *) {
  auto *target = static_cast<WeakTarget *>(data);
  g_weak_ref_clear(&target->ref);
  delete target;
}

GObject *weak_target_upgrade(WeakTarget *target, std::string_view signal) {
  // A non-null result is a new strong reference, which the caller must release.
  auto *object = static_cast<GObject *>(g_weak_ref_get(&target->ref));
  if (object == nullptr)
    ZUL_LOG_DEBUG(target->log_target, "Failed to upgrade the weak reference to the component for {}", signal);
  return object;
}

}  // namespace zul::channel
