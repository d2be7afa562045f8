// The file steps of a download: the part file written from the response
// body, its move to a free name, its removal and the free-space check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include <wuk/runtime/quote.h>
#include <zul/log.hpp>

#include "zul/session/resource.hpp"
#include "zul/session/resource_download.hpp"

namespace zul::session {

namespace {

// Runs `work` on a GLib worker thread, then `done` on the caller's
// thread-default main context.
struct BlockingJob {
  std::function<void()> work;
  // Starts only after work has returned, so the two can share captured state without a lock.
  std::function<void()> done;
};

void run_blocking(std::function<void()> work, std::function<void()> done) {
  auto *job = new BlockingJob{std::move(work), std::move(done)};
  GTask *task = g_task_new(
      nullptr, nullptr,
      [](GObject *, GAsyncResult *, gpointer data) {
        std::unique_ptr<BlockingJob> j(static_cast<BlockingJob *>(data));
        j->done();
      },
      job);
  // No destroy function is given because the completion callback's unique_ptr frees the job. The
  // captures of both functions are therefore released on the caller's context, not on the worker.
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask *t, gpointer, gpointer data, GCancellable *) {
    static_cast<BlockingJob *>(data)->work();
    g_task_return_boolean(t, TRUE);
  });
  // The running task holds a reference of its own until its callback has run.
  g_object_unref(task);
}

