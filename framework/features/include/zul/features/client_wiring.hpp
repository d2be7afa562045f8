// How the audio channel plugs into the client: its class among the wired
// data channels and the client's A/V-sync switch. The audio coordinator and
// the webcam component take the channel here once they exist.
#pragma once

namespace zul::features {

// Registers the audio channel class and its steps (once per process; later
// calls do nothing): the client's "enable-enhanced-avsync" reaches the
// channel's set_avsync when it connects and on every change.
void register_audio_features();

// Forgets the registration (tests; no client may exist).
void reset_audio_features_for_tests();

}  // namespace zul::features

namespace zul::features {

// Registers the file-storage component and channel class (once per
// process): a connected "filestorage" channel goes to the component with
// the connection's resource handler; its disconnection and the client's
// disposal hand the component none.
void register_filestorage_features();
void reset_filestorage_features_for_tests();

}  // namespace zul::features

namespace zul::features {

// Registers the redirection channel class, the battery and time-zone
// components and the notification store (once per process): a connected
// "redirection" channel goes to the battery component (none on its
// disconnection and the client's disposal); the client's store goes to the
// time-zone component at construction, and the connection's main channel
// reaches the time-zone component when it opens (none when it closes).
void register_redirection_features();
void reset_redirection_features_for_tests();
// Registers the clipboard component and channel class (once per process):
// a connected "clipboard" channel goes to the component; its disconnection
// and the client's disposal take it away; the client's sync mode and the
// user's activity reach the component through the feature hooks.
void register_clipboard_features();
void reset_clipboard_features_for_tests();

}  // namespace zul::features
