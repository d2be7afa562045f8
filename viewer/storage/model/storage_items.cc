/*
 * Derives the name, icon and time a remote entry is shown with, and keeps the running transfers by
 * id. An item takes its name from the entry's path and then its icon from that name. A transfer
 * begins with the queue's add, and the id this returns is what later calls pass to record an
 * upload id, report progress or remove it. Those calls ignore an id the queue does not hold, so a
 * report that comes after a removal changes nothing.
 */
#include "storage/model/storage_items.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include "zul/core/ascii.hpp"

namespace zul::viewer::storage {

namespace {

// Places a row leaves unused are empty views, which the lookup has to skip. The row of source and
// markup types fills all 20, so one more there needs a larger array.
struct StorageIconRow {
  std::array<std::string_view, 20> extensions;
  const char *icon;
};

// Entries are lower case and without the dot, because the lookup compares them with a lower-cased
// extension.
const StorageIconRow kStorageIconRows[] = {
    {{"txt", "md", "log", "rtf"}, "doc.text.fill"},
    {{"pdf", "doc", "docx", "odt", "pages"}, "doc.richtext.fill"},
    {{"xls", "xlsx", "csv", "ods", "numbers"}, "tablecells.fill"},
    {{"ppt", "pptx", "odp", "key"}, "rectangle.fill.on.rectangle.fill"},
    {{"png", "jpg", "jpeg", "gif", "bmp", "tiff", "svg", "webp", "heic"}, "photo.fill"},
    {{"mp4", "mov", "avi", "mkv", "wmv", "flv", "webm"}, "film.fill"},
    {{"mp3", "wav", "aac", "flac", "ogg", "m4a", "wma"}, "music.note"},
    {{"zip", "tar", "gz", "bz2", "xz", "7z", "rar"}, "doc.zipper"},
    {{"sh", "bash", "zsh", "bat", "cmd", "ps1"}, "terminal.fill"},
    {{"py", "rb", "js", "ts", "swift", "rs", "go", "java", "c", "cpp", "h", "cs", "php", "html", "htm", "xml",
      "json", "yaml", "yml", "toml"},
     "chevron.left.forwardslash.chevron.right"},
    {{"dmg", "iso", "img"}, "opticaldiscstorage.fill"},
    {{"app", "exe", "msi"}, "app.fill"},
};


}  // namespace

StorageTime distant_past() {
  using namespace std::chrono;
  // Microseconds reach back to year 1 in 64 bits; nanoseconds would overflow.
  return time_point_cast<microseconds>(sys_days{year{1} / January / 1});
}

// "/a/b/" gives "b", and "//" gives "/" because the trimming leaves one character; an empty path
// stays empty.
std::string storage_item_name(const std::string &path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  return std::string(p.substr(slash + 1));
}

std::string storage_item_icon(const std::string &name, bool is_directory) {
  if (is_directory) return "folder.fill";
  // The last non-empty piece between dots: the whole name without a dot,
  // nothing for a name made only of dots.
  std::string_view n(name);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  auto dot = n.rfind('.');
  // "a.tar.GZ" looks up "gz", and a file named just "zip" gets the archive icon.
  std::string ext = zul::ascii_lower(dot == std::string_view::npos ? n : n.substr(dot + 1));
  if (!ext.empty()) {
    for (const auto &row : kStorageIconRows) {
      for (auto e : row.extensions)
        if (!e.empty() && e == ext) return row.icon;
    }
  }
  return "doc.fill";
}

// The entry must not be null. The name has to be set before the icon, which is chosen from it;
// item type 0 is a folder.
StorageItem::StorageItem(std::shared_ptr<const RemoteEntry> entry)
    : raw_(std::move(entry)),
      name_(storage_item_name(raw_->path)),
      icon_(storage_item_icon(name_, raw_->item_type == 0)) {}

StorageTime StorageItem::timestamp() const {
  // An entry without a time counts as older than one with any ordinary date.
  if (!raw_->time_us) return distant_past();
  return StorageTime(std::chrono::microseconds(*raw_->time_us));
}

bool operator==(const StorageItem &a, const StorageItem &b) {
  return a.path() == b.path() && a.size() == b.size() && a.timestamp() == b.timestamp() &&
         a.is_directory() == b.is_directory();
}

StorageTransfer::StorageTransfer(std::int64_t id_, std::string name_, Kind kind_,
                                 std::optional<std::string> remote_path_, StorageClock::time_point start)
    : id(id_), name(std::move(name_)), start_time(start), kind(kind_), remote_path(std::move(remote_path_)) {}

std::optional<double> StorageTransfer::eta(StorageClock::time_point now) const {
  if (total == 0) return std::nullopt;
  double fraction = static_cast<double>(transferred) / static_cast<double>(total);
  double elapsed = std::chrono::duration<double>(now - start_time).count();
  // 25 of 100 bytes after 10 seconds gives 10 / 0.25 - 10 = 30 seconds left. The first half second
  // gives no estimate.
  if (fraction > 0 && elapsed > 0.5) return elapsed / fraction - elapsed;
  return std::nullopt;
}

std::int64_t StorageTransferQueue::add(std::string name, StorageTransfer::Kind kind,
                                       std::optional<std::string> remote_path) {
  std::int64_t id = next_id_.get();
  next_id_.set(id + 1);
  items_.modify([&](Map &m) {
    m.insert_or_assign(id, StorageTransfer(id, std::move(name), kind, std::move(remote_path)));
  });
  return id;
}

void StorageTransferQueue::set_upload_id(std::int64_t id, std::uint32_t upload_id) {
  // Without this check, at() would throw for a transfer already removed.
  if (!items_.get().contains(id)) return;
  items_.modify([&](Map &m) { m.at(id).upload_id = upload_id; });
}

void StorageTransferQueue::update_progress(std::int64_t id, std::uint64_t transferred, std::uint64_t total) {
  if (!items_.get().contains(id)) return;
  items_.modify([&](Map &m) { m.at(id).transferred = transferred; });
  items_.modify([&](Map &m) { m.at(id).total = total; });
}

// True only for the call that took the transfer out, so a second removal can tell it came too
// late.
bool StorageTransferQueue::remove(std::int64_t id) {
  if (!items_.get().contains(id)) return false;
  items_.modify([&](Map &m) { m.erase(id); });
  return true;
}

void StorageTransferQueue::clear() {
  items_.modify([](Map &m) { m.clear(); });
  // Numbering restarts, so an id is unique only between two clears.
  next_id_.set(0);
}

}  // namespace zul::viewer::storage
