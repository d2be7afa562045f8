// The background task every WebSocket stream starts: it samples the kernel's
// statistics of the stream's TCP connection once a second (through a
// duplicate of the socket, never the stream's own), aggregates them and logs
// the aggregate every 30 seconds and once more when the stream has closed.
// A sample that fails ends the monitoring with one warning.
#pragma once

#include <memory>

#include "wuk/net/tcp.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "wuk/stream/error.h"
#include "wuk/transport/log.h"

namespace wuk::websocket {

struct MetricsMonitorPeriods {
  rt::Duration sample = std::chrono::seconds(1);
  rt::Duration report = std::chrono::seconds(30);
};

// The monitor as a task (for tests): it ends when `closed` completes (after
// a final sample and report) or when a sample fails. Every event is logged
// inside `span`.
rt::Task<void> monitor_metrics(std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics,
                               rt::Task<transport::StreamError> closed, std::shared_ptr<transport::Span> span,
                               MetricsMonitorPeriods periods = {});

// Spawns the monitor on the current runtime and lets it run on its own.
void spawn_monitor_metrics(std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics,
                           rt::Task<transport::StreamError> closed, std::shared_ptr<transport::Span> span,
                           MetricsMonitorPeriods periods = {});

}  // namespace wuk::websocket
