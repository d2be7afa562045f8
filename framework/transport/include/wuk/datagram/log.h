// Logging of the datagram protocol: events of the transport's target
// "ZUL:zul-transport", formatted only when their level is enabled, so that
// per-datagram trace lines cost nothing when trace is off.
#pragma once

#include "wuk/datagram/fmt.h"
#include "wuk/runtime/log.h"

#define ZUL_DGRAM_LOG(level, ...)                                                              \
  do {                                                                                         \
    if (::wuk::log::enabled(level))                                                            \
      ::wuk::log::emit(level, ::wuk::log::kTransportTarget,                                    \
                       ::zul::transport::datagrams::fmt(__VA_ARGS__));                        \
  } while (0)
#define DG_TRACE(...) ZUL_DGRAM_LOG(::wuk::log::Level::Trace, __VA_ARGS__)
#define DG_DEBUG(...) ZUL_DGRAM_LOG(::wuk::log::Level::Debug, __VA_ARGS__)
#define DG_INFO(...) ZUL_DGRAM_LOG(::wuk::log::Level::Info, __VA_ARGS__)
#define DG_WARN(...) ZUL_DGRAM_LOG(::wuk::log::Level::Warn, __VA_ARGS__)