// Writes the whole buffer; 0 or the errno of the failure.
int write_all(int fd, const std::uint8_t *data, std::size_t size) {
  // A write may take only part of the buffer: if 4096 of 65536 bytes are accepted, the loop goes
  // on at offset 4096 with 61440 left. EINTR repeats the same write without moving.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

DownloadError file_error(DownloadError::Kind kind, const OsError &os) {
  DownloadError e;
  e.kind = kind;
  e.cause = os.text;
  e.io_code = os.io_code;
  return e;
}

constexpr gsize kReadSize = 64 * 1024;
// What a downloaded document may be read by: its owner alone.
constexpr mode_t kDownloadFileMode = 0600;

// The state of one running write, passed as a raw pointer from callback to callback. One step at a
// time owns it: a step either starts the next one or ends in finish, which deletes it. A worker
// job may touch it only while no main context step does.
struct WriteOp {
  BodyReader body;
  std::string path;
  // 0 stands for an unknown length, and end_of_body then skips its comparison.
  std::uint64_t expected;
  std::optional<ProgressSender> progress;
  // A reference of its own, taken in write_part_file, or null when the caller gave none.
  GCancellable *cancellable;
  StepDone done;
  int fd = -1;
  // Counts bytes already written to the file, not bytes merely read.
  std::uint64_t total = 0;

  ~WriteOp() {
    if (fd >= 0) ::close(fd);  // a failed step; the write error is what counts
    if (cancellable) g_object_unref(cancellable);
  }
};

// Ends the operation, with a null error for success. The op is gone afterwards, so callers must
// return without touching it. The callback is moved out first because it has to outlive the op.
void finish(WriteOp *op, GError *error) {
  std::unique_ptr<WriteOp> owned(op);
  StepDone done = std::move(op->done);
  // The progress reader sees the end before the result arrives.
  op->progress.reset();
  // Deleting the op here closes a descriptor that is still open, so the part file is no longer
  // held open when done moves or removes it.
  owned.reset();
  done(error);
}

// True means that finish has already run and op is deleted. The worker jobs take no cancellable,
// so this is asked after each successful open or write, before the next read starts.
bool cancelled(WriteOp *op) {
  if (op->cancellable && g_cancellable_is_cancelled(op->cancellable)) {
    finish(op, new_cancelled_error());
    return true;
  }
  return false;
}

void read_next(WriteOp *op);

void end_of_body(WriteOp *op) {
  auto result = std::make_shared<int>(0);
  const int fd = op->fd;
  // Ownership of the descriptor passes to the job. Left in op, it would be closed a second time by
  // the destructor, by when the number could belong to another file.
  op->fd = -1;
  // Closing can block, and some file systems report a delayed write failure only here, so it runs
  // on the worker and its result is checked.
  run_blocking([fd, result] { *result = ::close(fd) == 0 ? 0 : errno; },
               [op, result] {
                 // EINTR is not taken as a failure: on Linux the descriptor is released even then,
                 // and closing it again would be wrong.
                 if (*result != 0 && *result != EINTR) {
                   finish(op, file_error(DownloadError::Kind::WriteBody, OsError::from_errno(*result)).to_gerror());
                   return;
                 }
                 // Compared only after a good close, so a write failure is reported before a wrong
                 // length. With 1000 expected and 400 written the result is incomplete(400, 1000);
                 // too many bytes fail as well.
                 if (op->expected != 0 && op->expected != op->total) {
                   finish(op, DownloadError::incomplete(op->total, op->expected).to_gerror());
                   return;
                 }
                 finish(op, nullptr);
               });
}

// Takes over bytes or error and frees it on every path. Null bytes must come with an error, which
// is read without a check; empty bytes mean the end of the body.
void on_read(WriteOp *op, GBytes *bytes, GError *error) {
  if (!bytes) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      finish(op, new_cancelled_error());
      return;
    }
    DownloadError e;
    e.kind = DownloadError::Kind::ReadBody;
    // The text is copied before the error that owns it is freed.
    e.cause = error->message;
    g_error_free(error);
    finish(op, e.to_gerror());
    return;
  }
  if (g_bytes_get_size(bytes) == 0) {
    g_bytes_unref(bytes);
    end_of_body(op);
    return;
  }
  auto result = std::make_shared<int>(0);
  const int fd = op->fd;
  // The job only borrows the data of bytes. The reference is dropped in the completion callback,
  // after the write has ended.
  run_blocking(
      [fd, bytes, result] {
        gsize n = 0;
        auto *p = static_cast<const std::uint8_t *>(g_bytes_get_data(bytes, &n));
        *result = write_all(fd, p, n);
      },
      [op, bytes, result] {
        const gsize n = g_bytes_get_size(bytes);
        g_bytes_unref(bytes);
        if (*result != 0) {
          finish(op, file_error(DownloadError::Kind::WriteBody, OsError::from_errno(*result)).to_gerror());
          return;
        }
        if (cancelled(op)) return;
        // Raised only after the write succeeded, so progress never runs ahead of the file. Two
        // full 64 KiB reads report 65536 and then 131072.
        op->total += n;
        if (op->progress) (void)op->progress->send(DownloadProgress{op->total, op->expected});
        // The next read waits for this write, which keeps the pieces in order and holds one piece
        // in memory at a time.
        read_next(op);
      });
}

void read_next(WriteOp *op) {
  op->body(op->cancellable, [op](GBytes *bytes, GError *error) { on_read(op, bytes, error); });
}

}  // namespace

