// The byte type's C edge: `wuk::Bytes` inside C++, `GBytes` only where a C
// or GObject signature hands one in or asks for one. Both directions share
// the storage: no byte is copied.
#pragma once

#include <glib.h>

#include <memory>

#include <wuk/runtime/bytes.h>

namespace zul {

// The bytes of a GBytes whose reference the caller hands over (a C
// argument of transfer full); the view keeps that reference (a null one
// gives empty bytes).
inline wuk::Bytes bytes_adopting_gbytes(GBytes *bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const void *data = g_bytes_get_data(bytes, &size);
  std::shared_ptr<const void> owner(bytes, [](const void *held) {
    g_bytes_unref(static_cast<GBytes *>(const_cast<void *>(held)));
  });
  return wuk::Bytes::from_shared(data, size, std::move(owner));
}

// The bytes of a GBytes a C caller or a signal lends; the view takes its
// own reference.
inline wuk::Bytes bytes_from_gbytes(GBytes *bytes) {
  return bytes_adopting_gbytes(bytes != nullptr ? g_bytes_ref(bytes) : nullptr);
}

// A GBytes (transfer full) over the bytes' storage, for a C or GObject
// signature; it holds its own share of the storage.
inline GBytes *gbytes_from_bytes(wuk::Bytes bytes) {
  if (bytes.empty()) return g_bytes_new(nullptr, 0);
  const void *data = bytes.data();
  const gsize size = bytes.size();
  return g_bytes_new_with_free_func(data, size, [](gpointer held) { delete static_cast<wuk::Bytes *>(held); },
                                    new wuk::Bytes(std::move(bytes)));
}

// An owned GBytes reference, released when it goes.
struct GBytesUnref {
  void operator()(GBytes *bytes) const noexcept { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A GBytes over the bytes for a C or GObject signature where a null GBytes
// means "none" (empty bytes give null); it shares the storage.
inline GBytesPtr gbytes_or_null(const wuk::Bytes &bytes) {
  return GBytesPtr(bytes.empty() ? nullptr : gbytes_from_bytes(bytes));
}

}  // namespace zul
