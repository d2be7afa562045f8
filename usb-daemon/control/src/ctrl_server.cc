/*
 * Serves a Unix stream socket on which admitted local peers exchange length-prefixed frames with
 * one handler. The reader loop in Impl::body() accepts connections, assembles incoming frames and
 * writes output that had to wait. send() writes as much as the socket takes at once and wakes that
 * loop only when bytes are left over. tableMutex guards the connection table and each connection's
 * writeMutex its output; the code here never takes one while holding the other. A connection is
 * ended by shutting its socket down, and the descriptor closes when the last reference goes.
 */
#include "ivo/ctrl_server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/control_protocol.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/peer_auth.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/reader.hpp"
#include "ivo/socket_dir.hpp"

namespace ivo {

namespace {

// Points to the server constructed last; the destructor clears it only if it still names that
// server.
std::atomic<CtrlServer *> g_ctrl_current{nullptr};

using CtrlClock = std::chrono::steady_clock;

// Writes all of it without waiting for room; EINTR repeats, 0 bytes, a full
// socket or another error gives up.
bool ctrl_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends a refused connection so that the peer reads the refusal and then end
// of file: closing a local socket with unread input would reset the peer's
// connection instead, and its read would fail before it saw the end.
void ctrl_close_after_refusal(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[512];
  // Discards only the input that has already arrived; MSG_DONTWAIT keeps a peer that goes on
  // silently from holding up the loop.
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// One admitted connection, which owns its descriptor. Whoever holds a shared_ptr keeps the
// descriptor open, so its number cannot be reused for another peer meanwhile. Input is gathered in
// received_bytes, whose size is exactly what the current header or body needs, with received
// counting what has come.
struct CtrlClient {
  explicit CtrlClient(int fd_, uid_t uid_) : fd(fd_), uid(uid_) { received_bytes.resize(control::kHeaderLength); }
  ~CtrlClient() {
    log::message(log::kDebug, "Control connection #{} closed", fd);
    ::close(fd);
  }
  int fd;
  uid_t uid;
  // Guards the output below. Frames are queued whole and written without
  // waiting for room, so a peer that does not read delays nobody.
  std::mutex writeMutex;
  // The bytes before outSent are already written; the rest still waits.
  std::string out;
  std::size_t outSent = 0;
  // The last time the socket took output (or output began to wait).
  CtrlClock::time_point lastProgress{};
  // Shut down for holding too much or reading nothing; the reader ends it.
  bool dropped = false;
  std::size_t unsent() const { return out.size() - outSent; }
  bool expectingHeader = true;
  std::size_t received = 0;
  buffer received_bytes;
};

// The auth group's last successful resolution.
std::mutex g_ctrl_group_cache_mutex;
// Name and gid belong together and change under the mutex above, so a gid is never applied to a
// group of another name.
std::string g_ctrl_group_cache_name;
gid_t g_ctrl_group_cache_gid = platform::kNoGid;

// A set name with kNoGid means that the group could not be resolved.
struct AuthGroup {
  std::string name;
  gid_t gid = platform::kNoGid;
};

// Looks the group up anew on each call, so a changed setting counts from the next check on. If the
// lookup fails, the last gid is reused only when it was resolved for the same name; otherwise the
// gid stays kNoGid.
AuthGroup ctrl_resolve_auth_group() {
  AuthGroup g{config::getString("auth_group"), platform::kNoGid};
  if (g.name.empty()) return g;
  auto found = platform::lookupGroup(g.name);
  std::lock_guard<std::mutex> lock(g_ctrl_group_cache_mutex);
  if (found.is_ok()) {
    g.gid = found.value();
    g_ctrl_group_cache_name = g.name;
    g_ctrl_group_cache_gid = g.gid;
  } else if (g_ctrl_group_cache_name == g.name) {
    log::message(log::kWarning, "getgrnam_r({}) failed: {}; using its last resolved gid {}", g.name,
                 std::strerror(found.error()), static_cast<int>(g_ctrl_group_cache_gid));
    g.gid = g_ctrl_group_cache_gid;
  } else {
    log::message(log::kError, "getgrnam_r({}) failed: {}; the group admits nobody until it resolves", g.name,
                 std::strerror(found.error()));
  }
  return g;
}

// Gives the socket file the group: 0 or an errno.
int ctrl_set_socket_group(const std::string &path, const std::string &group) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    log::message(log::kError, "stat({}): {}", path, std::strerror(e));
    return e;
  }
  auto found = platform::lookupGroup(group);
  if (found.is_err()) {
    log::message(log::kError, "getgrnam({}): {}", group, std::strerror(found.error()));
    return found.error();
  }
  // A lookup can succeed and still find no group; passing that value to chown must be avoided.
  if (found.value() == platform::kNoGid) {
    log::message(log::kError, "Invalid group: {}", group);
    return EINVAL;
  }
  // Skips chown when the group already matches, so no right to change it is needed then. The uid
  // of -1 leaves the owner as it is.
  if (st.st_gid == found.value() || ::chown(path.c_str(), static_cast<uid_t>(-1), found.value()) == 0) return 0;
  int e = errno;
  log::message(log::kError, "Cannot set group '{}' of '{}': {}", group, path, std::strerror(e));
  return e;
}

// The socket's group and mode: no group gives 0666 (admission is the peer
// check's alone), a named group 0660 owned by it.
int ctrl_apply_group(const std::string &path, const std::string &group) {
  if (group.empty()) return ::chmod(path.c_str(), 0666) == 0 ? 0 : errno;
  if (::chmod(path.c_str(), 0660) != 0) return errno;
  return ctrl_set_socket_group(path, group);
}

}  // namespace

