// Printed files on their way from the remote session: the per-window queue
// the printer button shows, the fetch of each announced file (it reaches the
// user as a finished download) and the idle warning, which running
// transfers and print jobs silence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/observable.hpp"
#include "storage/model/storage_coordinator.hpp"

namespace zul::viewer::devices {

struct PrintJob {
  std::string id;
  std::uint64_t bytes_transferred = 0;
};

class PrintQueue {
 public:
  using Map = std::unordered_map<std::string, PrintJob>;
  const Map &items() const { return items_.get(); }
  std::size_t count() const { return items_.get().size(); }
  bool is_empty() const { return items_.get().empty(); }
  // A job under an identifier already listed starts again at 0.
  void add(const std::string &id);
  void update(const std::string &id, std::uint64_t bytes);
  bool remove(const std::string &id);
  void clear();
  // One-shot: the next change (every operation is one, also an update of a
  // missing job).
  void track(std::function<void()> on_change) const { items_.track(std::move(on_change)); }

 private:
  Observable<Map> items_;
};

// The framework's printer object.
class RemotePrinter {
 public:
  virtual ~RemotePrinter() = default;
  virtual void retrieve_file(const std::string &name,
                             std::function<void(std::optional<storage::StorageError>, std::optional<std::string>)> done,
                             std::function<void(std::uint64_t)> progress) = 0;
  virtual void discard_file(const std::string &name, std::function<void(std::optional<storage::StorageError>)> done) = 0;
  virtual void stop_retrieve_file(const std::string &name) = 0;
};

class PrintCoordinator : public std::enable_shared_from_this<PrintCoordinator> {
 public:
  PrintCoordinator(PrintQueue &queue, std::shared_ptr<storage::StorageCoordinator> storage);
  void attach(std::shared_ptr<RemotePrinter> printer) { printer_ = std::move(printer); }
  void detach();

  // A print file announced by the server: listed, fetched, discarded on the
  // server and completed as a download. A cancelled job's late end is silent.
  void handle_file_printed(const std::string &name);
  void cancel(const std::string &name);

 private:
  PrintQueue &queue_;
  std::shared_ptr<storage::StorageCoordinator> storage_;
  std::shared_ptr<RemotePrinter> printer_;
};

}  // namespace zul::viewer::devices

namespace zul::viewer::devices {

// The toolbar's Printer button and its list.
struct PrinterButtonState {
  bool enabled = false;
  std::optional<std::string> badge;  // the count ("9+" above nine)
  bool show_cancel_all = false;
};
PrinterButtonState printer_button_state(const PrintQueue &queue);
// Every job listed at the press, one call each (the calls change the queue).
void cancel_all_print_jobs(const PrintQueue &queue, const std::function<void(const std::string &)> &on_cancel);

}  // namespace zul::viewer::devices
