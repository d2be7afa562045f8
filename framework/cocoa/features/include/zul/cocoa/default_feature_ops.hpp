// The client interface's feature commands applied to the features' own
// components: the operations the SDK-side handlers of zul_cocoa call, built
// here because zul_cocoa does not link the features.
#pragma once

#include <zul/zul-export.h>

#include <zul/cocoa/connection.hpp>
#include <zul/cocoa/feature_handlers.hpp>

namespace zul::cocoa {

// File storage through ZulFilestorage and its channel: listings fill the
// component's model (its "path" and "phase" follow), folders, deletions and
// moves go to the channel, downloads are saved by the connection's resource
// handler, uploads run the component's planned upload.
ZUL_API FilestorageOps filestorage_component_ops();

// The smart card's attach and detach to ZulSmartcard: an attach before the
// server's service is available stays pending until it is.
FeatureHandler<feature::SmartcardCommand> smartcard_component_handler();

// The collaborator disconnection to ZulCollaboration: the server is asked
// to disconnect every connection of the named user, or, without a name,
// every connection but the local one. The event handler connects the
// component's "event" (kind 0 joined, 1 left) for its life.
FeatureHandler<feature::CollaborationCommand> collaboration_component_handler();

// The printer's commands (retrieve, discard, stop a retrieval, the
// file-printed handler) to ZulPrinter: a retrieval's progress reaches the
// viewer only before its completion; the discard completes at once.
FeatureHandler<feature::PrinterCommand> printer_component_handler();

// The security key's commands (PIN, cancel, confirm, the selected
// credential, the prompt handlers) to ZulWebauthn (each handler connects
// one signal for the component's life: two of them call the viewer twice).
FeatureHandler<feature::WebauthnCommand> webauthn_component_handler();

// Installs the operations above as the fallback handlers of every
// connection (once per process; a handler set with `set_feature_handler`
// still wins). The time-zone commands' fallbacks come with the SDK.
ZUL_API void install_default_feature_commands();

}  // namespace zul::cocoa
