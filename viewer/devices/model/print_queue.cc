/*
 * Keeps the list of print files being fetched and takes each one from announcement to finished
 * download. A name enters the queue before the printer is asked for the file, progress callbacks
 * update its byte count, and the completion callback takes it out again. That removal is the gate:
 * a result is acted on only if its entry is still listed. The button state and the cancel-all
 * helper read the same queue.
 */
#include "devices/model/print_queue.hpp"

#include "storage/model/transfer_list.hpp"
#include "zul/log.hpp"

namespace zul::viewer::devices {

namespace {
constexpr const char *kPrintLogTarget = "ZUL:viewer";
}

void PrintQueue::add(const std::string &id) {
  items_.modify([&](Map &m) { m.insert_or_assign(id, PrintJob{id, 0}); });
}

void PrintQueue::update(const std::string &id, std::uint64_t bytes) {
  items_.modify([&](Map &m) {
    // An id that is no longer listed is skipped, so late progress cannot bring a cancelled job
    // back.
    if (auto it = m.find(id); it != m.end()) it->second.bytes_transferred = bytes;
  });
}

bool PrintQueue::remove(const std::string &id) {
  bool found = false;
  items_.modify([&](Map &m) { found = m.erase(id) > 0; });
  return found;
}

void PrintQueue::clear() {
  items_.modify([](Map &m) { m.clear(); });
}

PrintCoordinator::PrintCoordinator(PrintQueue &queue, std::shared_ptr<storage::StorageCoordinator> storage)
    : queue_(queue), storage_(std::move(storage)) {}

void PrintCoordinator::detach() {
  printer_.reset();
  queue_.clear();
}

void PrintCoordinator::handle_file_printed(const std::string &name) {
  ZUL_LOG_INFO(kPrintLogTarget, "Print file ready: {}", name);
  queue_.add(name);
  if (!printer_) return;
  // The callbacks hold a weak pointer, so a pending fetch does not keep the coordinator alive.
  std::weak_ptr<PrintCoordinator> self = weak_from_this();
  printer_->retrieve_file(
      name,
      [self, name](std::optional<storage::StorageError> error, std::optional<std::string> path) {
        auto me = self.lock();
        if (!me || !me->queue_.remove(name)) return;
        if (error) {
          if (me->storage_) me->storage_->handle_error(*error, "Print Download Failed", name);
          return;
        }
        if (!path) return;
        if (me->printer_) {
          // A failed discard is only logged; the download is completed below without waiting for
          // it.
          me->printer_->discard_file(name, [name](std::optional<storage::StorageError> discard_error) {
            if (discard_error)
              ZUL_LOG_WARN(kPrintLogTarget, "Failed to discard print file {}: {}", name, discard_error->code);
          });
        }
        if (me->storage_) me->storage_->complete_download(*path);
      },
      [self, name](std::uint64_t bytes) {
        if (auto me = self.lock()) me->queue_.update(name, bytes);
      });
}

void PrintCoordinator::cancel(const std::string &name) {
  ZUL_LOG_INFO(kPrintLogTarget, "Print download cancelled: {}", name);
  // The entry goes first, so a completion triggered by the stop itself finds nothing to remove and
  // reports no error.
  queue_.remove(name);
  if (printer_) printer_->stop_retrieve_file(name);
}

}  // namespace zul::viewer::devices

namespace zul::viewer::devices {

PrinterButtonState printer_button_state(const PrintQueue &queue) {
  PrinterButtonState s;
  s.enabled = !queue.is_empty();
  if (s.enabled) s.badge = storage::badge_text(queue.count());
  s.show_cancel_all = queue.count() >= 2;
  return s;
}

void cancel_all_print_jobs(const PrintQueue &queue, const std::function<void(const std::string &)> &on_cancel) {
  // The ids are copied because erasing an entry during a loop over the map would invalidate its
  // iterator.
  std::vector<std::string> ids;
  for (const auto &[id, job] : queue.items()) ids.push_back(id);
  for (const auto &id : ids)
    if (on_cancel) on_cancel(id);
}

}  // namespace zul::viewer::devices
