// The session's file-storage operations: each calls the framework's
// file-storage object and writes the answers, progress reports and failures
// into the window's browser model and transfer queue on the main context.
// A transfer removed from the queue counts as cancelled: its late
// completion, success or failure, is silent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/model/storage_browser.hpp"
#include "storage/model/storage_items.hpp"

namespace zul::viewer::storage {

// A failure as the framework reports it.
struct StorageError {
  std::string domain;
  std::int64_t code = 0;
  std::string message;
};

// The framework's file-storage object, as the coordinator calls it. Every
// handler runs once on the main context (progress as often as reported).
class RemoteFilestorage {
 public:
  using Done = std::function<void(std::optional<StorageError>)>;
  using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
  virtual ~RemoteFilestorage() = default;
  virtual void list_folder(std::optional<std::string> path,
                           std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) = 0;
  virtual void download_file(const RemoteEntry &entry,
                             std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion,
                             Progress progress) = 0;
  virtual void delete_file(const RemoteEntry &entry, Done handler) = 0;
  virtual void move_file(const RemoteEntry &entry, const std::string &new_path, Done handler) = 0;
  virtual void create_folder(const std::string &path, Done handler) = 0;
  virtual void upload_files(const std::vector<std::string> &files, const std::string &remote_folder, Done completion,
                            Progress progress, std::function<void(std::uint32_t)> upload_id) = 0;
  virtual void stop_download_file(const std::string &remote_path) = 0;
  virtual void stop_upload_files(std::uint32_t upload_id) = 0;
};

// The error domain whose codes have labels of their own.
inline constexpr const char *kStorageErrorDomain = "com.belvar.zul.cocoa";

// What a failure shows: a banner and an error notification.
struct StorageFailure {
  std::string title;   // "Download Failed", ...
  std::string label;   // the code's label
  std::string detail;  // the resource the failure concerns
  std::string message;
};

// A finished download, for the notice board.
struct DownloadNotice {
  std::string path;
  std::string name;
  bool trusted = false;
};

// A transfer that ended in a failure: what it was, why it failed in words,
// and what a retry asks for again. Kept (and shown in the window's transfer
// list) until retried or removed, also across a lost connection.
struct FailedTransfer {
  std::int64_t id = 0;
  StorageTransfer::Kind kind = StorageTransfer::Kind::Upload;
  std::string names;   // the transfer's names, one a line
  std::string title;   // "Upload Failed", "Download Failed"
  std::string label;   // the code's label
  std::string reason;  // what went wrong, in words
  std::vector<std::string> local_paths;  // an upload's files
  std::string remote_folder;             // and where they went
  std::optional<RemoteEntry> entry;      // a download's remote file
};

// What a failure says beside its label: a lost connection in words, else
// the framework's own text.
std::string storage_failure_reason(const StorageError &error, StorageTransfer::Kind kind);

// A name of an upload that the remote folder already holds (or that an
// earlier file of the same upload takes): the upload would replace it.
struct UploadConflict {
  std::string name;           // the local file's or folder's name
  std::string remote_folder;  // where it goes ("" is the storage's root)
  bool folder = false;        // the local one or the remote one is a folder
  // Whether Replace is offered: a file over a file. A folder cannot be put
  // over anything in one step (its creation fails where the name is taken),
  // nor a file over a folder.
  bool can_replace = true;
  std::string free_name;   // what Keep Both names the upload: "name (2).ext"
  std::size_t left = 0;    // further conflicts of this upload after this one
};

enum class ConflictChoice { Replace, KeepBoth, Cancel };
// "Replace", "Keep Both", "Cancel": the log's words for a choice.
const char *conflict_choice_text(ConflictChoice choice);

// "report (2).txt" for "report.txt": the first "name (n).ext" from 2 on
// whose case-folded form `taken` does not hold; a folder, or a name without
// an extension, gets " (n)" at its end; ".tar.gz" and the like stay whole.
std::string free_upload_name(const std::string &name, bool folder, const std::vector<std::string> &taken);

struct StorageCoordinatorHooks {
  std::function<void(const StorageFailure &)> failure;
  std::function<void(const DownloadNotice &)> downloaded;
  // Shows the open panel (several files, no folders); calls back with the
  // chosen paths, or not at all when cancelled.
  std::function<void(std::function<void(std::vector<std::string>)>)> choose_files;
  // Asks the person what to do about one conflict; calls back once with
  // the choice and whether it applies to the upload's further conflicts.
  // Without it, every conflict is kept beside the remote one (Keep Both).
  std::function<void(const UploadConflict &, std::function<void(ConflictChoice, bool)>)> resolve_conflict;
  // Where the copies that Keep Both uploads under their new names are made
  // (hard links where the file system allows, else copies), one fresh
  // folder per upload, removed when the upload ends. Empty: the user's
  // cache folder.
  std::string staging_folder;
};

class StorageCoordinator : public std::enable_shared_from_this<StorageCoordinator> {
 public:
  StorageCoordinator(StorageBrowser &browser, StorageTransferQueue &transfers, StorageCoordinatorHooks hooks);

