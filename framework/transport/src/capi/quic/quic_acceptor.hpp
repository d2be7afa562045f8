// WukQuicAcceptorConfig and WukQuicAcceptorMetrics for code linked with the
// transport (the acceptor that consumes the configuration, tests).
#pragma once

#include <wuk/wuk-quic-acceptor.h>

#include <optional>

#include "quic/acceptor_config.h"
#include "quic/acceptor_metrics.h"

namespace wuk::capi {

// Moves the configuration out of the object; the caller keeps its
// reference. None when it was taken before: the caller reports that misuse
// ("config is always set at construction and consumed at most once").
std::optional<quic::QuicAcceptorConfig> quic_acceptor_config_take(WukQuicAcceptorConfig *config);
// The object's configuration, for reading; null once taken.
const quic::QuicAcceptorConfig *quic_acceptor_config_peek(WukQuicAcceptorConfig *config);

// A new record (free with wuk_quic_acceptor_metrics_free).
WukQuicAcceptorMetrics *quic_acceptor_metrics_new(const quic::QuicAcceptorMetricsSnapshot &values);

}  // namespace wuk::capi
