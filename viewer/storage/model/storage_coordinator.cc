/*
 * Runs the remote folder's listings, transfers and changes, and writes their results into the
 * browser model and the transfer queue. Each transfer has a queue entry and, under the same id, a
 * record in running_ that holds what a retry needs; a failure moves that record to the failed
 * list. An upload first lists its target folder, settles name conflicts one by one, stages renamed
 * copies and only then starts. Replies hold the coordinator weakly, and a transfer's reply counts
 * only while its id is still in the queue, so stopping one means removing it there.
 */
#include "storage/model/storage_coordinator.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/constants.hpp"
#include "platform/i18n.hpp"
#include "storage/model/storage_downloads.hpp"
#include "zul/log.hpp"

namespace zul::viewer::storage {

namespace {
constexpr const char *kStorageLogTarget = "ZUL:viewer";

// A path that ends in a slash gives an empty name: "a/b" gives "b", "a/b/" gives "".
std::string storage_last_component(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}
}  // namespace

// GLib returns null when no download directory is configured; "Downloads" in the home directory
// stands in then. The returned string belongs to GLib and is copied, not freed.
std::string user_downloads_folder() {
  const char *dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir) return dir;
  return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

StorageCoordinator::StorageCoordinator(StorageBrowser &browser, StorageTransferQueue &transfers,
                                       StorageCoordinatorHooks hooks)
    : browser_(browser), transfers_(transfers), hooks_(std::move(hooks)) {}

std::string storage_failure_reason(const StorageError &error, StorageTransfer::Kind kind) {
  // The framework's "closed" code: the channel went with the connection.
  // A download whose body stopped coming (the connection reset or aborted
  // under it) is the same loss, when the body's read fails before the
  // channel's close arrives: the system's words ("Software caused connection
  // abort") stay in the log.
  const bool download = kind == StorageTransfer::Kind::Download;
  // The cause is read from the message text, and only downloads use it below; an upload that fails
  // for another reason than the closed connection shows the message as it came.
  const auto cause = storage_failure_cause(error.message);
  const bool body_cut = download && error.message.rfind("error reading HTTP body response:", 0) == 0;
  if ((error.domain == kStorageErrorDomain && error.code == 7) || body_cut)
    return kind == StorageTransfer::Kind::Upload
               ? tr("The connection to the server was lost before the upload finished.")
               : tr("The connection to the server was lost before the download finished.");
  if (download && cause == StorageFailureCause::Certificate)
    return fmt::format(fmt::runtime(tr("The server's certificate is not the one trusted for this session: {}")),
                       error.message);
  if (download && cause == StorageFailureCause::DiskFull)
    return fmt::format(fmt::runtime(tr("The download folder's disk is full: {}")), error.message);
  if (download && cause == StorageFailureCause::Permission)
    return fmt::format(fmt::runtime(tr("The download folder cannot be written: {}")), error.message);
  return error.message;
}

// Watchers are told only when the answer of can_retry() changes with the new storage, so it is
// taken before and after the members are replaced.
void StorageCoordinator::attach(std::shared_ptr<RemoteFilestorage> filestorage, std::string host,
                                std::optional<std::string> download_folder) {
  const bool could = can_retry();
  fs_ = std::move(filestorage);
  host_ = std::move(host);
  download_folder_ = std::move(download_folder);
  if (could != can_retry()) failed_changed();
}

void StorageCoordinator::detach() {
  // What was still running was cut off: it says so, and can be retried once
  // connected again.
  std::vector<std::int64_t> cut;
  for (const auto &[id, t] : transfers_.items())
    if (running_.count(id)) cut.push_back(id);
  // Sorted by id, the failed list gets the transfers in a fixed order, whatever order the queue's
  // container walks them in.
  std::sort(cut.begin(), cut.end());
  const bool could = can_retry();
  // The storage goes before the failures are added: add_failed() calls the watchers, and a retry
  // one of them starts must find no storage and return.
  fs_.reset();
  for (std::int64_t id : cut) {
    FailedTransfer f = std::move(running_[id]);
    const bool upload = f.kind == StorageTransfer::Kind::Upload;
    f.title = tr(upload ? "Upload Failed" : "Download Failed");
    f.label = storage_error_label(7, true);
    // Code 7 in the framework's domain selects the "connection lost" sentence for the transfer's
    // kind, so the empty message is never shown.
    f.reason = storage_failure_reason(StorageError{kStorageErrorDomain, 7, ""}, f.kind);
    ZUL_LOG_WARN(kStorageLogTarget, "{} (cut off by the lost connection): {}", f.title, f.names);
    add_failed(std::move(f));
  }
  running_.clear();
  // The queue's ids start again from 0: none may stay taken for a check.
  checking_.clear();
  browser_.clear();
  transfers_.clear();
  // With transfers cut off, add_failed() has already told the watchers; without any, only the loss
  // of the retry is left to tell.
  if (cut.empty() && could) failed_changed();
}

// Moves the transfer's record from running_ to the failed list, then reports the error. Without a
// record the error is still reported, but there is nothing to retry. The record has to be in
// running_ until here, so callers must not erase it first.
void StorageCoordinator::fail(std::int64_t transfer_id, const StorageError &error, const std::string &title,
                              const std::string &detail) {
  auto it = running_.find(transfer_id);
  if (it != running_.end()) {
    FailedTransfer f = std::move(it->second);
    running_.erase(it);
    f.title = tr(title.c_str());
    f.label = storage_error_label(error.code, error.domain == kStorageErrorDomain, error.message);
    f.reason = storage_failure_reason(error, f.kind);
    add_failed(std::move(f));
  }
  handle_error(error, title, detail);
}

void StorageCoordinator::add_failed(FailedTransfer failed) {
  // Failed entries have their own counter, because the queue's ids start again after a detach
  // while failed entries stay listed.
  failed.id = next_failed_id_++;
  ZUL_LOG_WARN(kStorageLogTarget, "Transfer failed: {}: {} ({})", failed.title, failed.names, failed.reason);
  failed_.push_back(std::move(failed));
  failed_changed();
}

// Takes the entry off the failed list and starts the transfer anew under a new queue id. If it
// fails again it comes back as a new entry, so the same transfer is not listed twice. Without a
// storage the entry stays where it is.
void StorageCoordinator::retry(std::int64_t failed_id) {
  if (!fs_) return;
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedTransfer &f) { return f.id == failed_id; });
  if (it == failed_.end()) return;
  // The record is moved out first, since erasing destroys the element and the watchers called
  // below may change the list.
  FailedTransfer f = std::move(*it);
  failed_.erase(it);
  ZUL_LOG_INFO(kStorageLogTarget, "Retrying the {} of {}",
               f.kind == StorageTransfer::Kind::Upload ? "upload" : "download", f.names);
  failed_changed();
  if (f.kind == StorageTransfer::Kind::Upload)
    upload_files(f.remote_folder, f.local_paths);
  else if (f.entry)
    download(StorageItem::make(*f.entry));
}

