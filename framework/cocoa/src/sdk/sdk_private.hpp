// What the SDK thread and the connect procedure share: the cell through
// which a connect in flight is cancelled.
#pragma once

#include <mutex>

#include <glib.h>

#include <zul/zul-client.h>

namespace zul::cocoa {

struct ConnectCanceller {
  std::mutex lock;
  GMainContext *context = nullptr;  // the SDK thread's
  ZulClient *client = nullptr;      // the client being connected (a reference)
  bool cancelled = false;
};

}  // namespace zul::cocoa
