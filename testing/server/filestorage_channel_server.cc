// The server's half of the file-storage channel over a local folder.
#include <zul/testing/filestorage_channel_server.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>

#include <wuk/capi/bridge.hpp>
#include <wuk/capi/stream.hpp>
#include <wuk/runtime/main_context.h>
#include <wuk/wuk-errors.h>
#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/filestorage_protocol.h"

namespace zul::testing {

namespace {

struct FsServerUpload {
  int fd = -1;
  // The part file's name; empty while the bytes go to a file without a
  // name (O_TMPFILE), which nothing leaves behind, not even a kill.
  std::string part;
  std::string target;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  std::size_t chunks = 0;
  // Chunks taken but not yet written, in order (see fs_server_flush).
  std::vector<GBytes *> unwritten;
  std::uint64_t unwritten_bytes = 0;
  void drop_unwritten() {
    for (GBytes *b : unwritten) g_bytes_unref(b);
    unwritten.clear();
    unwritten_bytes = 0;
  }
};

}  // namespace

struct FilestorageChannelServer::State {
  WukStream *stream = nullptr;
  GCancellable *cancellable = g_cancellable_new();
  Options options;
  std::vector<FilestorageClientRecord> messages;
  std::map<std::uint32_t, FsServerUpload> uploads;
  bool ended = false;
  // Reads outstanding on the stream, oldest first, each with its outcome
  // once it has one; the reading task's waker; whether the half has gone.
  struct Read {
    wuk::capi::PendingOperationPtr op;
    std::optional<wuk::capi::TaskOutcome> outcome;
  };
  std::deque<Read> reads;
  wuk::rt::Waker reader;
  bool stopped = false;
  // Answers not yet handed to the stream, oldest first; whether one waits
  // in a write task; whether such a task has ended.
  std::deque<WukMessage *> backlog;
  bool writing = false;
  bool wrote = false;
  // The upload pace: bytes taken since the pace began; the timer that
  // wakes the reader when they are due.
  GMainContext *context = g_main_context_ref_thread_default();
  std::uint64_t paced_bytes = 0;
  std::chrono::steady_clock::time_point paced_since{};
  GSource *pace_timer = nullptr;

  void drop_backlog() {
    for (WukMessage *m : backlog) g_object_unref(m);
    backlog.clear();
  }