void StorageCoordinator::remove_failed(std::int64_t failed_id) {
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedTransfer &f) { return f.id == failed_id; });
  if (it == failed_.end()) return;
  failed_.erase(it);
  failed_changed();
}

// The callback lives as long as its owner: once the weak pointer has expired it is no longer
// called, and the next change drops it. There is no call to unregister.
void StorageCoordinator::watch_failed(std::weak_ptr<void> owner, std::function<void()> changed) {
  failed_watchers_.emplace_back(std::move(owner), std::move(changed));
}

void StorageCoordinator::failed_changed() {
  // A watcher may add or drop watchers: the list is walked as it was.
  auto watchers = failed_watchers_;
  std::erase_if(failed_watchers_, [](const auto &w) { return w.first.expired(); });
  // Expiry is tested again for each watcher, because one called earlier in this walk may have
  // destroyed the owner of a later one.
  for (auto &[owner, changed] : watchers)
    if (!owner.expired() && changed) changed();
}

// Asks for a folder and shows it once the reply is there. Path and items are replaced together and
// only on success, so after a failed listing the window still shows the former folder with its own
// entries.
void StorageCoordinator::list_folder(std::optional<std::string> path) {
  if (!fs_) return;
  browser_.set_is_loading(true);
  // An empty path is passed on as no path at all.
  std::optional<std::string> asked = path && !path->empty() ? path : std::nullopt;
  fs_->list_folder(asked, [self = weak(), asked](std::optional<StorageError> error, std::vector<RemoteEntry> entries) {
    auto me = self.lock();
    if (!me) return;
    me->browser_.set_is_loading(false);
    if (error) {
      me->handle_error(*error, "List Folder Failed", asked ? *asked : tr("File Storage"));
      return;
    }
    std::vector<StorageItem> items;
    items.reserve(entries.size());
    for (auto &e : entries) items.push_back(StorageItem::make(std::move(e)));
    ZUL_LOG_INFO(kStorageLogTarget, "Folder '{}' listed: {} items", asked.value_or(""), items.size());
    me->browser_.set_current_path(asked.value_or(""));
    me->browser_.set_items(std::move(items));
  });
}