// State used by the reader loop, by callers of send() and by the console user watch. Watch
// handlers report through their return value: 0 keeps the current wait list, EAGAIN asks for a new
// one, and ECANCELED ends the loop.
struct CtrlServer::Impl {
  std::atomic<bool> running{false};
  FileDescriptor listener;
  // A byte here makes the body rebuild its wait list: output began to wait
  // on a connection whose socket is full.
  Pipe wake;
  std::atomic<std::int64_t> stallTimeoutMs{5000};
  // Set only while there is a socket file to remove; cleanup() relies on it being empty otherwise.
  std::string path;
  Handler handler;
  Reader reader;
  // Keyed by descriptor, which is also the connection number that the handler gets and send()
  // takes.
  std::unordered_map<int, std::shared_ptr<CtrlClient>> table;
  std::mutex tableMutex;
  ConsoleUserWatch watch;

  // Copies the references so that callers can take writeMutex or write to sockets without holding
  // tableMutex.
  std::vector<std::shared_ptr<CtrlClient>> copyClients() {
    std::lock_guard<std::mutex> lock(tableMutex);
    std::vector<std::shared_ptr<CtrlClient>> out;
    out.reserve(table.size());
    for (auto &[fd, c] : table) out.push_back(c);
    return out;
  }

  // Can be called repeatedly, since the path is cleared at the end. A file already gone is not an
  // error, and a directory that holds anything else stays.
  void cleanup() {
    if (path.empty()) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log::message(log::kError, "unlink({}): {}", path, std::strerror(errno));
    std::string dir = parentDirectory(path);
    if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      log::message(log::kError, "rmdir({}): {}", dir, std::strerror(errno));
    path.clear();
  }

  // Writes what the socket takes now: 0 when nothing is left, EAGAIN while
  // the socket is full, else the write's error. writeMutex held.
  static int flushLocked(CtrlClient &c) {
    while (c.outSent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.outSent += static_cast<std::size_t>(n);
        // Any accepted byte restarts the stall clock, so a slow peer that keeps reading is not
        // dropped.
        c.lastProgress = CtrlClock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return EAGAIN;
      // A send that takes nothing sets no errno, so it is reported as EPIPE rather than as
      // success.
      return n < 0 ? errno : EPIPE;
    }
    c.out.clear();
    c.outSent = 0;
    return 0;
  }

