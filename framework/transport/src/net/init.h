// The transport library's initialisation entry point.
#pragma once

namespace wuk::transport {

// Builds the process-wide default DNS resolver now rather than at the first
// connection; later calls do nothing more.
void init();

}  // namespace wuk::transport
