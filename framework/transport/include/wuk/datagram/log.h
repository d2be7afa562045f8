// Log hook of the datagram protocol.
//
// Every record carries the transport's target "ZUL:zul-transport". Records go
// to GLib logging under that domain unless a sink is installed (the transport
// log subscriber installs one; tests install one to read the texts back).
// Callers check `enabled` before formatting, so per-datagram trace lines cost
// nothing when trace is off.
#pragma once

#include <string>
#include <string_view>

#include "wuk/datagram/fmt.h"

namespace zul::transport::datagrams::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTarget = "ZUL:zul-transport";

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs a sink (nullptr restores the GLib one) and the most verbose level
// that is formatted at all.
void install(Sink sink, Level max_level);
void set_max_level(Level max_level);
bool enabled(Level level);
void write(Level level, std::string_view message);

}  // namespace zul::transport::datagrams::log

#define ZUL_DGRAM_LOG(level, ...)                                                      \
  do {                                                                                 \
    if (::zul::transport::datagrams::log::enabled(level))                              \
      ::zul::transport::datagrams::log::write(level, ::zul::transport::datagrams::fmt( \
                                                         __VA_ARGS__));                \
  } while (0)
#define DG_TRACE(...) ZUL_DGRAM_LOG(::zul::transport::datagrams::log::Level::Trace, __VA_ARGS__)
#define DG_DEBUG(...) ZUL_DGRAM_LOG(::zul::transport::datagrams::log::Level::Debug, __VA_ARGS__)
#define DG_INFO(...) ZUL_DGRAM_LOG(::zul::transport::datagrams::log::Level::Info, __VA_ARGS__)
#define DG_WARN(...) ZUL_DGRAM_LOG(::zul::transport::datagrams::log::Level::Warn, __VA_ARGS__)
