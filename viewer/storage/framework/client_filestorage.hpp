// The file storage of a connected framework client (its ZulCocoaFilestorage)
// behind the interface the session's coordinator calls. The client answers
// on the main queue, which is the window's main context.
#pragma once

#include <memory>

#include "storage/model/storage_coordinator.hpp"

class ZulCocoaFilestorage;

namespace zul::viewer::storage {

// None for none.
std::shared_ptr<RemoteFilestorage> client_filestorage(std::shared_ptr<ZulCocoaFilestorage> filestorage);

}  // namespace zul::viewer::storage