  // Ends a connection from the sending side: its output goes, and the
  // socket is shut down so that the reader, the only closer, sees its end.
  // writeMutex held.
  static void dropLocked(CtrlClient &c) {
    // From here on enqueue(), onWritable() and checkStalls() pass over this connection; it stays
    // in the table until onRead() meets the end of the stream.
    c.dropped = true;
    c.out.clear();
    c.outSent = 0;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Queues one frame and writes what the socket takes; true when output
  // began to wait (the body must watch the socket for room).
  bool enqueue(CtrlClient &c, std::string_view header, std::string_view body) {
    std::lock_guard<std::mutex> lock(c.writeMutex);
    if (c.dropped) return false;
    // Counts the new frame as well, so the budget is checked before anything is queued and a frame
    // is never cut in half.
    const std::size_t waiting = c.unsent() + header.size() + body.size();
    if (waiting > kOutputBudget) {
      log::message(log::kWarning,
                   "Control connection #{} dropped: {} bytes of messages would wait unread, more than the {} it may "
                   "hold",
                   c.fd, waiting, kOutputBudget);
      dropLocked(c);
      return false;
    }
    // Taken before the append, because only the frame that starts the waiting needs a wake-up. If
    // 40 of 100 bytes go out, this call returns true; a second frame finds 60 bytes unsent and
    // returns false, as the loop was already told.
    const bool idle = c.unsent() == 0;
    // Drops the written part once it is at least half of the buffer. With 600 of 1000 bytes sent,
    // 400 are moved; with 400 sent, nothing is. The bytes moved thus never exceed those freed, and
    // a long backlog does not keep growing by what was already written.
    if (c.outSent > 0 && c.outSent >= c.out.size() / 2) {
      c.out.erase(0, c.outSent);
      c.outSent = 0;
    }
    c.out.append(header);
    c.out.append(body);
    // Without this, a connection quiet for a minute would look stalled for a minute as soon as its
    // first frame had to wait.
    if (idle) c.lastProgress = CtrlClock::now();
    int r = flushLocked(c);
    if (r == EAGAIN) return idle;
    if (r != 0) {
      log::message(log::kDebug, "Control connection #{}: write failed: {}", c.fd, std::strerror(r));
      dropLocked(c);
    }
    return false;
  }

  // The write end does not block. A full pipe (EAGAIN) needs no report, since the bytes in it
  // already wake the loop.
  void kick() {
    int fd = wake.writeEnd();
    char b = 1;
    if (fd >= 0 && ::write(fd, &b, 1) < 0 && errno != EAGAIN) {
      log::message(log::kError, "CtrlServer: cannot wake the reader: {}", std::strerror(errno));
    }
  }

  // Empties the pipe, so several kicks lead to one rebuild. The loop ends only because start()
  // makes the read end non-blocking.
  int onWake() {
    char sink[64];
    while (::read(wake.readEnd(), sink, sizeof sink) > 0) {
    }
    return EAGAIN;  // rebuild the wait list
  }

  int onWritable(const std::shared_ptr<CtrlClient> &c) {
    std::lock_guard<std::mutex> lock(c->writeMutex);
    if (c->dropped) return EAGAIN;
    int r = flushLocked(*c);
    // Some bytes still wait, so the watch for room has to stay.
    if (r == EAGAIN) return 0;
    if (r != 0) {
      log::message(log::kDebug, "Control connection #{}: write failed: {}", c->fd, std::strerror(r));
      dropLocked(*c);
    }
    return EAGAIN;  // nothing left to write: the list loses this watch
  }

  // Drops the connections whose output has waited without the socket taking
  // any of it for the stall time; true when some output still waits.
  bool checkStalls(const std::vector<std::shared_ptr<CtrlClient>> &clients) {
    const auto limit = std::chrono::milliseconds(stallTimeoutMs.load());
    const auto now = CtrlClock::now();
    bool waiting = false;
    for (auto &c : clients) {
      std::lock_guard<std::mutex> lock(c->writeMutex);
      if (c->dropped || c->unsent() == 0) continue;
      // At the initial 5000 ms, output that last moved 5.2 s ago drops the connection, while 4.9 s
      // counts as still waiting.
      if (now - c->lastProgress >= limit) {
        log::message(log::kWarning,
                     "Control connection #{} dropped: it has read none of its {} waiting bytes for {} ms", c->fd,
                     c->unsent(), limit.count());
        dropLocked(*c);
        continue;
      }
      waiting = true;
    }
    return waiting;
  }

  // Builds the wait list afresh on every pass from the current table, so new, ended and newly
  // waiting connections are picked up by merely returning from the wait. The order of the list
  // matters: output first, then the wake pipe, the listener and finally input.
  void body() {
    for (;;) {
      Reader::Watches watches;
      auto clients = copyClients();
      const bool output_waits = checkStalls(clients);
      // Room for waiting output first: one handler runs per pass, and a
      // peer that keeps sending must not keep its own answers back.
      for (auto &c : clients) {
        {
          // Held only for this look; output that drains afterwards is no problem, because
          // onWritable() then finds nothing to write and asks for a new list.
          std::lock_guard<std::mutex> lock(c->writeMutex);
          if (c->dropped || c->unsent() == 0) continue;
        }
        // A weak reference keeps the watch from holding the socket open after the connection has
        // left the table.
        std::weak_ptr<CtrlClient> weak = c;
        Reader::Watch w{c->fd, [this, weak] {
                          auto client = weak.lock();
                          return client ? onWritable(client) : EAGAIN;
                        }};
        w.write = true;
        watches.push_back(std::move(w));
      }
      watches.push_back({wake.readEnd(), [this] { return onWake(); }});
      watches.push_back({listener.get(), [this] { return onAccept(); }});
      std::string numbers;
      for (auto &c : clients) {
        std::weak_ptr<CtrlClient> weak = c;
        watches.push_back({c->fd, [this, weak] {
                             auto client = weak.lock();
                             return client ? onRead(client) : EAGAIN;
                           }});
        numbers += " " + std::to_string(c->fd);
      }
      const std::size_t connections = clients.size();
      // Releases this pass's references before the wait, so that removal from the table can close
      // a socket without waiting for the pass to end.
      clients.clear();
      log::message(log::kDebug, "Waiting for data from {} control connection(s):{}", connections, numbers);
      // While output waits, the loop comes back often enough to see a
      // stalled peer (ETIME) in time.
      int r = reader.waitForData(watches, {}, {}, output_waits ? 0.1 : -1);
      // Other results, such as a timeout or an ended connection, just start the next pass.
      if (r == ECANCELED) break;
    }
    log::message(log::kDebug, "Control server runloop terminated");
    // Also covers a loop that ended by itself, for example after accept failed; send() then does
    // nothing.
    running = false;
  }

  int onAccept() {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Interrupted or vanished connection attempts are ignored; other accept errors end the whole
    // server loop.
    if (fd < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNABORTED ? 0 : ECANCELED;
    auto cred = platform::peerCredentials(fd);
    if (cred.is_err()) {
      log::message(log::kError,
                   "Control connection #{}: getpeereid() failed: {} -- refusing, since the peer cannot be identified",
                   fd, std::strerror(cred.error()));
      ::close(fd);
      return 0;
    }
    // Resolved for each new connection, before any byte of the peer is read.
    AuthGroup group = ctrl_resolve_auth_group();
    PeerAuthResult verdict = authorizePeer(cred.value().uid, group.name, group.gid);
    if (admitted(verdict)) {
      log::message(log::kNotice, "Control connection #{} opened (uid {}, authorized as {})", fd, cred.value().uid,
                   peerAuthResultName(verdict));
      return addClient(fd, cred.value().uid);
    }
    log::message(log::kError,
                 "Control connection #{} REFUSED: uid {} pid {} is {}. Allowed: root, the console user, or a member of "
                 "'{}'.",
                 fd, cred.value().uid, cred.value().pid, peerAuthResultName(verdict),
                 group.name.empty() ? "<unset>" : group.name);
    // The refused socket never enters the table, so its frame is written directly instead of
    // queued. A peer denied admission reads "error not_authorized" followed by the verdict's name.
    auto refusal = control::frame(std::string("error not_authorized ") + std::string(peerAuthResultName(verdict)));
    if (refusal.is_ok()) ctrl_write_all(fd, refusal.value());
    ctrl_close_after_refusal(fd);
    return 0;
  }

  // Takes over the descriptor: it ends up in the table or is closed. Both limits are checked under
  // the same lock as the insertion, so the counts still hold when the entry is added.
  int addClient(int fd, uid_t uid) {
    std::shared_ptr<CtrlClient> client;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      std::size_t same_uid = 0;
      for (auto &[n, c] : table) same_uid += c->uid == uid;
      if (table.size() >= kMaxConnections) {
        ::close(fd);
        log::message(log::kWarning,
                     "Too many control connections are open at the moment. New connection request will be ignored.");
        return 0;
      }
      if (same_uid >= kMaxConnectionsPerUid) {
        ::close(fd);
        log::message(log::kWarning,
                     "Too many control connections of uid {} are open at the moment. New connection request will be "
                     "ignored.",
                     uid);
        return 0;
      }
      client = std::make_shared<CtrlClient>(fd, uid);
      if (!table.emplace(fd, client).second) {
        log::message(log::kError, "could not insert new client");
        return 0;  // the client closes as it goes
      }
    }
    return EAGAIN;  // rebuild the wait list with the new connection
  }

  // Erases the entry only if it is still this client, as descriptor numbers are reused. The error
  // is handed back so that the wait ends and the list is rebuilt without it.
  int endClient(const std::shared_ptr<CtrlClient> &client, int error) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table.find(client->fd);
    if (it != table.end() && it->second == client) table.erase(it);
    return error;
  }

