"""Where the journeys click and look: the screen positions of the session
window's menus, items, buttons and labels that journeys of several areas
share, as (x, y) points or (x, y, width, height) boxes in the window's
client area at the theme's sizes and the journeys' window size (a control
one area alone uses keeps its position in that area's module). Imports
nothing."""

# Where the hint shows on the 1280x1024 screen in full screen: under the
# floating toolbar, centred.
GRAB_HINT_BOX = (520, 76, 240, 26)

# Where the menu bar's "File" and its "Close Window" (under "New Window"
# and "Open…") are in the session window (its client area, the theme's
# sizes).
FILE_MENU_AT = (111, 70)

# The menu bar's "Connection" and, in its open menu during a session, the
# first item "Disconnect" (the session window's client area, the theme's
# sizes).
CONNECTION_MENU_AT = (224, 70)
MENU_DISCONNECT_AT = (253, 104)

# The menu bar's "View" and its first item, "Metrics in Toolbar" (the
# session window's client area, the theme's sizes); the header bar's row
# from the Input button's right edge to left of the title, where the
# Dashboard button's frame rate and latency show.
VIEW_MENU_AT = (152, 70)
MENU_METRICS_AT = (220, 106)

# In the open Connection menu during a session, its "Display" submenu and
# there "Switch to Native Application Mode" (the session window's client
# area, the theme's sizes).
MENU_DISPLAY_AT = (253, 322)
MENU_SEAMLESS_AT = (540, 505)

# The demo server's two windows (--seamless): the title's window id, and
# the window's place on the server's 256 x 128 head.
SEAMLESS_WINDOWS = {1: (16, 16, 96, 48), 2: (144, 64, 96, 48)}

# In the open Connection menu during a session: the submenus "Devices" and
# "Mouse", and in them "Smartcard" and "Ctrl + Left Click as Right Click"
# (the session window's client area, the theme's sizes); a toggle's check
# mark is drawn left of its label.
MENU_DEVICES_AT = (243, 280)
MENU_SMARTCARD_AT = (450, 402)

# A menu item's label starts this far right of its pop-up's left edge (the
# theme's sizes; a toggle's or a radio's mark stands in that margin).
MENU_LABEL_INSET = 41

# Connection > Devices > Removable devices, and there the simulated drive;
# the toolbar's Devices button and, in its popover, the drive's switch (the
# session window's client area, the theme's sizes).
MENU_REMOVABLE_AT = (479, 445)
MENU_DRIVE_LABEL = (620, 454, 100, 10)
DEVICES_BUTTON_AT = (36, 31)

# The button's dot (bottom right of its icon).
SESSION_DOT = (305, 20, 45, 40)
SMARTCARD_LABEL = (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10)

# In the open Connection > Devices submenu: "Camera" (below Microphone)
# and, in its submenu, "None" and the one camera listed (the session
# window's client area, the theme's sizes).
MENU_CAMERA_AT = (441, 359)
CAMERA_LABEL = (416, 354, 50, 10)
MENU_CAMERA_FIRST_AT = (593, 394)
CAMERA_FIRST_LABEL = (545, 389, 95, 10)

# In the open Connection menu during a session, the items under
# "Disconnect": "Send Ctrl+Alt+Del" and "Lock OS Session", and the places of
# the three labels (the session window's client area, the theme's sizes).
MENU_SAS_AT = (253, 134)
DISCONNECT_LABEL = (218, 99, 72, 11)
SAS_LABEL = (218, 129, 122, 11)
LOCK_LABEL = (218, 159, 106, 11)

# Connection > Display > "Accurate Audio/Video Synchronization" (the
# session window's client area, the theme's sizes).
MENU_AVSYNC_AT = (540, 412)

# The Dashboard sidebar's tabs in the session window's client area (1024
# wide): where each is clicked, and a strip of its background above its
# label, pressed grey while it is the tab shown.
DASHBOARD_TABS = {
    "Metrics": ((724, 143), (689, 130, 70, 4)),
    "Connection": ((817, 143), (769, 130, 96, 4)),
    "Extensions": ((922, 143), (876, 130, 90, 4)),
}

# The application menu (the first in the menu bar) and its Quit (the
# session window's client area, the theme's sizes).
APP_MENU_AT = (48, 70)
APP_MENU_QUIT_AT = (40, 207)

# The application menu's "About Belvar ZUL…" and View's "Dashboard…" (the
# session window's client area, the theme's sizes).
MENU_ABOUT_AT = (86, 104)
MENU_VIEW_DASHBOARD_AT = (210, 147)

# File > New Window (the session window's client area, the theme's sizes).
NEW_WINDOW_AT = (155, 104)

# In the open Connection menu during a session, "Save Screenshot…" under
# "Save As…" and its label (the session window's client area, the theme's
# sizes).
MENU_SCREENSHOT_AT = (253, 237)

# View > Full Screen and its submenu's items' rows, in the window's pixels
# (the submenu opens at the right of its item, as far right as the View
# menu's labels make it wide: its items are clicked this far into it).
FULL_SCREEN_MENU_AT = (205, 220)
FULL_SCREEN_CURRENT_AT = (352, 226)
FULL_SCREEN_SELECTION_AT = (352, 256)
FULL_SCREEN_ITEM_DX = 40

# The monitor picker's tiles of three 1024x768 monitors side by side, in
# the window's pixels (the window 1024x728 on the first monitor).
PICKER_TILES_AT = ((396, 363), (511, 363), (626, 363))

# The banner's card: 300 x 300 over the middle of the desktop's view.
CARD_SIDE = 300
