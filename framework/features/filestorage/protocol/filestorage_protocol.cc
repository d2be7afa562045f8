/*
 * Converts file-storage messages between protobuf bytes and the values the client works with.
 * Incoming bodies pass through a strict decode and, if that fails, a lenient one whose result is
 * kept for listings alone. Completion codes are turned into a GError, or null for success. In the
 * other direction with_envelope builds the C structs on the stack around a ClientMessage and lends
 * them to a callback, and encode uses it to pack them into bytes. The two text tables supply names
 * for codes and message kinds.
 */
#include "protocol/filestorage_protocol.h"

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::filestorage {
namespace protocol {
namespace {

// The error holds its own copy of the message, so temporary strings from fmt::format can be
// passed.
zul::GErrorPtr io_error(int code, const std::string &message) {
  return zul::GErrorPtr(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
}

// The generated structs have plain char pointers for text, although packing only reads them.
// Nothing is copied, so the string must outlive the struct that points to it.
char *filestorage_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Keyed by number: the wire carries any completion code, named or not.
constexpr auto kFilestorageCompletionCodeTexts = zul::enum_texts<std::int32_t>({
    {kCodeNone, "NONE"},
    {kCodeOk, "OK"},
    {kCodeReady, "READY"},
    {kCodeCancelled, "CANCELLED"},
    {kCodeAborted, "ABORTED"},
    {kCodeInvalidArgument, "INVALID_ARGUMENT"},
    {kCodeUnimplemented, "UNIMPLEMENTED_COMMAND"},
    {kCodeError, "ERROR"},
    {kCodeAlreadyExists, "ERROR_ALREADY_EXIST"},
    {kCodeNotFound, "ERROR_NOT_FOUND"},
});

// By the alternative's index in ClientMessage.
constexpr auto kFilestorageClientMessageTexts = zul::enum_texts<std::size_t>({
    {0, "CommandRequest"},
    {1, "CommandCancel"},
    {2, "TransferChunk"},
    {3, "TransferEnd"},
});
// A new alternative without a text stops the build. Only the count is checked, so the indices
// above must be kept in the variant's order by hand.
static_assert(kFilestorageClientMessageTexts.size() == std::variant_size_v<ClientMessage>);

}  // namespace

// Returns a message that the caller must free with the same allocator, or null with the reason in
// error. A failed first decode is tried again without the text check, so one badly encoded file
// name does not cost the user a whole listing.
ProtobufCMessage *decode_server_into(const std::uint8_t *body, std::size_t size, ProtobufCAllocator *allocator,
                                     std::string &error) {
  ProtobufCMessage *message = kSchema.decode_server_into(body, size, allocator, error);
  if (message != nullptr) return message;
  // The only difference of the second decode is the UTF-8 check, and the
  // only texts of a List are its entries' own: a List that decodes now
  // failed for an entry's text alone.
  std::string lenient_error;
  // The validator passed here accepts any text. Its failures go to lenient_error, so the caller's
  // error keeps the reason from the first decode.
  ProtobufCMessage *lenient = wuk::wire::protobuf::decode_checked_raw(
      kSchema.server, body, size, kSchema.choice, [](std::string_view) noexcept { return true; }, allocator,
      lenient_error);
  if (lenient == nullptr) return nullptr;
  if (kSchema.server_message(*lenient).msg_case == ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE) {
    // The message counts as decoded, so the first decode's error is removed. The texts of such a
    // listing may hold invalid UTF-8, which its readers must allow for.
    error.clear();
    return lenient;
  }
  // Any other kind of message stays rejected for its bad text; the lenient copy is freed and error
  // still holds the first reason.
  protobuf_c_message_free_unpacked(lenient, allocator);
  return nullptr;
}

// A code without an entry in the table gives "Unknown", so the result can always be printed.
const char *completion_code_name(std::int32_t code) noexcept {
  return kFilestorageCompletionCodeTexts.c_str(code, "Unknown");
}

// Null means success; any other outcome is an error in the G_IO_ERROR domain that the caller owns.
// The specific codes pass the server's message on unchanged, while the general ones add the number
// to the text.
zul::GErrorPtr handle_command_result(std::uint32_t request_id, std::int32_t code, const std::string &message) {
  switch (code) {
    case kCodeOk: return nullptr;
    case kCodeNone:
    case kCodeError: return io_error(G_IO_ERROR_FAILED, fmt::format("Error: {} code: {}", message, code));
    // Ready does not finish a command, so as a final result it is reported as an error naming the
    // request.
    case kCodeReady:
      return io_error(G_IO_ERROR_INVALID_ARGUMENT,
                      fmt::format("Unexpected Ready message for file storage request {}", request_id));
    // Both codes become G_IO_ERROR_CANCELLED, so callers need one test to recognise a stopped
    // operation.
    case kCodeCancelled:
    case kCodeAborted: return io_error(G_IO_ERROR_CANCELLED, message);
    case kCodeInvalidArgument: return io_error(G_IO_ERROR_INVALID_ARGUMENT, message);
    case kCodeUnimplemented: return io_error(G_IO_ERROR_NOT_SUPPORTED, message);
    case kCodeAlreadyExists: return io_error(G_IO_ERROR_EXISTS, message);
    case kCodeNotFound: return io_error(G_IO_ERROR_NOT_FOUND, message);
    // The wire can carry numbers with no name here; they become a plain failure that shows the
    // number.
    default:
      return io_error(G_IO_ERROR_FAILED,
                      fmt::format("Invalid completion code {}: unknown enumeration value {}", code, code));
  }
}

// Calls use once, before returning. The envelope, its inner messages and the texts they borrow
// live on this stack or in message, so the callback must not keep the pointer or free anything.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use) {
  Zul__Filestorage__ClientMessage envelope = ZUL__FILESTORAGE__CLIENT_MESSAGE__INIT;
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CommandRequest>) {
          // The request and the command structs are declared outside the inner visit because r
          // points to one of them until use has returned; inside a branch they would be gone
          // before packing.
          Zul__Filestorage__CommandRequest r = ZUL__FILESTORAGE__COMMAND_REQUEST__INIT;
          r.request_id = m.request_id;
          // One inner message of each kind; only the chosen one is used.
          Zul__Filestorage__CreateDirectoryCommand create = ZUL__FILESTORAGE__CREATE_DIRECTORY_COMMAND__INIT;
          Zul__Filestorage__DeleteFileCommand delete_file = ZUL__FILESTORAGE__DELETE_FILE_COMMAND__INIT;
          Zul__Filestorage__DeleteDirectoryCommand delete_dir = ZUL__FILESTORAGE__DELETE_DIRECTORY_COMMAND__INIT;
          Zul__Filestorage__MoveFileCommand move_file = ZUL__FILESTORAGE__MOVE_FILE_COMMAND__INIT;
          Zul__Filestorage__MoveDirectoryCommand move_dir = ZUL__FILESTORAGE__MOVE_DIRECTORY_COMMAND__INIT;
          Zul__Filestorage__RetrieveFileCommand retrieve = ZUL__FILESTORAGE__RETRIEVE_FILE_COMMAND__INIT;
          Zul__Filestorage__StoreFileCommand store = ZUL__FILESTORAGE__STORE_FILE_COMMAND__INIT;
          Zul__Filestorage__ListCommand list = ZUL__FILESTORAGE__LIST_COMMAND__INIT;
          std::visit(
              [&](const auto &c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, CreateDirectory>) {
                  create.pathname = filestorage_text(c.pathname);
                  // protobuf-c packs the union member that the case value names, so the case and
                  // the pointer must be set as a pair in each branch.
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_CREATE_DIRECTORY;
                  r.createdirectory = &create;
                } else if constexpr (std::is_same_v<C, DeleteFile>) {
                  delete_file.pathname = filestorage_text(c.pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_FILE;
                  r.deletefile = &delete_file;
                } else if constexpr (std::is_same_v<C, DeleteDirectory>) {
                  delete_dir.pathname = filestorage_text(c.pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_DELETE_DIRECTORY;
                  r.deletedirectory = &delete_dir;
                } else if constexpr (std::is_same_v<C, MoveFile>) {
                  move_file.old_pathname = filestorage_text(c.old_pathname);
                  move_file.new_pathname = filestorage_text(c.new_pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_FILE;
                  r.movefile = &move_file;
                } else if constexpr (std::is_same_v<C, MoveDirectory>) {
                  move_dir.old_pathname = filestorage_text(c.old_pathname);
                  move_dir.new_pathname = filestorage_text(c.new_pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_MOVE_DIRECTORY;
                  r.movedirectory = &move_dir;
                } else if constexpr (std::is_same_v<C, RetrieveFile>) {
                  retrieve.pathname = filestorage_text(c.pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_RETRIEVE_FILE;
                  r.retrievefile = &retrieve;
                } else if constexpr (std::is_same_v<C, StoreFile>) {
                  store.pathname = filestorage_text(c.pathname);
                  store.file_size = c.file_size;
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_STORE_FILE;
                  r.storefile = &store;
                } else {
                  list.pathname = filestorage_text(c.pathname);
                  r.command_case = ZUL__FILESTORAGE__COMMAND_REQUEST__COMMAND_LIST;
                  r.list = &list;
                }
              },
              m.command);
          envelope.msg_case = ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_COMMAND_REQUEST;
          envelope.commandrequest = &r;
          // Called inside this block, since r and the command structs end with it.
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, CommandCancel>) {
          Zul__Filestorage__CommandCancel c = ZUL__FILESTORAGE__COMMAND_CANCEL__INIT;
          c.request_id = m.request_id;
          envelope.msg_case = ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_COMMAND_CANCEL;
          envelope.commandcancel = &c;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, TransferChunk>) {
          // The envelope of a chunk carries just the request id.
          Zul__Filestorage__TransferChunk c = ZUL__FILESTORAGE__TRANSFER_CHUNK__INIT;
          c.request_id = m.request_id;
          envelope.msg_case = ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_TRANSFER_CHUNK;
          envelope.transferchunk = &c;
          use(&envelope.base);
        } else {
          Zul__Filestorage__TransferEnd c = ZUL__FILESTORAGE__TRANSFER_END__INIT;
          c.request_id = m.request_id;
          // Converted by number, so the values of the reason must agree with those of the
          // generated enum.
          c.reason = static_cast<Zul__Filestorage__TransferEnd__TransferEndReason>(m.reason);
          envelope.msg_case = ZUL__FILESTORAGE__CLIENT_MESSAGE__MSG_TRANSFER_END;
          envelope.transferend = &c;
          use(&envelope.base);
        }
      },
      message);
}

// Packs inside the callback, while the borrowed structs are alive. The packed size is asked for
// first because protobuf_c_message_pack writes without a bound and relies on the buffer being
// large enough.
std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> bytes;
  with_envelope(message, [&](const ProtobufCMessage *envelope) {
    bytes.resize(protobuf_c_message_get_packed_size(envelope));
    if (!bytes.empty()) protobuf_c_message_pack(envelope, bytes.data());
  });
  return bytes;
}

// Looks the name up by the variant's index; the second argument is the fallback for an index
// outside the table.
const char *message_name(const ClientMessage &message) noexcept {
  return kFilestorageClientMessageTexts.c_str(message.index(), "TransferEnd");
}

}  // namespace protocol
}  // namespace zul::features::filestorage