  // Asks for no more than the current header or body still lacks, so bytes of the next frame stay
  // in the socket. After the header "001A" the buffer holds 26 bytes; if 10 arrive, received is 10
  // and the next read asks for 16.
  int onRead(const std::shared_ptr<CtrlClient> &c) {
    ssize_t n;
    do {
      n = ::read(c->fd, c->received_bytes.data() + c->received, c->received_bytes.size() - c->received);
    } while (n < 0 && errno == EINTR);
    // The peer closing and a shutdown by dropLocked() or revalidate() both arrive here as end of
    // stream.
    if (n == 0) return endClient(c, ENOMSG);
    if (n < 0) return errno == 0 || errno == EAGAIN ? 0 : endClient(c, errno);
    c->received += static_cast<std::size_t>(n);
    if (c->received < c->received_bytes.size()) return 0;
    if (c->expectingHeader) {
      if (c->received_bytes.size() != control::kHeaderLength)
        log::message(log::kError, "CtrlServer: response header must contain {} bytes, really {}",
                     control::kHeaderLength, c->received_bytes.size());
      auto length = control::decodeMsgLength(c->received_bytes.view());
      if (length.is_err()) {
        std::uint32_t raw = 0;
        std::memcpy(&raw, c->received_bytes.data(), std::min<std::size_t>(4, c->received_bytes.size()));
        log::message(log::kError, "decodeMsgLength({:#010x}): {}", raw, std::strerror(length.error()));
        return endClient(c, length.error());
      }
      c->received = 0;
      // A length of 0 is skipped without calling the handler: the buffer keeps its header size and
      // the next header is read into it.
      if (length.value() != 0) {
        c->expectingHeader = false;
        c->received_bytes.resize(length.value());
      }
      return 0;
    }
    // The body goes to the handler; the connection reads the next header
    // into a buffer of its own.
    buffer body = c->received_bytes;
    c->received_bytes = buffer();
    c->received_bytes.resize(control::kHeaderLength);
    c->expectingHeader = true;
    c->received = 0;
    // Runs on the reader loop with neither mutex held, so the handler may call send() or
    // peerUid(), but time spent here delays all connections.
    if (handler) handler(c->fd, std::move(body));
    return 0;
  }