  ~State() {
    drop_backlog();
    for (auto &[id, u] : uploads) {
      u.drop_unwritten();
      if (u.fd >= 0) ::close(u.fd);
      if (!u.part.empty()) ::unlink(u.part.c_str());
    }
    if (pace_timer != nullptr) {
      g_source_destroy(pace_timer);
      g_source_unref(pace_timer);
    }
    g_main_context_unref(context);
    g_object_unref(cancellable);
    g_object_unref(stream);
  }
};

std::string pack_filestorage_server_message(const Zul__Filestorage__ServerMessage &message) {
  return pack_channel_message(message.base);
}

namespace {

using FsStatePtr = std::shared_ptr<FilestorageChannelServer::State>;

char *fs_server_c(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Answers leave in the order they were made. They are queued on the stream
// without a task each while its writer has room; when it has none, one
// answer waits in a write task and the later ones wait here behind it (two
// waiting write tasks may get room in either order). The first answer goes
// with a task too: what was written before this half took the stream (the
// channel's setup answer) may still wait in such a task, and must not be
// overtaken.
void fs_server_write_waiting(const FsStatePtr &state);

// Queues waiting answers without a task until the writer is full: false
// when one is left waiting.
bool fs_server_try_queue(const FsStatePtr &state) {
  while (!state->backlog.empty()) {
    WukMessage *out = state->backlog.front();
    GError *error = nullptr;
    if (!wuk_stream_try_write(state->stream, WUK_MESSAGE(g_object_ref(out)), &error)) {
      const bool full = g_error_matches(error, WUK_TRY_WRITE_STREAM_ERROR, 0);
      g_error_free(error);
      if (full) return false;
      state->drop_backlog();  // the stream ended
      return true;
    }
    state->backlog.pop_front();
    g_object_unref(out);
  }
  return true;
}

void fs_server_write_waiting(const FsStatePtr &state) {
  if (state->writing || state->backlog.empty()) return;
  if (state->wrote && fs_server_try_queue(state)) return;
  WukMessage *out = state->backlog.front();
  state->backlog.pop_front();
  state->writing = true;
  wuk_stream_write_async(state->stream, out, state->cancellable,
                         +[](GObject *s, GAsyncResult *r, gpointer data) {
                           std::unique_ptr<FsStatePtr> holder(static_cast<FsStatePtr *>(data));
                           const FsStatePtr &st = *holder;
                           const bool written = wuk_stream_write_finish(WUK_STREAM(s), r, nullptr);
                           st->writing = false;
                           st->wrote = true;
                           if (!written) st->drop_backlog();
                           fs_server_write_waiting(st);
                         },
                         new FsStatePtr(state));
}

void fs_server_write(const FsStatePtr &state, const std::string &body) {
  if (state->ended) return;
  state->backlog.push_back(
      wuk_message_new(g_bytes_new(body.data(), body.size()), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE));
  fs_server_write_waiting(state);
}

void fs_server_result(const FsStatePtr &state, std::uint32_t id, std::int32_t code, const std::string &message) {
  Zul__Filestorage__CommandResult r = ZUL__FILESTORAGE__COMMAND_RESULT__INIT;
  r.request_id = id;
  r.completion_code = static_cast<Zul__Filestorage__CommandResult__CompletionCode>(code);
  r.message = fs_server_c(message);
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_COMMAND_RESULT;
  m.commandresult = &r;
  fs_server_write(state, pack_filestorage_server_message(m));
}

void fs_server_ack(const FsStatePtr &state, std::uint32_t id, std::uint64_t bytes) {
  Zul__Filestorage__TransferChunkAck a = ZUL__FILESTORAGE__TRANSFER_CHUNK_ACK__INIT;
  a.request_id = id;
  a.bytes_transfered = bytes;
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_TRANSFER_CHUNK_ACK;
  m.transferchunkack = &a;
  fs_server_write(state, pack_filestorage_server_message(m));
}

struct FsServerEntry {
  std::int32_t type = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string modified;
};

void fs_server_list_batch(const FsStatePtr &state, std::uint32_t id, const std::vector<FsServerEntry> &entries) {
  std::vector<Zul__Filestorage__FileInfo> infos(entries.size());
  std::vector<Zul__Filestorage__FileInfo *> pointers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Zul__Filestorage__FileInfo init = ZUL__FILESTORAGE__FILE_INFO__INIT;
    infos[i] = init;
    infos[i].type = static_cast<Zul__Filestorage__FileInfo__FileInfoType>(entries[i].type);
    infos[i].name = fs_server_c(entries[i].name);
    infos[i].display_name = fs_server_c(entries[i].name);
    infos[i].last_modified = fs_server_c(entries[i].modified);
    infos[i].size = entries[i].size;
    infos[i].mime_type = const_cast<char *>(entries[i].type == 1 ? "inode/directory" : "application/octet-stream");
    pointers.push_back(&infos[i]);
  }
  Zul__Filestorage__List list = ZUL__FILESTORAGE__LIST__INIT;
  list.request_id = id;
  list.n_item = pointers.size();
  list.item = pointers.data();
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE;
  m.listmessage = &list;
  fs_server_write(state, pack_filestorage_server_message(m));
}

std::optional<std::string> fs_server_local(const FilestorageChannelServer::Options &o, const std::string &remote) {
  std::string out = o.root;
  std::size_t i = 0;
  while (i <= remote.size()) {
    std::size_t j = remote.find('/', i);
    if (j == std::string::npos) j = remote.size();
    const std::string part = remote.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  return out;
}

std::int32_t fs_server_code_of(int err) {
  switch (err) {
    case EEXIST:
    case ENOTEMPTY: return 51;
    case ENOENT: return 52;
    case EINVAL:
    case ENOTDIR:
    case EISDIR: return 30;
    default: return 50;
  }
}

void fs_server_list(const FsStatePtr &state, std::uint32_t id, const std::string &local) {
  DIR *dir = ::opendir(local.c_str());
  if (dir == nullptr) {
    fs_server_result(state, id, fs_server_code_of(errno), "Cannot list the folder");
    return;
  }
  std::vector<FsServerEntry> entries;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((local + "/" + name).c_str(), &st) != 0) continue;
    FsServerEntry entry;
    entry.type = S_ISDIR(st.st_mode) ? 1 : 0;
    entry.name = name;
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    GDateTime *t = g_date_time_new_from_unix_utc(st.st_mtime);
    char *iso = g_date_time_format_iso8601(t);
    entry.modified = iso;
    g_free(iso);
    g_date_time_unref(t);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
  const std::size_t batch = std::max<std::size_t>(1, state->options.batch_size);
  for (std::size_t i = 0; i < entries.size(); i += batch) {
    std::vector<FsServerEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                    entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + batch)));
    fs_server_list_batch(state, id, part);
  }
  fs_server_result(state, id, state->options.list_end.code, state->options.list_end.message);
}

