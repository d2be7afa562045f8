// The built-in metric schema ("zul_metrics_schema.toml"): every metric the
// client records, with its kind, unit, labels and description, what the
// observer keeps and how the reports treat it.
#include "metrics/schema.h"

namespace zul::metrics::schema {

namespace {
constexpr std::string_view kText = R"toml(# System resource usage

[process_cpu_utilization_total]
kind = "counter"
unit = "nanoseconds"
description = "Total CPU time spent (user and system)"
json.ignored = true

[process_cpu_utilization]
kind = "histogram"
unit = "percent"
description = "Fraction of CPU time used by the process (user and system)"

[process_physical_memory]
kind = "histogram"
unit = "bytes"
description = "Current amount of physical memory used by the process, in bytes"

[process_virtual_memory]
kind = "histogram"
unit = "bytes"
description = "Current size of the process's virtual address space, in bytes"

[process_thread_count]
kind = "gauge"
unit = "count"
description = "Number of threads currently active in the process"

[process_handle_count]
kind = "gauge"
unit = "count"
description = "Number of handles currently open by the process"

[process_gdi_object_count]
kind = "gauge"
unit = "count"
description = "Number of GDI objects currently open by the process"

[process_user_object_count]
kind = "gauge"
unit = "count"
description = "Number of user interface objects currently open by the process"

[process_identifier]
kind = "counter"
description = "Numeric process identifier"
json.ignored = true

# Network

[latency]
kind = "histogram"
unit = "milliseconds"
description = "Application-level round-trip time between client and server (includes network, CPU, and processing delays)"

[bandwidth]
kind = "histogram"
unit = "bytes"
description = "Instantaneous receive bandwidth in bytes per second"

[read_bytes]
kind = "counter"
unit = "bytes"
labels = ["channel"]
description = "Bytes received from server"
json.rate = "read_bytes_rate"

[written_bytes]
kind = "counter"
unit = "bytes"
labels = ["channel"]
description = "Bytes sent to server"
json.rate = "written_bytes_rate"

# Extensions

[loaded_manifest_count]
kind = "counter"
unit = "count"
description = "Number of extension manifests loaded by the host"

[running_extensions]
kind = "counter"
unit = "count"
labels = ["connection"]
description = "Number of running extensions for each client connection"

# Logging

[process_errors]
kind = "counter"
unit = "count"
labels = ["session"]

[process_warnings]
kind = "counter"
unit = "count"
labels = ["session"]

# Audio

[audio_recording_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[audio_playback_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[audio_inject_queue_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[audio_receive_interval_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

# Display

[total_frames]
kind = "counter"
unit = "count"
labels = ["channel", "display"]
json.rate = "frame_rate"

[render_frame_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[update_time]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[audio_video_sync]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]

[frame_latency]
kind = "histogram"
unit = "microseconds"
labels = ["connection", "channel"]
description = "Time between frame receipt and present call (t_present - t_recv)"
observer = { enabled = true, max_size = 600, time_window = 10 }

[outgoing_queue_length]
kind = "gauge"
unit = "count"
labels = ["channel"]
description = "Messages waiting in a channel's outgoing queue"

[input_queue_delay]
kind = "histogram"
unit = "microseconds"
description = "Time input events spend in the client queue before network dispatch"
observer = { enabled = true }

[frame_responsiveness]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "Estimated end-to-end frame responsiveness"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[capture_staleness]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "frame_responsiveness component: wait before a change is captured, half the capture interval when the pipeline had work"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[server_processing]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "frame_responsiveness component: server capture-to-send processing"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[ack_wait]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "frame_responsiveness component: server ack wait for the previous frame, as measured (client_processing is netted out only in the aggregate)"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[client_processing]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "frame_responsiveness component: client decode-to-present processing"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[client_input_delay]
kind = "histogram"
unit = "milliseconds"
labels = ["connection", "channel"]
description = "frame_responsiveness component: client input-queue delay"
observer = { enabled = true, max_size = 2000, time_window = 30 }

[undelivered_frames]
kind = "counter"
unit = "count"
labels = ["connection", "channel"]
description = "Frames the server had to encode but did not send, from the display Stats heartbeat"
observer = { enabled = true }
)toml";
}  // namespace

std::string_view builtin_schema_text() { return kText; }

}  // namespace zul::metrics::schema
