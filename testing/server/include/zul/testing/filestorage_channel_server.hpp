// The server's half of the "filestorage" channel over a folder of the
// local file system, for tests and the demo server: listings in batches,
// folder creation, deletion and moves, uploads (READY, one acknowledgement
// per chunk, the file written under its name only once TransferEnd
// Completed brought every announced byte, then OK), downloads handed to
// `on_retrieve` (which announces the file as a resource), status updates,
// and knobs for refusals, ABORTED, CANCELLED, withheld acknowledgements and
// a stream closed mid-transfer.
//
// Remote paths are "/"-separated below the folder; a path with a ".."
// component is refused with INVALID_ARGUMENT. Runs on the thread-default
// main context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <algorithm>
#include <vector>

#include <wuk/wuk-stream.h>

#include "filestorage.pb-c.h"

namespace zul::testing {

// One client message as the server read it.
struct FilestorageClientRecord {
  std::uint32_t field = 0;       // the envelope member (10 CommandRequest, 20 CommandCancel, ...); 0: none
  std::uint32_t command = 0;     // CommandRequest's command member (170 List, 160 StoreFile, ...)
  std::uint32_t request_id = 0;
  std::string pathname;          // of a command, where it has one
  std::uint64_t file_size = 0;   // StoreFile
  std::int32_t reason = 0;       // TransferEnd
  std::size_t payload_size = 0;  // TransferChunk
  std::string error;             // the decode error, if any
};

class FilestorageChannelServer {
 public:
  struct Answer {
    std::int32_t code = 10;
    std::string message;
  };
  struct Options {
    std::string root;
    // Entries per List message.
    std::size_t batch_size = 3;
    // The result that ends every listing after its batches (default OK).
    Answer list_end;
    // Forced answers by command member (160 StoreFile: in place of READY).
    std::map<std::uint32_t, Answer> refuse;
    // Commands left unanswered, by command member.
    std::vector<std::uint32_t> unanswered;
    bool ready_twice = false;
    bool ack_chunks = true;
    // Uploads taken at most this fast (bytes a second; 0: as they come).
    // The rest waits in the stream, so the client's window of chunks not
    // yet acknowledged holds it back as a slow disk or link would: a test
    // that acts during an upload needs one that lasts on a fast machine.
    std::uint64_t upload_bytes_per_second = 0;
    // After this many chunks of an upload: answer `end_mid_transfer` and
    // forget the upload.
    std::optional<std::size_t> end_after_chunks;
    Answer end_mid_transfer{25, "aborted by the server"};
    // After this many chunks of an upload: close the stream.
    std::optional<std::size_t> close_after_chunks;
    // The answer to a TransferEnd Completed that brought every byte.
    Answer stored{10, ""};
    // RetrieveFile: (request id, remote path, local file); the answer to
    // send, or none.
    std::function<std::optional<Answer>(std::uint32_t, const std::string &, const std::string &)> on_retrieve;
    // StatusUpdate (service, status) pairs sent at start.
    std::vector<std::pair<std::int32_t, std::int32_t>> statuses;
    std::function<void(const FilestorageClientRecord &)> on_message;
  };

  FilestorageChannelServer(WukStream *stream, Options options);
  ~FilestorageChannelServer();
  FilestorageChannelServer(const FilestorageChannelServer &) = delete;
  FilestorageChannelServer &operator=(const FilestorageChannelServer &) = delete;

  const std::vector<FilestorageClientRecord> &messages() const;
  std::vector<FilestorageClientRecord> messages_of(std::uint32_t field) const;
  bool ended() const;
  Options &options();
  void clear_messages();

  void send(const std::string &body);
  void send_status(std::int32_t service, std::int32_t status);
  void send_result(std::uint32_t request_id, std::int32_t code, const std::string &message = {});
  // A List batch of (type, name) entries.
  void send_list(std::uint32_t request_id, const std::vector<std::pair<std::int32_t, std::string>> &entries);
  void send_ack(std::uint32_t request_id, std::uint64_t bytes);
  void close();

  // The local file of a remote path, or none when it leaves the folder.
  std::optional<std::string> local_path(const std::string &remote) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string pack_filestorage_server_message(const Zul__Filestorage__ServerMessage &message);

}  // namespace zul::testing