void fs_server_drop_upload(const FsStatePtr &state, std::uint32_t id) {
  auto it = state->uploads.find(id);
  if (it == state->uploads.end()) return;
  it->second.drop_unwritten();
  if (it->second.fd >= 0) ::close(it->second.fd);
  if (!it->second.part.empty()) ::unlink(it->second.part.c_str());
  state->uploads.erase(it);
}

// The received bytes go to a file without a name in the target's folder,
// given the target's name once complete: an upload cut off, even by a kill
// of this process, leaves nothing in the share. A file system without
// such files gets a named part file (removed when the upload fails).
int fs_server_open_part(FsServerUpload &u, std::uint32_t id) {
  const auto slash = u.target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : u.target.substr(0, slash);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  u.part = u.target + ".upload-" + std::to_string(id) + ".part";
  return ::open(u.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// The complete file under the target's name (replacing a file there).
bool fs_server_name_part(FsServerUpload &u, std::uint32_t id) {
  if (!u.part.empty()) return ::rename(u.part.c_str(), u.target.c_str()) == 0;
  const std::string self = "/proc/self/fd/" + std::to_string(u.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, u.target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) return false;
  u.part = u.target + ".upload-" + std::to_string(id) + ".part";
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, u.part.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    u.part.clear();
    return false;
  }
  return ::rename(u.part.c_str(), u.target.c_str()) == 0;
}

void fs_server_command(const FsStatePtr &state, const Zul__Filestorage__CommandRequest &c,
                       FilestorageClientRecord &record) {
  const std::uint32_t id = c.request_id;
  record.command = static_cast<std::uint32_t>(c.command_case);
  const FilestorageChannelServer::Options &o = state->options;
  auto path_of = [](const char *p) { return std::string(p != nullptr ? p : ""); };
  std::string first, second;
  switch (c.command_case) {
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_CREATE_DIRECTORY: first = path_of(c.createdirectory->pathname); break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_FILE: first = path_of(c.deletefile->pathname); break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_DIRECTORY: first = path_of(c.deletedirectory->pathname); break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_FILE:
      first = path_of(c.movefile->old_pathname);
      second = path_of(c.movefile->new_pathname);
      break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_DIRECTORY:
      first = path_of(c.movedirectory->old_pathname);
      second = path_of(c.movedirectory->new_pathname);
      break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_RETRIEVE_FILE: first = path_of(c.retrievefile->pathname); break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_STORE_FILE:
      first = path_of(c.storefile->pathname);
      record.file_size = c.storefile->file_size;
      break;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_LIST: first = path_of(c.list->pathname); break;
    default: fs_server_result(state, id, 40, "Unknown command"); return;
  }
  record.pathname = first;
  if (std::find(o.unanswered.begin(), o.unanswered.end(), record.command) != o.unanswered.end()) return;
  if (auto it = o.refuse.find(record.command); it != o.refuse.end()) {
    fs_server_result(state, id, it->second.code, it->second.message);
    return;
  }
  const auto local = fs_server_local(o, first);
  const auto local2 = second.empty() ? std::optional<std::string>(std::string()) : fs_server_local(o, second);
  if (!local || !local2) {
    fs_server_result(state, id, 30, "Path leaves the storage");
    return;
  }
  auto done = [&](int rc) {
    if (rc == 0)
      fs_server_result(state, id, 10, "");
    else
      fs_server_result(state, id, fs_server_code_of(errno), g_strerror(errno));
  };
  switch (c.command_case) {
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_CREATE_DIRECTORY: done(::mkdir(local->c_str(), 0755)); return;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_FILE: done(::unlink(local->c_str())); return;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_DIRECTORY: done(::rmdir(local->c_str())); return;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_FILE:
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_DIRECTORY: done(::rename(local->c_str(), local2->c_str())); return;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_LIST: fs_server_list(state, id, *local); return;
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_RETRIEVE_FILE: {
      struct stat st {};
      if (::stat(local->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fs_server_result(state, id, 52, "No such file");
        return;
      }
      if (o.on_retrieve) {
        if (auto answer = o.on_retrieve(id, first, *local)) fs_server_result(state, id, answer->code, answer->message);
      } else {
        fs_server_result(state, id, 10, "");
      }
      return;
    }
    case ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_STORE_FILE: {
      FsServerUpload u;
      u.target = *local;
      u.announced = c.storefile->file_size;
      u.fd = fs_server_open_part(u, id);
      if (u.fd < 0) {
        const int err = errno;
        fs_server_result(state, id, fs_server_code_of(err), std::string("Cannot store the file: ") + g_strerror(err));
        return;
      }
      fs_server_drop_upload(state, id);
      state->uploads.emplace(id, std::move(u));
      fs_server_result(state, id, 15, "");
      if (o.ready_twice) fs_server_result(state, id, 15, "");
      return;
    }
    default: return;
  }
}

void fs_server_close(const FsStatePtr &state) {
  if (state->ended) return;
  state->ended = true;
  g_cancellable_cancel(state->cancellable);
  wuk::rt::Waker reader = state->reader;
  reader.wake();
  wuk_stream_close_async(state->stream, G_PRIORITY_DEFAULT, nullptr,
                         +[](GObject *s, GAsyncResult *r, gpointer) {
                           if (GError *e = wuk_stream_close_finish(WUK_STREAM(s), r)) g_error_free(e);
                         },
                         nullptr);
}

// Writes the upload's chunks taken so far in one writev, then acknowledges
// each in order (an acknowledgement says the chunk is in the part file) and
// applies the knobs that end an upload after a number of chunks. False when
// the upload or the stream ended.
bool fs_server_flush(const FsStatePtr &state, std::uint32_t id) {
  auto it = state->uploads.find(id);
  if (it == state->uploads.end()) return false;
  FsServerUpload &u = it->second;
  if (u.unwritten.empty()) return true;
  std::vector<GBytes *> chunks = std::exchange(u.unwritten, {});
  u.unwritten_bytes = 0;
  struct Release {
    std::vector<GBytes *> &chunks;
    ~Release() {
      for (GBytes *b : chunks) g_bytes_unref(b);
    }
  } release{chunks};
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (GBytes *b : chunks) {
    gsize n = 0;
    const void *data = g_bytes_get_data(b, &n);
    if (n > 0) iov.push_back(iovec{const_cast<void *>(data), n});
  }
  // A short write leaves the rest of the vector for the next call.
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t w = ::writev(u.fd, iov.data() + first, count);
    if (w <= 0) {
      const int err = w < 0 ? errno : ENOSPC;
      fs_server_drop_upload(state, id);
      fs_server_result(state, id, 50, std::string("Cannot write the file: ") + g_strerror(err));
      return false;
    }
    while (first < iov.size() && static_cast<std::size_t>(w) >= iov[first].iov_len) {
      w -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + w;
      iov[first].iov_len -= static_cast<std::size_t>(w);
    }
  }
  const FilestorageChannelServer::Options &o = state->options;
  for (GBytes *b : chunks) {
    u.received += g_bytes_get_size(b);
    ++u.chunks;
    if (o.ack_chunks) fs_server_ack(state, id, u.received);
    if (o.close_after_chunks && u.chunks >= *o.close_after_chunks) {
      fs_server_close(state);
      return false;
    }
    if (o.end_after_chunks && u.chunks >= *o.end_after_chunks) {
      fs_server_drop_upload(state, id);
      fs_server_result(state, id, o.end_mid_transfer.code, o.end_mid_transfer.message);
      return false;
    }
  }
  return true;
}

void fs_server_flush_all(const FsStatePtr &state) {
  std::vector<std::uint32_t> ids;
  for (const auto &[id, u] : state->uploads)
    if (!u.unwritten.empty()) ids.push_back(id);
  for (std::uint32_t id : ids) {
    if (state->ended) return;
    fs_server_flush(state, id);
  }
}

// A chunk is taken (its payload kept) and written with the others that came
// in the same wake-up of this context: one system call for a burst instead
// of one per chunk. Anything else the client sends is handled only after
// the chunks before it are written and acknowledged.
void fs_server_chunk(const FsStatePtr &state, std::uint32_t id, GBytes *payload) {
  auto it = state->uploads.find(id);
  if (it == state->uploads.end()) return;
  const gsize n = payload != nullptr ? g_bytes_get_size(payload) : 0;
  if (it->second.received + it->second.unwritten_bytes + n > it->second.announced) {
    // More than announced: refused, nothing is kept.
    if (!fs_server_flush(state, id)) return;
    fs_server_drop_upload(state, id);
    fs_server_result(state, id, 30, "More bytes than announced");
    return;
  }
  it->second.unwritten.push_back(payload != nullptr ? g_bytes_ref(payload) : g_bytes_new(nullptr, 0));
  it->second.unwritten_bytes += n;
}

void fs_server_transfer_end(const FsStatePtr &state, std::uint32_t id, std::int32_t reason) {
  auto it = state->uploads.find(id);
  if (it == state->uploads.end()) return;
  FsServerUpload &u = it->second;
  if (reason != 0) {
    fs_server_drop_upload(state, id);
    fs_server_result(state, id, 20, "Transfer ended by the client");
    return;
  }
  if (u.received != u.announced) {
    fs_server_drop_upload(state, id);
    fs_server_result(state, id, 50, "Size mismatch");
    return;
  }
  const bool stored = ::fsync(u.fd) == 0 && fs_server_name_part(u, id);
  const int err = errno;
  ::close(u.fd);
  u.fd = -1;
  if (!stored) {
    fs_server_drop_upload(state, id);
    fs_server_result(state, id, 50, std::string("Cannot store the file: ") + g_strerror(err));
    return;
  }
  state->uploads.erase(it);
  fs_server_result(state, id, state->options.stored.code, state->options.stored.message);
}

// Reads kept outstanding on the stream: the stream's reader answers them in
// the order they were made, several per wake-up of this context, where one
// read at a time costs a round trip to the reader for every message. They
// are polled by one task, so a burst of answers wakes it once.
constexpr std::size_t kFsServerReadsAhead = 64;

// Whether the upload pace holds the reader back: the bytes taken so far
// are not yet due. Arms the timer that wakes the reader when they are. A
// pace that fell behind by over a second (no upload for a while) starts
// again, so an idle spell does not buy a burst.
bool fs_server_pace_holds(const FsStatePtr &state) {
  FilestorageChannelServer::State &st = *state;
  const std::uint64_t rate = st.options.upload_bytes_per_second;
  if (rate == 0 || st.paced_bytes == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto due = st.paced_since + std::chrono::microseconds(st.paced_bytes * 1'000'000 / rate);
  if (now >= due) {
    if (now - due > std::chrono::seconds(1)) st.paced_bytes = 0;
    return false;
  }
  if (st.pace_timer == nullptr) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    st.pace_timer = g_timeout_source_new(static_cast<guint>(wait));
    g_source_set_callback(
        st.pace_timer,
        [](gpointer data) -> gboolean {
          if (FsStatePtr s = static_cast<std::weak_ptr<FilestorageChannelServer::State> *>(data)->lock()) {
            g_source_unref(std::exchange(s->pace_timer, nullptr));
            wuk::rt::Waker reader = s->reader;
            reader.wake();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<FilestorageChannelServer::State>(state),
        [](gpointer data) { delete static_cast<std::weak_ptr<FilestorageChannelServer::State> *>(data); });
    g_source_attach(st.pace_timer, st.context);
  }
  return true;
}

void fs_server_pace(FilestorageChannelServer::State &st, std::size_t bytes) {
  if (st.options.upload_bytes_per_second == 0 || bytes == 0) return;
  if (st.paced_bytes == 0) st.paced_since = std::chrono::steady_clock::now();
  st.paced_bytes += bytes;
}

// One message, in the order the client sent it.
void fs_server_handle(const FsStatePtr &state, WukMessage *message) {
  GBytes *body = wuk_message_body(message);
  GBytes *payload = wuk_message_payload(message);
  gsize size = 0;
  const auto *bytes = static_cast<const std::uint8_t *>(g_bytes_get_data(body, &size));
  FilestorageClientRecord record;
  auto decoded = zul::features::filestorage::protocol::kSchema.decode_client(std::span(bytes, size));
  if (decoded.is_ok()) {
    const auto *m = reinterpret_cast<const Zul__Filestorage__ClientMessage *>(decoded.value().get());
    record.field = static_cast<std::uint32_t>(m->msg_case);
    // The chunks before this message are written and acknowledged first; a
    // knob that closes the stream there leaves it unhandled, as it would
    // have been had the chunks been written one by one.
    if (m->msg_case != ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_TRANSFER_CHUNK) fs_server_flush_all(state);
    switch (state->ended ? ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG__NOT_SET : m->msg_case) {
      case ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_COMMAND_REQUEST:
        record.request_id = m->commandrequest->request_id;
        fs_server_command(state, *m->commandrequest, record);
        break;
      case ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_COMMAND_CANCEL:
        record.request_id = m->commandcancel->request_id;
        fs_server_drop_upload(state, record.request_id);
        fs_server_result(state, record.request_id, 20, "Cancelled by the client");
        break;
      case ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_TRANSFER_CHUNK:
        record.request_id = m->transferchunk->request_id;
        record.payload_size = payload != nullptr ? g_bytes_get_size(payload) : 0;
        fs_server_pace(*state, record.payload_size);
        fs_server_chunk(state, record.request_id, payload);
        break;
      case ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_TRANSFER_END:
        record.request_id = m->transferend->request_id;
        record.reason = static_cast<std::int32_t>(m->transferend->reason);
        fs_server_transfer_end(state, record.request_id, record.reason);
        break;
      default: break;
    }
  } else {
    record.error = decoded.error();
  }
  g_bytes_unref(body);
  if (payload != nullptr) g_bytes_unref(payload);
  g_object_unref(message);
  state->messages.push_back(record);
  if (state->options.on_message) state->options.on_message(state->messages.back());
}

// Handles the messages read so far in the order they were asked for; a
// failed read ends the stream once the messages before it are handled.
struct FsServerReader {
  FsStatePtr state;
  wuk::rt::Poll<void> poll(wuk::rt::Context &cx) {
    FilestorageChannelServer::State &st = *state;
    wuk::rt::update_waker(st.reader, cx.waker());
    for (;;) {
      if (st.stopped || st.ended) {
        st.reads.clear();
        return wuk::rt::ready();
      }
      while (st.reads.size() < kFsServerReadsAhead)
        st.reads.push_back({wuk::capi::WukStreamExt(st.stream).read_message(), std::nullopt});
      for (auto &r : st.reads) {
        if (r.outcome) continue;
        auto polled = r.op->poll(cx);
        if (polled.is_pending()) continue;
        r.outcome.emplace(polled.take());
        r.op.reset();
      }
      if (!st.reads.front().outcome) return wuk::rt::pending;
      bool paced = false;
      while (!st.reads.empty() && st.reads.front().outcome && !st.ended && !st.stopped) {
        if (fs_server_pace_holds(state)) {
          paced = true;
          break;
        }
        wuk::capi::TaskOutcome outcome = std::move(*st.reads.front().outcome);
        st.reads.pop_front();
        if (outcome.kind() != wuk::capi::TaskOutcome::Kind::Object) {
          if (GError *e = outcome.take_error()) g_error_free(e);
          st.ended = true;
          break;
        }
        fs_server_handle(state, static_cast<WukMessage *>(outcome.take_object()));
      }
      if (!st.ended && !st.stopped) fs_server_flush_all(state);
      if (paced) return wuk::rt::pending;
    }
  }
};

}  // namespace

FilestorageChannelServer::FilestorageChannelServer(WukStream *stream, Options options)
    : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  // Uploads arrive in chunks of 16 KiB and more, which a stream reads only
  // from a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  state_->options = std::move(options);
  for (const auto &[service, status] : state_->options.statuses) send_status(service, status);
  GMainContext *context = g_main_context_ref_thread_default();
  wuk::rt::spawn_local(context, FsServerReader{state_});
  g_main_context_unref(context);
}

FilestorageChannelServer::~FilestorageChannelServer() {
  g_cancellable_cancel(state_->cancellable);
  state_->stopped = true;
  wuk::rt::Waker reader = state_->reader;
  reader.wake();
}

const std::vector<FilestorageClientRecord> &FilestorageChannelServer::messages() const { return state_->messages; }
std::vector<FilestorageClientRecord> FilestorageChannelServer::messages_of(std::uint32_t field) const {
  std::vector<FilestorageClientRecord> out;
  for (const auto &m : state_->messages)
    if (m.field == field) out.push_back(m);
  return out;
}
void FilestorageChannelServer::clear_messages() { state_->messages.clear(); }
bool FilestorageChannelServer::ended() const { return state_->ended; }
FilestorageChannelServer::Options &FilestorageChannelServer::options() { return state_->options; }

void FilestorageChannelServer::send(const std::string &body) { fs_server_write(state_, body); }

void FilestorageChannelServer::send_status(std::int32_t service, std::int32_t status) {
  Zul__Filestorage__StatusUpdate u = ZUL__FILESTORAGE__STATUS_UPDATE__INIT;
  u.service = static_cast<Zul__Filestorage__StatusUpdate__StorageService>(service);
  u.status = static_cast<Zul__Filestorage__StatusUpdate__StorageServiceStatus>(status);
  Zul__Filestorage__ServerMessage m = ZUL__FILESTORAGE__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_STATUS_UPDATE;
  m.statusupdate = &u;
  fs_server_write(state_, pack_filestorage_server_message(m));
}

void FilestorageChannelServer::send_result(std::uint32_t request_id, std::int32_t code, const std::string &message) {
  fs_server_result(state_, request_id, code, message);
}

void FilestorageChannelServer::send_list(std::uint32_t request_id,
                                         const std::vector<std::pair<std::int32_t, std::string>> &entries) {
  std::vector<FsServerEntry> out;
  for (const auto &[type, name] : entries) out.push_back(FsServerEntry{type, name, 0, "2026-01-02T03:04:05Z"});
  fs_server_list_batch(state_, request_id, out);
}

void FilestorageChannelServer::send_ack(std::uint32_t request_id, std::uint64_t bytes) {
  fs_server_ack(state_, request_id, bytes);
}

void FilestorageChannelServer::close() { fs_server_close(state_); }

std::optional<std::string> FilestorageChannelServer::local_path(const std::string &remote) const {
  return fs_server_local(state_->options, remote);
}

}  // namespace zul::testing