// Shared by on_read and cancelled, so callers see the same error whether the read or a check
// between steps noticed the cancellation.
GError *new_cancelled_error() { return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Task cancelled"); }

// Only builds a path and creates nothing. Two random 32-bit numbers give 16 hex digits, as in
// "a.pdf.0000002a0000ffff.part". A name that exists all the same makes the exclusive open in
// write_part_file fail.
std::string new_part_file_path(const std::string &folder, const std::string &file_name) {
  const std::string name = fmt::format("{}.{:08x}{:08x}.part", file_name, g_random_int(), g_random_int());
  gchar *path = g_build_filename(folder.c_str(), name.c_str(), nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

void write_part_file(GInputStream *body, std::string part_path, std::uint64_t expected,
                     std::optional<ProgressSender> progress, GCancellable *cancellable, StepDone done) {
  // The caller may drop its stream once this returns. The reader is a std::function and must be
  // copyable, so its copies share one reference, released with the last of them.
  std::shared_ptr<GInputStream> stream(G_INPUT_STREAM(g_object_ref(body)), g_object_unref);
  BodyReader read = [stream](GCancellable *c, BodyRead read_done) {
    g_input_stream_read_bytes_async(
        stream.get(), kReadSize, G_PRIORITY_DEFAULT, c,
        [](GObject *source, GAsyncResult *res, gpointer data) {
          // Frees the callback allocated for this one read; each read allocates a new one.
          std::unique_ptr<BodyRead> d(static_cast<BodyRead *>(data));
          GError *error = nullptr;
          GBytes *bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &error);
          (*d)(bytes, error);
        },
        new BodyRead(std::move(read_done)));
  };
  write_part_file(std::move(read), std::move(part_path), expected, std::move(progress), cancellable, std::move(done));
}

// Opens the file on a worker, then read_next and on_read take turns until the body ends or a step
// fails. No step here deletes the part file, so after an error or a cancellation it stays on disk
// until remove_part_file is called.
void write_part_file(BodyReader body, std::string part_path, std::uint64_t expected,
                     std::optional<ProgressSender> progress, GCancellable *cancellable, StepDone done) {
  auto *op = new WriteOp{std::move(body),
                         std::move(part_path),
                         expected,
                         std::move(progress),
                         cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr,
                         std::move(done)};
  ZUL_LOG_DEBUG(kResourceLogTarget, "Creating partial file {}", wuk::debug_quoted(op->path));
  auto result = std::make_shared<int>(0);
  run_blocking(
      [path = op->path, result, op] {
        // Exclusive: never write into a file this download did not create.
        // The person's own (a print job is their document, and the folder
        // may be one others on the machine can read): 0600 whatever the
        // umask lets through.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDownloadFileMode);
        // Held locked while written: a viewer starting meanwhile takes it
        // for a killed run's leftover only when no one holds it.
        if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
        if (fd < 0)
          *result = errno;
        else
          op->fd = fd;  // read on the main context only after this job ends
      },
      [op, result] {
        // When the open failed, op->fd is still -1 and the destructor has nothing to close.
        if (*result != 0) {
          finish(op, file_error(DownloadError::Kind::CreatePartFile, OsError::from_errno(*result)).to_gerror());
          return;
        }
        if (cancelled(op)) return;
        read_next(op);
      });
}

namespace {

// Carries the outcome from the worker to the main context. Either path and final_name are set, or
// error is; reserved_not_removed only ever comes in addition to error.
struct CompleteResult {
  std::optional<std::string> path;
  std::string final_name;
  std::optional<OsError> error;
  std::optional<std::pair<std::string, OsError>> reserved_not_removed;
};

// Tries the candidates in order and takes the first free one. The final name first exists as an
// empty file, which the rename then replaces in one step with the finished download.
CompleteResult complete_blocking(const std::string &part_path, const std::string &folder,
                                 const std::string &wanted_name) {
  CompleteResult r;
  for (const std::string &candidate : candidate_names(wanted_name)) {
    gchar *built = g_build_filename(folder.c_str(), candidate.c_str(), nullptr);
    std::string target(built);
    g_free(built);
    // Reserving the name first means a rename never replaces a file that
    // was not ours.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDownloadFileMode);
    if (fd < 0) {
      // Only a taken name leads to the next candidate. Other failures, such as a missing folder or
      // no permission, would not be cured by another name and end the search.
      if (errno == EEXIST) continue;
      r.error = OsError::from_errno(errno);
      return r;
    }
    ::close(fd);
    if (::rename(part_path.c_str(), target.c_str()) != 0) {
      // Saved before the unlink, which may overwrite errno. Removing the empty reservation keeps a
      // failed move from leaving a file of 0 bytes under the final name; the part file itself
      // stays.
      r.error = OsError::from_errno(errno);
      if (::unlink(target.c_str()) != 0) r.reserved_not_removed.emplace(target, OsError::from_errno(errno));
      return r;
    }
    r.path = std::move(target);
    r.final_name = candidate;
    return r;
  }
  // Reached only when each candidate name was taken.
  r.error = OsError{"maximum retry reached", std::nullopt};
  return r;
}

}  // namespace

void complete_part_file(std::string part_path, std::string folder, std::string wanted_name,
                        std::function<void(std::optional<std::string> path, GError *error)> done) {
  auto result = std::make_shared<CompleteResult>();
  run_blocking(
      [part_path = std::move(part_path), folder = std::move(folder), wanted_name, result] {
        *result = complete_blocking(part_path, folder, wanted_name);
      },
      [result, wanted_name, done = std::move(done)] {
        // A leftover reservation is only logged. The caller still gets the rename failure that led
        // to it.
        if (result->reserved_not_removed)
          ZUL_LOG_WARN(kResourceLogTarget, "Failed to delete reserved file {}: {}", wuk::debug_quoted(result->reserved_not_removed->first),
                       result->reserved_not_removed->second.text);
        if (result->error) {
          done(std::nullopt, file_error(DownloadError::Kind::RenamePartFile, *result->error).to_gerror());
          return;
        }
        // The names differ when the wanted one was taken and a later candidate was used.
        if (result->final_name != wanted_name)
          ZUL_LOG_INFO(kResourceLogTarget, "'{}' already exists, saved download as '{}'", wanted_name, result->final_name);
        done(std::move(result->path), nullptr);
      });
}

// Removal is best effort: a failure, even for a file that is already gone, is logged and done
// still runs, without being told.
void remove_part_file(std::string part_path, std::function<void()> done) {
  auto result = std::make_shared<int>(0);
  run_blocking([part_path = std::move(part_path), result] { *result = ::unlink(part_path.c_str()) == 0 ? 0 : errno; },
               [result, done = std::move(done)] {
                 if (*result != 0)
                   ZUL_LOG_WARN(kResourceLogTarget, "Failed to delete partial file: {}", OsError::from_errno(*result).text);
                 done();
               });
}

// Calls done with null when the download may go on. A content_length of 0 passes whatever the free
// space is, because 0 is never greater than it. A failed query is handed on as an error.
void check_disk_space(std::string folder, std::uint64_t content_length, StepDone done) {
  GFile *file = g_file_new_for_path(folder.c_str());
  struct Op {
    std::uint64_t content_length;
    StepDone done;
  };
  g_file_query_filesystem_info_async(
      file, G_FILE_ATTRIBUTE_FILESYSTEM_FREE "," G_FILE_ATTRIBUTE_FILESYSTEM_SIZE, G_PRIORITY_DEFAULT, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer data) {
        std::unique_ptr<Op> op(static_cast<Op *>(data));
        GError *error = nullptr;
        GFileInfo *info = g_file_query_filesystem_info_finish(G_FILE(source), res, &error);
        if (!info) {
          // The error passes to done, which now owns it.
          op->done(error);
          return;
        }
        // Some file systems (network and FUSE ones) report no figure, or
        // report a size and free space of 0: refusing every download there
        // would make them unusable.
        const bool no_figure =
            !g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE) ||
            (g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE) == 0 &&
             g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_FILESYSTEM_SIZE) &&
             g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_FILESYSTEM_SIZE) == 0);
        if (no_figure) {
          ZUL_LOG_DEBUG(kResourceLogTarget, "No free-space figure for the download folder, skipping the space check");
          g_object_unref(info);
          op->done(nullptr);
          return;
        }
        const guint64 free_bytes = g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
        g_object_unref(info);
        ZUL_LOG_DEBUG(kResourceLogTarget, "{} bytes of free space available", free_bytes);
        // An exact fit passes: 1000 bytes are accepted with 1000 free and refused with 999.
        // Nothing is reserved, so a later write can still run out of space.
        if (op->content_length > free_bytes) {
          op->done(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NO_SPACE, "No space available"));
          return;
        }
        op->done(nullptr);
      },
      new Op{content_length, std::move(done)});
  // The pending query keeps its own reference to the file, so this one can go at once.
  g_object_unref(file);
}

}  // namespace zul::session