  // The live connection's file storage (none: every operation does nothing),
  // its host and its download folder (none: the user's Downloads folder).
  void attach(std::shared_ptr<RemoteFilestorage> filestorage, std::string host,
              std::optional<std::string> download_folder);
  // Disconnection: the models back to empty. Transfers still running fail
  // as cut off by the lost connection (kept with the other failures).
  void detach();

  void list_folder(std::optional<std::string> path);
  void download(const StorageItem &item);
  void download_item(const StorageItem &item,
                     std::function<void(std::string, std::int64_t, std::optional<StorageError>)> completion);
  void remove_item(const StorageItem &item);
  void upload(const std::string &remote_folder);
  // The remote folder is listed first: a name it already holds is asked
  // about (hooks' resolve_conflict) before anything is sent, and the upload
  // starts once every conflict has its answer (Cancel: nothing is sent).
  void upload_files(const std::string &remote_folder, const std::vector<std::string> &local_paths);
  void stop_download(const StorageTransfer &transfer);
  // An upload the framework has gives its id first; one it does not have
  // yet (its folder looked into, its question open) stops at once.
  void stop_upload(const StorageTransfer &transfer);
  void create_folder(const std::string &name);
  void rename(const StorageItem &item, const std::string &new_name);

  // A finished download's returned name: placed in the download folder (a
  // name that is no single component fails as "Download Failed"), marked as
  // downloaded and announced with its trust.
  void handle_file_downloaded(const std::string &name);
  void complete_download(const std::string &path);

  void handle_error(const StorageError &error, const std::string &title, const std::string &detail);

  // Whether a transfer is running (an idle warning then resets the timer).
  bool keeps_session_alive() const { return !transfers_.is_empty(); }

  // The failed transfers, oldest first; a retry asks for the same transfer
  // again (only while a file storage is attached); a removal forgets one.
  const std::vector<FailedTransfer> &failed() const { return failed_; }
  bool can_retry() const { return fs_ != nullptr; }
  void retry(std::int64_t failed_id);
  void remove_failed(std::int64_t failed_id);
  // Called after every change of the failures (and of whether a retry can
  // run), as long as the listener's owner lives.
  void watch_failed(std::weak_ptr<void> owner, std::function<void()> changed);

 private:
  std::weak_ptr<StorageCoordinator> weak() { return weak_from_this(); }
  // A running transfer's retry (by transfer id) becomes a failure.
  void fail(std::int64_t transfer_id, const StorageError &error, const std::string &title, const std::string &detail);
  void add_failed(FailedTransfer failed);
  struct UploadCheck;
  void ask_next_conflict(std::shared_ptr<UploadCheck> check);
  void start_checked_upload(std::shared_ptr<UploadCheck> check);
  void failed_changed();
  StorageBrowser &browser_;
  StorageTransferQueue &transfers_;
  StorageCoordinatorHooks hooks_;
  std::shared_ptr<RemoteFilestorage> fs_;
  std::string host_;
  std::optional<std::string> download_folder_;
  std::map<std::int64_t, FailedTransfer> running_;
  // Uploads not yet handed to the framework: their folder is being looked
  // into, or a question waits. A stop removes them without the framework.
  std::set<std::int64_t> checking_;
  std::vector<FailedTransfer> failed_;
  std::int64_t next_failed_id_ = 0;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> failed_watchers_;
};

// The user's Downloads folder.
std::string user_downloads_folder();

}  // namespace zul::viewer::storage
