// Logging and texts of the datagram protocol. Events go through the one
// logging front-end (ZUL_LOG_*, target wuk::transport::log_target()), formatted
// only when their level is enabled, so that per-datagram trace lines cost
// nothing when trace is off. Texts are formatted with libfmt; the protocol's
// own values (headers, errors, enumerations) print through their to_text().
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "wuk/datagram/error.h"
#include "wuk/datagram/header.h"
#include "wuk/datagram/message.h"
#include "wuk/transport/log.h"

template <class T>
  requires(std::is_class_v<T> || std::is_enum_v<T>) && (!std::is_convertible_v<T, std::string_view>) &&
          requires(const T &v) {
            { to_text(v) } -> std::convertible_to<std::string>;
          }
struct fmt::formatter<T> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const T &v, Context &ctx) const {
    return fmt::formatter<std::string>::format(to_text(v), ctx);
  }
};
