// Lets a test's endpoints end before its runtime goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "quic/endpoint.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace quic::test {

template <class E>
wuk::rt::Poll<void> ends_poll_close(E &e, wuk::rt::Context &cx) {
  return e.poll_close(cx);
}
template <class E>
wuk::rt::Poll<void> ends_poll_close(std::optional<E> &e, wuk::rt::Context &cx) {
  if (!e) return wuk::rt::ready();
  return e->poll_close(cx);
}

// Closes the given clients and servers (plain or optional) and waits until
// their endpoints have ended: loops gone, rings and sockets released. An
// endpoint whose handles were just dropped still runs its connections'
// closing (or a half-done handshake to its limit) on its own task; a
// runtime destroyed meanwhile drops only the tasks it has queued, and a
// loop parked on its own timer and sockets then stays allocated, about
// 17 MB of rings each, for the rest of the process.
template <class... Ends>
void end_endpoints(wuk::rt::Runtime &rt, Ends &...ends) {
  auto ended = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(std::chrono::seconds(20)),
                                            wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<void> {
                                              bool all = true;
                                              ((all = ends_poll_close(ends, cx).ready() && all), ...);
                                              if (all) return wuk::rt::ready();
                                              return wuk::rt::pending;
                                            })));
  EXPECT_TRUE(ended.has_value()) << "an endpoint did not end within 20 s";
}

}  // namespace quic::test
