// What the SDK thread and the connect procedure share: the cell through
// which a connect in flight is cancelled.
#pragma once

#include <atomic>
#include <mutex>

#include <glib.h>

#include <zul/zul-client.h>

namespace zul::cocoa {

struct ConnectCanceller {
  std::mutex lock;
  GMainContext *context = nullptr;  // the SDK thread's
  ZulClient *client = nullptr;      // the client being connected (a reference)
  bool cancelled = false;
  // The handle was released while its shutdown could not be posted: the
  // loop ends as for a Shutdown once the running command is done.
  std::atomic<bool> shutting_down{false};
};

}  // namespace zul::cocoa