// Starts the download and decides what its end means: a failure goes to fail(), a success to the
// checks in handle_file_downloaded().
void StorageCoordinator::download(const StorageItem &item) {
  ZUL_LOG_INFO(kStorageLogTarget, "Downloading file: {}", item.name());
  download_item(item, [self = weak()](std::string path, std::int64_t id, std::optional<StorageError> error) {
    auto me = self.lock();
    // Removing the queue entry is also the test whether the transfer still counts. After
    // stop_download() or detach() it is gone, and the late reply ends here without an error or a
    // notice.
    if (!me || !me->transfers_.remove(id)) return;
    if (error) {
      me->fail(id, *error, "Download Failed", path);
      return;
    }
    me->running_.erase(id);
    ZUL_LOG_INFO(kStorageLogTarget, "Download complete: {}", path);
    me->handle_file_downloaded(path);
  });
}

void StorageCoordinator::download_item(
    const StorageItem &item, std::function<void(std::string, std::int64_t, std::optional<StorageError>)> completion) {
  if (!fs_) return;
  std::int64_t id = transfers_.add(item.name(), StorageTransfer::Kind::Download, item.path());
  FailedTransfer again;
  again.kind = StorageTransfer::Kind::Download;
  again.names = item.name();
  again.entry = *item.raw_item();
  // The record is stored before the request goes out, so that a failure or a detach at any later
  // moment finds what a retry needs.
  running_[id] = std::move(again);
  fs_->download_file(
      *item.raw_item(),
      [self = weak(), completion = std::move(completion), id, name = item.name()](std::optional<StorageError> error,
                                                                                 std::optional<std::string> path) {
        // The completion runs before the erase, because fail() takes the record out of running_.
        // The erase afterwards clears what is left when the completion returned early. A reply
        // without a path passes the item's name instead.
        completion(path.value_or(name), id, std::move(error));
        if (auto me = self.lock()) me->running_.erase(id);
      },
      [self = weak(), id](std::uint64_t done, std::uint64_t total) {
        if (auto me = self.lock()) me->transfers_.update_progress(id, done, total);
      });
}

