// The file-storage channel's protocol (package zul.filestorage) over
// protobuf-c: the decoder of the server's envelope (the wire layer's checked
// walk), the client's messages as owned C++ values with their encoder, the
// completion codes' names and their mapping to GIO errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>
#include <zul/core/gobject.hpp>

#include "filestorage.pb-c.h"

namespace zul::features::filestorage {

namespace protocol {

using ServerMessage = Zul__Filestorage__ServerMessage;

// Completion codes by number (the wire keeps any number).
inline constexpr std::int32_t kCodeNone = 0, kCodeOk = 10, kCodeReady = 15, kCodeCancelled = 20, kCodeAborted = 25,
                              kCodeInvalidArgument = 30, kCodeUnimplemented = 40, kCodeError = 50,
                              kCodeAlreadyExists = 51, kCodeNotFound = 52;

// The proto name of a completion code ("OK"), "Unknown" for an undefined one.
const char *completion_code_name(std::int32_t code) noexcept;

// A CommandResult as success (null) or its GError (G_IO_ERROR domain): the
// channel's FsError, the one owning GError pointer.
zul::GErrorPtr handle_command_result(std::uint32_t request_id, std::int32_t code, const std::string &message);

// Both envelopes, decoded as every channel decodes a peer's bytes (unknown
// fields skipped, UTF-8 checked, nesting limited; a body of unknown fields
// only gives an envelope without a member).
inline constexpr zul::channel::Schema<Zul__Filestorage__ServerMessage, Zul__Filestorage__ClientMessage> kSchema{
    &zul__filestorage__server_message__descriptor, &zul__filestorage__client_message__descriptor};

// The server envelope as the channel reads it: as kSchema decodes it, except
// that a listing batch whose entries hold text that is not UTF-8 (a file
// name in another encoding on the server's disk) still decodes, with those
// texts as the server sent them; the channel reads them through the UTF-8
// helper (U+FFFD for each invalid sequence), so one such name no longer
// costs the whole batch. Every other message keeps the strict check.
// Null with the failure's text in `error` as kSchema.decode_server_into.
ProtobufCMessage *decode_server_into(const std::uint8_t *body, std::size_t size, ProtobufCAllocator *allocator,
                                     std::string &error);

// ---- client messages ------------------------------------------------------

struct CreateDirectory { std::string pathname; };
struct DeleteFile { std::string pathname; };
struct DeleteDirectory { std::string pathname; };
struct MoveFile { std::string old_pathname, new_pathname; };
struct MoveDirectory { std::string old_pathname, new_pathname; };
struct RetrieveFile { std::string pathname; };
struct StoreFile {
  std::string pathname;
  std::uint64_t file_size = 0;
};
struct ListCommand { std::string pathname; };
using Command = std::variant<CreateDirectory, DeleteFile, DeleteDirectory, MoveFile, MoveDirectory, RetrieveFile,
                             StoreFile, ListCommand>;

struct CommandRequest {
  std::uint32_t request_id = 0;
  Command command;
};
struct CommandCancel { std::uint32_t request_id = 0; };
struct TransferChunk { std::uint32_t request_id = 0; };
enum class TransferEndReason : std::int32_t { Completed = 0, Error = 1 };
struct TransferEnd {
  std::uint32_t request_id = 0;
  TransferEndReason reason = TransferEndReason::Completed;
};
using ClientMessage = std::variant<CommandRequest, CommandCancel, TransferChunk, TransferEnd>;

// Builds the protobuf-c envelope (pointing into `message`) and hands it to
// `use` while it is valid.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use);
std::vector<std::uint8_t> encode(const ClientMessage &message);
const char *message_name(const ClientMessage &message) noexcept;

}  // namespace protocol
}  // namespace zul::features::filestorage
