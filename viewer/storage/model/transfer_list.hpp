// What the transfer button and its list show of a window's transfer queue:
// the badge and enabled state, one row per transfer (names, progress,
// status lines) and the stop calls behind "Cancel All".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/model/storage_items.hpp"

namespace zul::viewer::storage {

struct TransferButtonState {
  bool enabled = false;
  std::optional<std::string> badge;  // none while the queue is empty
  std::string accessibility_value;   // the exact count, or empty
  bool show_cancel_all = false;      // two or more transfers
};
TransferButtonState transfer_button_state(const StorageTransferQueue &queue);

// "9+" above nine.
std::string badge_text(std::size_t count);

struct TransferRow {
  std::int64_t id = 0;
  const char *icon = "";
  std::vector<std::string> names;     // at most three
  std::optional<std::string> overflow;  // "(+2 more)"
  std::optional<double> fraction;     // none: indeterminate
  std::string status_line;            // "Downloading 1 kB / --"
  std::string eta_line;               // the estimate, or one space
};
TransferRow transfer_row(const StorageTransfer &transfer,
                         StorageClock::time_point now = StorageClock::now());

// The stop call of one row: uploads to `stop_upload`, downloads to
// `stop_download`.
void stop_transfer(const StorageTransfer &transfer, const std::function<void(const StorageTransfer &)> &stop_download,
                   const std::function<void(const StorageTransfer &)> &stop_upload);
// Every transfer listed now, once each.
void cancel_all_transfers(const StorageTransferQueue &queue,
                          const std::function<void(const StorageTransfer &)> &stop_download,
                          const std::function<void(const StorageTransfer &)> &stop_upload);

}  // namespace zul::viewer::storage

namespace zul::viewer::storage {

class StorageBrowser;

// The toolbar's File Storage button: disabled while the session has no file
// storage (whatever the queue holds); a dot while transfers run.
struct FilestorageButtonState {
  bool enabled = false;
  bool dot = false;
};
FilestorageButtonState filestorage_button_state(const StorageBrowser &storage, const StorageTransferQueue &transfer);

}  // namespace zul::viewer::storage
