// GObject classes written in C++, and the owning pointers of GObjects and
// GErrors.
//
// Classes use GLib's own macros. C++ members live in the private struct,
// which GLib allocates as raw zeroed memory: construct it with placement new
// in _init and destroy it explicitly in finalize, before chaining up:
//
//   struct ZulThingPrivate { std::string name; std::vector<int> items; };
//   G_DEFINE_TYPE_WITH_PRIVATE (ZulThing, zul_thing, G_TYPE_OBJECT)
//
//   static void zul_thing_init (ZulThing *self) {
//     zul::construct_private<ZulThingPrivate> (zul_thing_get_instance_private (self));
//   }
//   static void zul_thing_finalize (GObject *object) {
//     zul::destroy_private<ZulThingPrivate> (zul_thing_get_instance_private (ZUL_THING (object)));
//     G_OBJECT_CLASS (zul_thing_parent_class)->finalize (object);
//   }
#pragma once

#include <glib-object.h>

#include <memory>
#include <new>

namespace zul {

// `memory` is what <type>_get_instance_private() returns.
template <typename Private>
Private *construct_private(gpointer memory) {
  return new (memory) Private();
}

template <typename Private>
void destroy_private(gpointer memory) noexcept {
  std::destroy_at(static_cast<Private *>(memory));
}

// Owning reference to a GObject (g_object_unref on destruction).
template <typename T>
struct GObjectDeleter {
  void operator()(T *object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// A weak reference to `object` that handlers, tasks and queued jobs share:
// g_weak_ref_get on it yields the object (a new reference) while it lives,
// NULL after; the reference is cleared when the last holder lets it go.
inline std::shared_ptr<GWeakRef> shared_weak_ref(gpointer object) {
  auto *ref = new GWeakRef;
  g_weak_ref_init(ref, object);
  return std::shared_ptr<GWeakRef>(ref, [](GWeakRef *r) {
    g_weak_ref_clear(r);
    delete r;
  });
}

// Owning pointer to a GError (g_error_free on destruction): the error of a
// wuk::Result on its way to a C caller, who gets it with
// g_propagate_error(error, e.release()). Above the transport it is
// wuk::capi::GErrorPtr, the same type.
struct GErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace zul
