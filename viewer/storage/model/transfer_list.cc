/*
 * Reads a transfer queue into display values that hold no reference to it, and routes stop
 * requests to the two callbacks by transfer kind. No function keeps state between calls, so a
 * caller asks again after the queue changes. `cancel_all_transfers` goes through `stop_transfer`
 * for each entry, and both tolerate an empty callback.
 */
#include "storage/model/transfer_list.hpp"

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"
#include "storage/model/storage_browser.hpp"

namespace zul::viewer::storage {

std::string badge_text(std::size_t count) { return count <= 9 ? std::to_string(count) : "9+"; }

TransferButtonState transfer_button_state(const StorageTransferQueue &queue) {
  TransferButtonState s;
  s.enabled = !queue.is_empty();
  if (!queue.is_empty()) {
    s.badge = badge_text(queue.count());
    s.accessibility_value = std::to_string(queue.count());
  }
  s.show_cancel_all = queue.count() >= 2;
  return s;
}

TransferRow transfer_row(const StorageTransfer &t, StorageClock::time_point now) {
  TransferRow row;
  row.id = t.id;
  bool upload = t.kind == StorageTransfer::Kind::Upload;
  row.icon = upload ? "square.and.arrow.up.badge.clock" : "square.and.arrow.down.badge.clock";
  auto names = format_transfer_names(t.name);
  row.names = std::move(names.names);
  // Only the `names` vector was moved out above, so `overflow` is still readable. Five names give
  // three shown and an overflow of 2, hence "(+2 more)".
  if (names.overflow >= 1) row.overflow = "(+" + std::to_string(names.overflow) + tr(" more)");
  // A total of 0 means the size is not known yet; leaving `fraction` unset also avoids dividing by
  // zero. 10 of 40 bytes gives 0.25.
  if (t.total != 0) row.fraction = static_cast<double>(t.transferred) / static_cast<double>(t.total);
  row.status_line = std::string(upload ? tr("Uploading") : tr("Downloading")) + " " +
                    format_file_size(t.transferred) + " / " + (t.total != 0 ? format_file_size(t.total) : "--");
  auto eta = t.eta(now);
  row.eta_line = eta ? format_eta(*eta) : " ";
  return row;
}

void stop_transfer(const StorageTransfer &t, const std::function<void(const StorageTransfer &)> &stop_download,
                   const std::function<void(const StorageTransfer &)> &stop_upload) {
  if (t.kind == StorageTransfer::Kind::Upload) {
    if (stop_upload) stop_upload(t);
  } else if (stop_download) {
    stop_download(t);
  }
}

void cancel_all_transfers(const StorageTransferQueue &queue,
                          const std::function<void(const StorageTransfer &)> &stop_download,
                          const std::function<void(const StorageTransfer &)> &stop_upload) {
  // The stops change the queue: walk a copy taken at the click.
  std::vector<StorageTransfer> now;
  for (const auto &[id, t] : queue.items()) now.push_back(t);
  for (const auto &t : now) stop_transfer(t, stop_download, stop_upload);
}

}  // namespace zul::viewer::storage

namespace zul::viewer::storage {

FilestorageButtonState filestorage_button_state(const StorageBrowser &storage, const StorageTransferQueue &transfer) {
  // Any list status but `kStatusNotAvailable` enables the button, a busy one included.
  return {storage.list_status() != kStatusNotAvailable, !transfer.is_empty()};
}

}  // namespace zul::viewer::storage