  // Checks every open connection again after the console user changes. A peer whose credentials
  // cannot be read counts as denied. Revoked sockets are shut down, not closed, because the reader
  // loop may be waiting on them and does the removal itself.
  void revalidate() {
    AuthGroup group = ctrl_resolve_auth_group();
    struct Entry {
      int fd;
      std::shared_ptr<CtrlClient> client;
      wuk::Result<platform::PeerCredentials, int> cred;
    };
    std::vector<Entry> snapshot;
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      for (auto &[fd, c] : table) snapshot.push_back({fd, c, platform::peerCredentials(fd)});
    }
    // Verdicts are worked out without tableMutex, so senders are not held up by the authorization.
    for (Entry &e : snapshot) {
      PeerAuthResult verdict = PeerAuthResult::Denied;
      if (e.cred.is_ok()) verdict = authorizePeer(e.cred.value().uid, group.name, group.gid);
      if (admitted(verdict)) continue;
      std::lock_guard<std::mutex> lock(tableMutex);
      auto it = table.find(e.fd);
      // The connection may have ended since the snapshot. The lock then stays held through the
      // shutdown, so the entry cannot be removed in between.
      if (it == table.end() || it->second != e.client) continue;
      if (e.cred.is_ok())
        log::message(log::kWarning, "Control connection #{} revoked: the console user changed and uid {} is now {}",
                     e.fd, e.cred.value().uid, peerAuthResultName(verdict));
      else
        log::message(log::kWarning, "Control connection #{} closed on revalidation: getpeereid() failed: {}", e.fd,
                     std::strerror(e.cred.error()));
      ::shutdown(e.fd, SHUT_RDWR);
    }
  }
};

CtrlServer::CtrlServer() : impl_(std::make_unique<Impl>()) { g_ctrl_current.store(this); }

// Stops the loop before emptying the table, since its handlers use the table. stop() leaves
// connections open; clearing the table releases them. Nothing may be thrown out of a destructor,
// hence the catch.
CtrlServer::~CtrlServer() {
  try {
    stop();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(impl_->tableMutex);
    impl_->table.clear();
  }
  CtrlServer *self = this;
  g_ctrl_current.compare_exchange_strong(self, nullptr);
}

CtrlServer *CtrlServer::current() { return g_ctrl_current.load(); }

