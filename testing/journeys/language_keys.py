"""Keyboard journeys: the input-mode keys of the Japanese and the Korean
keyboards, which switch a remote input method between letters and kana or
Hangul, typed into the session as a person on such a keyboard does."""
import subprocess
import time

from journey import Failed, Journey, need_tools

# X keycodes (evdev + 8) of the keys pressed, and the keysym each layout
# gives them.
LETTER_A = 38
CASES = [
    # layout, what the person presses, X keycode, the key the server must get
    ("jp", "Muhenkan (left of the space bar)", 102, "Eisu"),
    ("jp", "Henkan (right of the space bar)", 100, "Hiragana"),
    ("jp", "Katakana/Hiragana", 101, "Hiragana"),
    ("kr", "Hangul", 130, "Hiragana"),
    ("kr", "Hanja", 131, "Eisu"),
]


def key_events(events):
    return [(e["action"], e.get("name", e.get("text"))) for e in events if e["event"] == "key"]


def keys_after(j, mark, want, within=2.0, settle=0.3):
    """The key events recorded since `mark`, once `want` of them came (or
    `within` seconds went by) and `settle` more seconds passed, for a
    doubled one to show."""
    end = time.monotonic() + within
    while time.monotonic() < end and len(key_events(j.since(mark))) < want:
        time.sleep(0.02)
    time.sleep(settle)
    return key_events(j.since(mark))


def language_keys_reach_the_remote(viewer, server):
    """With the Japanese and the Korean layout (`setxkbmap`), each input-mode
    key pressed and let go reaches the server as its language key, down and
    up once (Muhenkan and Hanja as "Eisu", Henkan, Katakana/Hiragana and
    Hangul as "Hiragana"), and the letter typed after it arrives plain: the
    Japanese keys sent nothing, so that the remote input method could not be
    switched, and the Korean ones went down twice and up once."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows, bad = [], []
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "opened the input channel")
        window = j.window()
        j.activate(window)
        # The keyboard may reach the view a moment after the window shows.
        mark = j.mark()

        def typed():
            j.tap(LETTER_A)
            time.sleep(0.3)
            return key_events(j.since(mark))
        j.wait(typed, "recorded a letter typed into the activated window")
        layout = None
        for name, what, code, expected in CASES:
            if name != layout:
                subprocess.run(["setxkbmap", name], env=j.home.env, check=True, timeout=10)
                layout = name
                # The viewer tells the server the new layout at the next key.
                mark = j.mark()
                j.tap(LETTER_A)
                keys_after(j, mark, 2)
            mark = j.mark()
            j.tap(code)
            got = keys_after(j, mark, 2)
            want = [("down", expected), ("up", expected)]
            mark = j.mark()
            j.tap(LETTER_A)
            after = keys_after(j, mark, 2)
            ok = got == want and after == [("down", "a"), ("up", "a")]
            rows.append((f"{name}: {what}", got, after, ok))
            if not ok:
                bad.append(rows[-1])
    for label, got, after, ok in rows:
        print(f"{'ok  ' if ok else 'FAIL'} {label:40} {got}, then a: {after}")
    if bad:
        raise Failed(f"the input-mode keys reached the server wrong: {bad}")


LANGUAGE_KEY_JOURNEYS = {
    "language_keys_reach_the_remote": language_keys_reach_the_remote,
}
