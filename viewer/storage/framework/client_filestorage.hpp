// The file storage of a connected framework client (its ZulCocoaFilestorage)
// behind the interface the session's coordinator calls. The client answers
// on the main queue, which is the window's main context.
#pragma once

#include <memory>
#include <optional>

#include <zul/cocoa/objc.hpp>

#include "storage/model/storage_coordinator.hpp"

class ZulCocoaFilestorage;

namespace zul::viewer::storage {

// None for none.
std::shared_ptr<RemoteFilestorage> client_filestorage(std::shared_ptr<ZulCocoaFilestorage> filestorage);
// A failure the framework client reported, as the coordinator reads it.
std::optional<StorageError> storage_error_from(const std::optional<zul::cocoa::ObjcError> &error);

}  // namespace zul::viewer::storage
