#!/usr/bin/env python3
"""The registry of the user journeys: every area module's dictionary of
journeys folded into one, `JOURNEYS` (run.py runs one by name and lists
them all, the one list CMake reads). A journey lives in its area module
and is added to that module's dictionary, nowhere else; the steps the
journeys share live in steps.py (see README.md).

  journeys.py <journey> <zulviewer> <zul-demo-server>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import run  # noqa: E402
import accessibility  # noqa: E402
import all_monitors  # noqa: E402
import bad_networks  # noqa: E402
import busy_core  # noqa: E402
import certificate_trust  # noqa: E402
import clipboard_and_cards  # noqa: E402
import collaboration  # noqa: E402
import dialogs  # noqa: E402
import differential  # noqa: E402
import display_sizes  # noqa: E402
import ending  # noqa: E402
import file_storage  # noqa: E402
import full_screen  # noqa: E402
import installed  # noqa: E402
import keyboard  # noqa: E402
import keyboard_layouts  # noqa: E402
import locales  # noqa: E402
import long_sessions  # noqa: E402
import menus_and_keys  # noqa: E402
import menus_and_settings  # noqa: E402
import monitors_left  # noqa: E402
import mouse_and_pen  # noqa: E402
import names_shown  # noqa: E402
import needed_channels  # noqa: E402
import network_paths  # noqa: E402
import opening_files  # noqa: E402
import person_meets  # noqa: E402
import pointer_shapes  # noqa: E402
import printing  # noqa: E402
import random_use  # noqa: E402
import reconnecting  # noqa: E402
import remote_copies  # noqa: E402
import remote_input  # noqa: E402
import saving_connections  # noqa: E402
import screen_scale  # noqa: E402
import seamless_windows  # noqa: E402
import security_keys  # noqa: E402
import server_features  # noqa: E402
import session_end  # noqa: E402
import session_keys  # noqa: E402
import session_window  # noqa: E402
import shared_desktop  # noqa: E402
import signing_in  # noqa: E402
import small_screens  # noqa: E402
import sound_and_video  # noqa: E402
import two_sessions  # noqa: E402
import typed_addresses  # noqa: E402
import typing_keys  # noqa: E402
import usb_drives  # noqa: E402
import usb_tools  # noqa: E402
import viewer_words  # noqa: E402
import webrtc_calls  # noqa: E402
import window_managers  # noqa: E402

JOURNEYS = {}
JOURNEYS.update(accessibility.ACCESSIBILITY_JOURNEYS)
JOURNEYS.update(all_monitors.ALL_MONITORS_JOURNEYS)
JOURNEYS.update(bad_networks.BAD_NETWORK_JOURNEYS)
JOURNEYS.update(busy_core.BUSY_CORE_JOURNEYS)
JOURNEYS.update(certificate_trust.CERTIFICATE_TRUST_JOURNEYS)
JOURNEYS.update(clipboard_and_cards.CLIPBOARD_AND_CARD_JOURNEYS)
JOURNEYS.update(collaboration.COLLABORATION_JOURNEYS)
JOURNEYS.update(dialogs.DIALOG_JOURNEYS)
JOURNEYS.update(differential.DIFFERENTIAL_JOURNEYS)
JOURNEYS.update(display_sizes.DISPLAY_SIZE_JOURNEYS)
JOURNEYS.update(ending.ENDING_JOURNEYS)
JOURNEYS.update(file_storage.FILE_STORAGE_JOURNEYS)
JOURNEYS.update(full_screen.FULL_SCREEN_JOURNEYS)
JOURNEYS.update(installed.INSTALLED_JOURNEYS)
JOURNEYS.update(keyboard.KEYBOARD_JOURNEYS)
JOURNEYS.update(keyboard_layouts.KEYBOARD_LAYOUTS_JOURNEYS)
JOURNEYS.update(locales.LOCALE_JOURNEYS)
JOURNEYS.update(long_sessions.LONG_SESSION_JOURNEYS)
JOURNEYS.update(menus_and_keys.MENUS_AND_KEYS_JOURNEYS)
JOURNEYS.update(menus_and_settings.MENUS_AND_SETTINGS_JOURNEYS)
JOURNEYS.update(monitors_left.MONITORS_LEFT_JOURNEYS)
JOURNEYS.update(mouse_and_pen.MOUSE_AND_PEN_JOURNEYS)
JOURNEYS.update(names_shown.NAMES_SHOWN_JOURNEYS)
JOURNEYS.update(needed_channels.NEEDED_CHANNEL_JOURNEYS)
JOURNEYS.update(network_paths.NETWORK_PATH_JOURNEYS)
JOURNEYS.update(opening_files.OPENING_FILES_JOURNEYS)
JOURNEYS.update(person_meets.PERSON_JOURNEYS)
JOURNEYS.update(pointer_shapes.POINTER_SHAPE_JOURNEYS)
JOURNEYS.update(printing.PRINTING_JOURNEYS)
JOURNEYS.update(random_use.RANDOM_USE_JOURNEYS)
JOURNEYS.update(reconnecting.RECONNECTING_JOURNEYS)
JOURNEYS.update(remote_copies.REMOTE_COPY_JOURNEYS)
JOURNEYS.update(remote_input.REMOTE_INPUT_JOURNEYS)
JOURNEYS.update(saving_connections.SAVING_CONNECTION_JOURNEYS)
JOURNEYS.update(screen_scale.SCREEN_SCALE_JOURNEYS)
JOURNEYS.update(seamless_windows.SEAMLESS_JOURNEYS)
JOURNEYS.update(security_keys.SECURITY_KEYS_JOURNEYS)
JOURNEYS.update(server_features.SERVER_FEATURE_JOURNEYS)
JOURNEYS.update(session_end.SESSION_END_JOURNEYS)
JOURNEYS.update(session_keys.SESSION_KEYS_JOURNEYS)
JOURNEYS.update(session_window.SESSION_WINDOW_JOURNEYS)
JOURNEYS.update(shared_desktop.SHARED_DESKTOP_JOURNEYS)
JOURNEYS.update(signing_in.SIGNING_IN_JOURNEYS)
JOURNEYS.update(small_screens.SMALL_SCREENS_JOURNEYS)
JOURNEYS.update(sound_and_video.SOUND_AND_VIDEO_JOURNEYS)
JOURNEYS.update(two_sessions.TWO_SESSIONS_JOURNEYS)
JOURNEYS.update(typed_addresses.TYPED_ADDRESS_JOURNEYS)
JOURNEYS.update(typing_keys.TYPING_JOURNEYS)
JOURNEYS.update(usb_drives.USB_DRIVES_JOURNEYS)
JOURNEYS.update(usb_tools.USB_TOOL_JOURNEYS)
JOURNEYS.update(viewer_words.VIEWER_WORDS_JOURNEYS)
JOURNEYS.update(webrtc_calls.WEBRTC_CALL_JOURNEYS)
JOURNEYS.update(window_managers.WINDOW_MANAGER_JOURNEYS)

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