// Deletes the entry and, on success, lists the folder that is shown when the reply arrives, which
// need not be the one the entry was in.
void StorageCoordinator::remove_item(const StorageItem &item) {
  if (!fs_) return;
  fs_->delete_file(*item.raw_item(), [self = weak(), name = item.name()](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Delete Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::upload(const std::string &remote_folder) {
  if (!fs_ || !hooks_.choose_files) return;
  // The target folder is captured when the chooser opens, so browsing elsewhere in the meantime
  // does not redirect the upload.
  hooks_.choose_files([self = weak(), remote_folder](std::vector<std::string> paths) {
    if (auto me = self.lock()) me->upload_files(remote_folder, paths);
  });
}

namespace {

// Case folding makes "Report.TXT" and "report.txt" the same key. It serves comparisons only; the
// names sent and shown keep their own spelling.
std::string folded(const std::string &name) {
  gchar *f = g_utf8_casefold(name.c_str(), -1);
  std::string out = f != nullptr ? f : name;
  g_free(f);
  return out;
}

// The name an upload gives a local path: its last component, as the
// framework takes it (a trailing slash does not make it empty).
std::string upload_name_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/tmp/photos/" gives "photos". "/" alone keeps its slash and gives an empty name, which the
  // conflict check skips.
  return storage_last_component(path);
}

// The copies Keep Both uploads under their new names, in one folder of
// their own, removed with this. The folder's lock file is held while it
// lives, so that a later upload, also of another viewer, tells a folder in
// use from one a killed run left.
constexpr const char *kStagingLock = ".lock";

struct UploadStaging {
  std::string folder;
  int lock = -1;
  bool make(const std::string &base, std::error_code &ec) {
    std::string tmpl = (std::filesystem::path(base) / "XXXXXX").string();
    // g_mkdtemp_full replaces the XXXXXX in the buffer itself, so the buffer holds the real path
    // only after it succeeds. The mode 0700 keeps other users out.
    if (g_mkdtemp_full(tmpl.data(), 0700) == nullptr) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // Set before the lock is taken, so that the destructor also removes the folder when locking
    // fails.
    folder = tmpl;
    lock = ::open((std::filesystem::path(folder) / kStagingLock).c_str(),
                  O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    return true;
  }
  ~UploadStaging() {
    // An empty path means make() was not called or created nothing, as for an upload without
    // renamed files.
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) ZUL_LOG_WARN(kStorageLogTarget, "Could not remove the upload copies in {}: {}", folder, ec.message());
    // Closed last: closing releases the lock, and a folder released before its removal could be
    // taken for a leftover by another run.
    if (lock >= 0) ::close(lock);
  }
};

// The folders of `base` that no upload holds: what killed runs left. One
// without its lock file yet may be in the making and stays for a minute.
void remove_staging_leftovers(const std::string &base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    // Errors of a single folder go into their own code. Put into ec, they would end the walk over
    // the remaining folders.
    std::error_code e;
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    const fs::path folder = it->path();
    bool left = false;
    const int fd = ::open((folder / kStagingLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // Getting the lock without waiting shows that no upload holds the folder. Flock locks belong
      // to the open file, so this also fails for a folder that another upload of the same process
      // holds.
      left = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
    } else if (errno == ENOENT) {
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(folder, e);
      left = !e && age > std::chrono::minutes(1);
    }
    if (!left) continue;
    fs::remove_all(folder, e);
    if (!e) ZUL_LOG_INFO(kStorageLogTarget, "Removed the upload copies an earlier run left: {}", folder.string());
  }
}

// One regular file at `to`: a hard link of `from` where the file system
// allows it (nothing is copied), else a copy.
bool stage_file(const std::filesystem::path &from, const std::filesystem::path &to, std::error_code &ec) {
  // Removing the staging folder later drops only this link; the user's file stays. Linking fails
  // across file systems, for example, and the error is cleared so that the copy alone decides the
  // result.
  std::filesystem::create_hard_link(from, to, ec);
  if (!ec) return true;
  ec.clear();
  return std::filesystem::copy_file(from, to, ec);
}

// `source` again at `target`: a file, or a folder with its regular files
// and folders (what an upload sends of it: hidden entries, links and
// special files are left out, as the upload leaves them out).
bool stage_tree(const std::filesystem::path &source, const std::filesystem::path &target, std::error_code &ec) {
  namespace fs = std::filesystem;
  // The status is that of the entry itself, not of what a link points to, so links are not
  // followed out of the tree or round in a circle.
  const auto st = fs::symlink_status(source, ec);
  if (ec) return false;
  if (fs::is_regular_file(st)) return stage_file(source, target, ec);
  // Links and special files count as done, so that one of them does not end the copying of the
  // rest.
  if (!fs::is_directory(st)) return true;
  // create_directory also returns false without an error when the directory already exists; only a
  // real error stops here.
  if (!fs::create_directory(target, ec) && ec) return false;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') continue;
    if (!stage_tree(it->path(), target / name, ec)) return false;
  }
  return !ec;
}

}  // namespace

const char *conflict_choice_text(ConflictChoice choice) {
  switch (choice) {
    case ConflictChoice::Replace: return "Replace";
    case ConflictChoice::KeepBoth: return "Keep Both";
    case ConflictChoice::Cancel: return "Cancel";
  }
  return "Cancel";
}

// Finds the first name of the form "stem (n).ext", counting from 2, that is not in `taken` when
// case is ignored. With "a.txt" and "A (2).txt" taken, "a.txt" becomes "a (3).txt". A folder has
// no extension: "v1.2" becomes "v1.2 (2)".
std::string free_upload_name(const std::string &name, bool folder, const std::vector<std::string> &taken) {
  std::string stem = name, ext;
  if (!folder) {
    auto dot = name.find_last_of('.');
    // A dot at the very start does not begin an extension: ".profile" becomes ".profile (2)".
    if (dot != std::string::npos && dot > 0) {
      // "backup.tar.gz" becomes "backup (2).tar.gz", not "backup.tar (2).gz".
      auto before = name.find_last_of('.', dot - 1);
      // In "backup.tar.gz" the last dot is at 10 and the one before it at 6; the four characters
      // from 6 are ".tar", so the name is split at 6.
      if (before != std::string::npos && before > 0 && name.compare(before, dot - before, ".tar") == 0) dot = before;
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  std::vector<std::string> seen;
  seen.reserve(taken.size());
  for (const auto &t : taken) seen.push_back(folded(t));
  for (unsigned n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (std::find(seen.begin(), seen.end(), folded(candidate)) == seen.end()) return candidate;
  }
}

// An upload between the listing of its folder and its start: the names
// the folder holds, the conflicts and the answers given so far.
struct StorageCoordinator::UploadCheck {
  // The id in the queue, in running_ and in checking_.
  std::int64_t id = 0;
  std::string folder;
  // paths, names and local_folder run in parallel: one index means the same chosen file in all
  // three, so no entry may be left out of just one.
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::vector<bool> local_folder;
  std::vector<std::string> taken;  // the folder's names, then the new ones
  struct Conflict {
    std::size_t index = 0;
    // Whether the name already there is a folder; it may also be one that this same upload sends
    // earlier.
    bool remote_folder = false;
  };
  std::vector<Conflict> conflicts;
  // The position in conflicts of the question to answer next; at the end of the list all are
  // settled.
  std::size_t next = 0;
  // The answer for the remaining conflicts. Cancel here calls off the whole upload.
  std::optional<ConflictChoice> for_all;
  std::map<std::size_t, std::string> renamed;  // path index -> Keep Both's name
  std::shared_ptr<RemoteFilestorage> fs;      // the storage it was checked on
};

// Registers the upload at once, so that it is listed and can be stopped, and then lists the target
// folder. Nothing is sent from here: the reply collects the conflicts and hands over to
// ask_next_conflict().
void StorageCoordinator::upload_files(const std::string &remote_folder, const std::vector<std::string> &local_paths) {
  if (!fs_ || local_paths.empty()) return;
  std::string names;
  for (const auto &p : local_paths) {
    if (!names.empty()) names += '\n';
    names += upload_name_of(p);
  }
  ZUL_LOG_INFO(kStorageLogTarget, "Uploading {} file(s) to {}", local_paths.size(), remote_folder);
  std::int64_t id = transfers_.add(names, StorageTransfer::Kind::Upload, std::nullopt);
  FailedTransfer again;
  again.kind = StorageTransfer::Kind::Upload;
  again.names = names;
  again.local_paths = local_paths;
  again.remote_folder = remote_folder;
  running_[id] = std::move(again);
  // While the id is in this set, stop_upload() can drop the upload without an upload id from the
  // framework.
  checking_.insert(id);

  auto check = std::make_shared<UploadCheck>();
  check->id = id;
  check->folder = remote_folder;
  check->paths = local_paths;
  // Kept for comparison: after a reconnect with another storage, a listing made on the old one no
  // longer says what the folder holds.
  check->fs = fs_;
  for (const auto &p : local_paths) {
    check->names.push_back(upload_name_of(p));
    std::error_code ec;
    check->local_folder.push_back(std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)));
  }
  // What the folder holds now: the server replaces a stored name without a
  // word, so the question comes before anything is sent. The top folder is
  // asked for by its name: no folder given lists the one listed last.
  fs_->list_folder(remote_folder.empty() ? std::string("/") : remote_folder, [self = weak(), check](std::optional<StorageError> error, std::vector<RemoteEntry> entries) {
    auto me = self.lock();
    // The upload is dropped without a message when the storage has changed or the user has taken
    // it from the queue.
    if (!me || me->fs_ != check->fs || !me->transfers_.items().count(check->id)) {
      if (me) me->running_.erase(check->id), me->checking_.erase(check->id);
      return;
    }
    if (error) {
      me->checking_.erase(check->id);
      me->transfers_.remove(check->id);
      StorageError why = *error;
      why.message = std::string(tr("Could not look into the remote folder before uploading into it: ")) + why.message;
      me->fail(check->id, why, "Upload Failed", check->names.empty() ? "" : check->names.front());
      return;
    }
    std::vector<std::pair<std::string, bool>> remote;  // folded name, is a folder
    for (const auto &e : entries) {
      const std::string name = upload_name_of(e.path);
      check->taken.push_back(name);
      remote.emplace_back(folded(name), e.item_type == 0);
    }
    std::vector<std::pair<std::string, bool>> earlier;  // names this upload sends before
    for (std::size_t i = 0; i < check->names.size(); ++i) {
      const std::string &name = check->names[i];
      // Hidden entries are not sent at all.
      if (name.empty() || name[0] == '.') continue;
      const std::string key = folded(name);
      auto clash = [&](const auto &list) {
        return std::find_if(list.begin(), list.end(), [&](const auto &r) { return r.first == key; });
      };
      // A name in the remote folder counts before one sent earlier. Uploading "x/a.txt" and
      // "y/A.txt" into an empty folder gives one conflict, for index 1, because the second would
      // land on the first.
      if (auto r = clash(remote); r != remote.end())
        check->conflicts.push_back({i, r->second});
      else if (auto e = clash(earlier); e != earlier.end())
        check->conflicts.push_back({i, e->second});
      earlier.emplace_back(key, check->local_folder[i]);
      // The upload's own names count as taken too. If the folder holds "a.txt" and both "a.txt"
      // and "a (2).txt" are sent, Keep Both names the first "a (3).txt".
      check->taken.push_back(name);
    }
    if (!check->conflicts.empty())
      ZUL_LOG_INFO(kStorageLogTarget, "Upload to '{}' would replace {} of {} name(s): asking", check->folder,
                   check->conflicts.size(), check->names.size());
    me->ask_next_conflict(check);
  });
}

// Works through the conflicts from check->next on. An answer already given for all, or a missing
// hook, is applied in the loop; otherwise one question is asked and the function returns, and the
// answer calls it again. Past the last conflict the upload starts, or is called off there.
void StorageCoordinator::ask_next_conflict(std::shared_ptr<UploadCheck> check) {
  while (check->next < check->conflicts.size()) {
    const auto &c = check->conflicts[check->next];
    UploadConflict q;
    q.name = check->names[c.index];
    q.remote_folder = check->folder;
    q.folder = c.remote_folder || check->local_folder[c.index];
    // Only a file over a file can be replaced. With a folder on either side, Keep Both and Cancel
    // remain.
    q.can_replace = !c.remote_folder && !check->local_folder[c.index];
    q.free_name = free_upload_name(q.name, check->local_folder[c.index], check->taken);
    // How many conflicts follow this one: with three in the list, the first question says 2.
    q.left = check->conflicts.size() - check->next - 1;
    // Records one answer and moves on by one. It uses the raw this, which holds because it runs
    // either inside this call or after the reply has locked the coordinator.
    auto apply = [this, check, q](ConflictChoice choice) {
      // Replace where it cannot be done (a folder) keeps both instead.
      if (choice == ConflictChoice::Replace && !q.can_replace) choice = ConflictChoice::KeepBoth;
      if (choice == ConflictChoice::KeepBoth) {
        check->renamed[check->conflicts[check->next].index] = q.free_name;
        // The new name is taken from now on, so that a later conflict of this upload cannot get it
        // as well.
        check->taken.push_back(q.free_name);
      }
      ++check->next;
      return choice;
    };
    if (check->for_all) {
      apply(*check->for_all);
      continue;
    }
    if (!hooks_.resolve_conflict) {
      ZUL_LOG_INFO(kStorageLogTarget, "Upload conflict: '{}' exists in '{}': kept both, the upload named '{}'", q.name,
                   q.remote_folder, q.free_name);
      apply(ConflictChoice::KeepBoth);
      continue;
    }
    ZUL_LOG_INFO(kStorageLogTarget, "Upload conflict: '{}' already exists in '{}' (asking: {}Keep Both as '{}', Cancel)",
                 q.name, q.remote_folder, q.can_replace ? "Replace, " : "", q.free_name);
    hooks_.resolve_conflict(q, [self = weak(), check, apply](ConflictChoice choice, bool for_all) mutable {
      auto me = self.lock();
      if (!me) return;
      const std::string name = check->names[check->conflicts[check->next].index];
      ZUL_LOG_INFO(kStorageLogTarget, "Upload conflict answered: {} for '{}'{}", conflict_choice_text(choice), name,
                   for_all ? " (and the others)" : "");
      if (choice == ConflictChoice::Cancel) {
        // Skipping to the end leaves the loop at once, and start_checked_upload() then does the
        // clean-up for the Cancel.
        check->next = check->conflicts.size();
        check->for_all = ConflictChoice::Cancel;
      } else {
        apply(choice);
        // The answer itself is kept, not what apply() made of it. After Replace for all on a
        // folder, that folder is kept under a new name while the files that follow are still
        // replaced.
        if (for_all) check->for_all = choice;
      }
      me->ask_next_conflict(check);
    });
    return;
  }
  start_checked_upload(check);
}

// Last step before anything is sent: checks again that the upload still counts, since a question
// may have been open for long, then stages the renamed entries and hands the paths to the storage.
void StorageCoordinator::start_checked_upload(std::shared_ptr<UploadCheck> check) {
  const std::int64_t id = check->id;
  checking_.erase(id);
  if (fs_ != check->fs || !transfers_.items().count(id)) {
    running_.erase(id);
    return;
  }
  const auto names = running_.count(id) ? running_[id].names : std::string();
  if (check->for_all == ConflictChoice::Cancel) {
    ZUL_LOG_INFO(kStorageLogTarget, "Upload cancelled before it started: {}", names);
    transfers_.remove(id);
    running_.erase(id);
    return;
  }
  // A copy, in which only the renamed entries are exchanged for their staged paths; the others are
  // sent from where they are.
  std::vector<std::string> paths = check->paths;
  auto staging = std::make_shared<UploadStaging>();
  if (!check->renamed.empty()) {
    std::string base = hooks_.staging_folder;
    if (base.empty()) base = (std::filesystem::path(g_get_user_cache_dir()) / app_name() / "uploads").string();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    // Every preparing step reports into the same ec, and each later one is skipped once it is set,
    // so one exit below handles them all.
    if (!ec) {
      remove_staging_leftovers(base);
      staging->make(base, ec);
    }
    for (const auto &[index, name] : check->renamed) {
      if (ec) break;
      // The staged entry carries the new name because the upload names a file by its last path
      // component.
      const auto copy = std::filesystem::path(staging->folder) / name;
      if (!stage_tree(check->paths[index], copy, ec)) break;
      ZUL_LOG_INFO(kStorageLogTarget, "Uploading '{}' as '{}' (Keep Both)", check->names[index], name);
      paths[index] = copy.string();
    }
    if (ec) {
      transfers_.remove(id);
      // The record in running_ still has the original paths, so a retry begins again with the
      // listing and the questions. Returning releases the staging folder with whatever was copied
      // so far.
      fail(id,
           StorageError{"", 0,
                        std::string(tr("Could not prepare the upload under a new name: ")) + ec.message()},
           "Upload Failed", names);
      return;
    }
  }
  fs_->upload_files(
      paths, check->folder,
      [self = weak(), id, names, staging](std::optional<StorageError> error) mutable {
        // The callback's hold on the staging folder keeps the copies in place while they are sent.
        // It is released first, so that they also go when the upload was stopped or the
        // coordinator no longer exists.
        staging.reset();
        auto me = self.lock();
        if (!me) return;
        // No longer in the queue means stopped or detached: no error is shown and the folder is
        // not listed again.
        if (!me->transfers_.remove(id)) return void(me->running_.erase(id));
        if (error) return me->fail(id, *error, "Upload Failed", names);
        me->running_.erase(id);
        ZUL_LOG_INFO(kStorageLogTarget, "Upload complete");
        me->list_folder(me->browser_.current_path());
      },
      [self = weak(), id](std::uint64_t done, std::uint64_t total) {
        if (auto me = self.lock()) me->transfers_.update_progress(id, done, total);
      },
      [self = weak(), id](std::uint32_t upload_id) {
        if (auto me = self.lock()) me->transfers_.set_upload_id(id, upload_id);
      });
}

void StorageCoordinator::stop_download(const StorageTransfer &transfer) {
  if (!fs_ || !transfer.remote_path) return;
  ZUL_LOG_INFO(kStorageLogTarget, "Download cancelled: {}", transfer.name);
  std::string remote = *transfer.remote_path;
  // Removed before the storage is told, so that the reply to the stop finds no entry and is not
  // reported as a failed download.
  transfers_.remove(transfer.id);
  running_.erase(transfer.id);
  fs_->stop_download_file(remote);
}

void StorageCoordinator::stop_upload(const StorageTransfer &transfer) {
  if (!fs_) return;
  // Still before the framework has it (its folder looked into, or its
  // question open): it goes from the list, and nothing of it is sent.
  if (!transfer.upload_id && checking_.erase(transfer.id)) {
    ZUL_LOG_INFO(kStorageLogTarget, "Upload cancelled before it started: {}", transfer.name);
    transfers_.remove(transfer.id);
    running_.erase(transfer.id);
    return;
  }
  if (!transfer.upload_id) return;
  ZUL_LOG_INFO(kStorageLogTarget, "Upload cancelled: {}", transfer.name);
  std::uint32_t upload_id = *transfer.upload_id;
  transfers_.remove(transfer.id);
  running_.erase(transfer.id);
  fs_->stop_upload_files(upload_id);
}

void StorageCoordinator::create_folder(const std::string &name) {
  if (!fs_) return;
  fs_->create_folder(name, [self = weak(), name](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Create Folder Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::rename(const StorageItem &item, const std::string &new_name) {
  // An empty or unchanged name sends nothing and reports nothing.
  if (!fs_ || new_name.empty() || new_name == item.name()) return;
  fs_->move_file(*item.raw_item(), new_name, [self = weak(), name = item.name()](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Rename Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::handle_file_downloaded(const std::string &name) {
  std::string folder = download_folder_.value_or(user_downloads_folder());
  // The framework reports what it wrote; only a single name inside the
  // download folder is offered to the user.
  auto target = download_target(folder, name);
  // A refused name is shown as a failed download with the reason from download_target(), and no
  // completion notice is sent.
  if (!target) {
    handle_error(StorageError{"", 1, target.error()}, "Download Failed", name);
    return;
  }
  complete_download(target.value());
}

// Marks the file with the host it came from and then announces it. If the mark cannot be set, the
// type is not looked at and the notice goes out with the flag still false.
void StorageCoordinator::complete_download(const std::string &path) {
  bool trusted = false;
  if (auto marked = quarantine_download(path, host_, app_name()); !marked) {
    ZUL_LOG_ERROR(kStorageLogTarget, "Failed to set quarantine attribute on {}: {} ({})", path, marked.error(),
                  g_strerror(marked.error()));
  } else {
    trusted = is_trusted_type(path);
  }
  if (hooks_.downloaded) hooks_.downloaded(DownloadNotice{path, storage_last_component(path), trusted});
}

// The title is the untranslated text: the log gets it as it is, the window gets its translation,
// so callers must pass a string that tr() can look up.
void StorageCoordinator::handle_error(const StorageError &error, const std::string &title, const std::string &detail) {
  ZUL_LOG_ERROR(kStorageLogTarget, "{}: {}", title, error.message);
  StorageFailure failure{tr(title.c_str()), storage_error_label(error.code, error.domain == kStorageErrorDomain, error.message),
                         detail, error.message};
  if (hooks_.failure) hooks_.failure(failure);
}

}  // namespace zul::viewer::storage
