// How the audio channel plugs into the client: its class among the wired
// data channels and the client's A/V-sync switch. The audio coordinator and
// the webcam component take the channel here once they exist.
#pragma once

#include <string>

#include <zul/zul-export.h>

namespace zul::features {

// Registers the audio channel class and its steps (once per process; later
// calls do nothing): the client's "enable-enhanced-avsync" reaches the
// channel's set_avsync when it connects and on every change.
ZUL_API void register_audio_features();

// Whether this machine's sound server takes the player's output (false: the
// capture's input): the default element opened and closed at once. Empty
// when it opens, else what failed (the element's own error). Waits for as
// long as the server takes to answer: call it off the main thread.
ZUL_API std::string audio_service_check(bool capture);

// Forgets the registration (tests; no client may exist).
void reset_audio_features_for_tests();

}  // namespace zul::features

namespace zul::features {

// Registers the file-storage component and channel class (once per
// process): a connected "filestorage" channel goes to the component with
// the connection's resource handler; its disconnection and the client's
// disposal hand the component none.
ZUL_API void register_filestorage_features();
void reset_filestorage_features_for_tests();

}  // namespace zul::features

namespace zul::features {

// Registers the redirection channel class, the battery and time-zone
// components and the notification store (once per process): a connected
// "redirection" channel goes to the battery component (none on its
// disconnection and the client's disposal); the client's store goes to the
// time-zone component at construction, and the connection's main channel
// reaches the time-zone component when it opens (none when it closes).
ZUL_API void register_redirection_features();
void reset_redirection_features_for_tests();
// Registers the clipboard component and channel class (once per process):
// a connected "clipboard" channel goes to the component; its disconnection
// and the client's disposal take it away; the client's sync mode and the
// user's activity reach the component through the feature hooks.
ZUL_API void register_clipboard_features();
void reset_clipboard_features_for_tests();

// Registers the agent and collaboration components and the agentic and
// URL-redirection channel classes (once per process): a connected
// "agentic" channel goes to the agent component, its disconnection reports
// the reason there, and the connection's round trips and closure reach it;
// the client's store goes to the collaboration component at construction,
// and the connection's main channel reaches it when it opens (none when it
// closes).
ZUL_API void register_agentic_features();
void reset_agentic_features_for_tests();

// The connection's set_main_channel hook for the components that follow
// the main channel (time zone, collaboration); the registrations above
// install it.
void install_main_channel_hook();

}  // namespace zul::features

namespace zul::features {

// Registers the USB manager as the client's USB component and the usb
// channel class (once per process): a connected "usb" channel goes to the
// manager, which then connects to the local USB daemon; its disconnection
// and the client's disposal detach it; the client's notification store
// reaches the manager at construction.
ZUL_API void register_usb_features();
void reset_usb_features_for_tests();

}  // namespace zul::features