// Group and mode are applied before listen(), so no peer can connect under the wrong permissions.
// Each step that fails undoes the earlier ones and returns an errno; a server already running
// gives EALREADY.
int CtrlServer::start(Handler handler) {
  Impl &i = *impl_;
  if (i.running) return EALREADY;
  i.handler = std::move(handler);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  i.listener.reset(fd);
  i.path = paths().controlSocket();
  if (auto r = bindSecureUnixSocket(fd, i.path); r.is_err()) {
    log::message(log::kError, "{}", r.error());
    // Nothing was bound by this server, so a later cleanup() must not unlink whatever is at that
    // path.
    i.path.clear();
    i.listener.close();
    return ENOTCONN;
  }
  std::string group = config::getString("control_group");
  if (int e = ctrl_apply_group(i.path, group); e != 0) {
    // A group that cannot be applied is removed from the configuration, and the default is tried
    // once before giving up.
    config::set("control_group", std::nullopt);
    group = config::getString("control_group");
    log::message(log::kNotice, "Control server will use default group for unix socket: {}", group);
    if (int e2 = ctrl_apply_group(i.path, group); e2 != 0) {
      i.cleanup();
      i.listener.close();
      return e2;
    }
  }
  if (::listen(fd, 8) != 0) {
    int e = errno;
    i.cleanup();
    i.listener.close();
    return e;
  }
  // stop() leaves the pipe open, so a second start has to close the old one first.
  i.wake.close(Pipe::kBoth);
  if (int e = i.wake.open(); e != 0) {
    i.cleanup();
    i.listener.close();
    return e;
  }
  setNonBlocking(i.wake.readEnd());
  setNonBlocking(i.wake.writeEnd());
  // Set before the reader starts: body() clears it on exit, and setting it later could mark a
  // finished loop as running. The handler's first answers would also be lost in send().
  i.running = true;
  if (int e = i.reader.start([&i] { i.body(); }); e != 0) {
    i.running = false;
    i.cleanup();
    i.listener.close();
    return e;
  }
  i.watch.start([&i] { i.revalidate(); });
  return 0;
}

// Clearing running first turns send() into a no-op. The reader is stopped before the listener
// closes, because body() waits on that descriptor.
void CtrlServer::stop() {
  Impl &i = *impl_;
  i.running = false;
  i.watch.stop();
  i.reader.stop();
  i.listener.close();
  i.cleanup();
}

bool CtrlServer::running() const { return impl_->running; }

// A negative connection number sends to all connections; a number not in the table is silently
// ignored.
void CtrlServer::send(std::string_view body, int connection) {
  Impl &i = *impl_;
  if (!i.running) return;
  if (body.size() > control::kMaxBodyLength) {
    log::message(log::kError, "CtrlServer::send(length {}, ctl #{}) - message is too long", body.size(), connection);
    return;
  }
  std::vector<std::shared_ptr<CtrlClient>> recipients;
  if (connection < 0) {
    recipients = i.copyClients();
  } else {
    std::lock_guard<std::mutex> lock(i.tableMutex);
    auto it = i.table.find(connection);
    if (it != i.table.end()) recipients.push_back(it->second);
  }
  bool waits = false;
  for (auto &c : recipients) {
    auto header = control::encodeMsgLength(body.size());
    if (header.is_err()) {
      log::message(log::kError, "encodeMsgLength({}): {}", body.size(), std::strerror(header.error()));
      continue;
    }
    // enqueue() has to stand on the left: with waits first, the short circuit would skip all
    // recipients after the first one that had to wait.
    waits = i.enqueue(*c, header.value(), body) || waits;
  }
  // One wake-up is enough for all recipients, as the loop then looks through the whole table.
  if (waits) i.kick();
}

void CtrlServer::setStallTimeout(std::chrono::milliseconds timeout) { impl_->stallTimeoutMs.store(timeout.count()); }

// Gives the uid recorded when the connection was admitted, or nullopt once it has left the table.
std::optional<uid_t> CtrlServer::peerUid(int connection) {
  std::lock_guard<std::mutex> lock(impl_->tableMutex);
  auto it = impl_->table.find(connection);
  if (it == impl_->table.end()) return std::nullopt;
  return it->second->uid;
}

// Includes connections already shut down that the reader loop has not yet removed.
std::size_t CtrlServer::connectionCount() {
  std::lock_guard<std::mutex> lock(impl_->tableMutex);
  return impl_->table.size();
}

}  // namespace ivo
