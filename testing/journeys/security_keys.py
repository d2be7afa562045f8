"""Security keys asked for by the server (a software key, `SoftSecurityKey`):
none plugged, PIN and touch, a PIN blocked and reset, waits that run out, a
passkey chosen, and a registration with consent, PIN and a new PIN."""
import base64
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey  # noqa: E402
from steps import (_soon, connect_and_focus, KC, key_events, no_secret_typed_reached_the_remote, security_key_answer,
                   security_key_first_pin_prompt, security_key_prompt_laid_out, SOFT_KEY_PIN,
                   type_until_recorded)  # noqa: E402
from fixtures import SoftSecurityKey  # noqa: E402


def security_key_asked_with_none_plugged(viewer, server):
    """The remote asks for a security key (`zul-demo-server --security-key
    2`: a sign-in page of the remote relaying an assertion for
    demo.zul.test, a minute to answer; the second request once the person
    types at the desktop again) on a computer with no key plugged: each
    time the window shows the prompt ("Use your security key with
    demo.zul.test", "Insert your security key and touch it.", its Cancel
    laid out: the log; the desktop's pattern gone from the window),
    answered once by Escape and once by Return on its focused Cancel (a
    table of cases); each answer reaches the server at once as a refusal
    (its record's `webauthn_response` with an error, long before the
    request's minute), the desktop comes back, the key that answered never
    reaches the remote, and a key typed then does; Alt+F4 ends the viewer
    with status 0. The request once waited unseen for its minute: nothing
    in the window said a key was asked for, and nothing could refuse it."""
    cases = [("demo-1", "Escape"), ("demo-2", "Return")]
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", str(len(cases))]) as j:
        window = connect_and_focus(j)
        for n, (request, answer) in enumerate(cases, 1):
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            asked = time.monotonic()
            j.wait_log('Sheet buttons: "Cancel"', count=n)
            j.wait_log("Security key asked for (0): demo.zul.test", count=n)
            j.wait(lambda: not j.shows_pattern(window),
                   f"showed the security key's prompt instead of the desktop for {request}", timeout=20)
            j.screenshot(window, f"security-key-{request}.png")
            mark = j.mark()
            j.activate(window)
            j.key(answer)
            got = j.wait_record(lambda e: e["event"] == "webauthn_response" and e["id"] == request,
                                f"heard the refusal of {request} ({answer} on the prompt)", mark)[0]
            took = time.monotonic() - asked
            print(f"{request} answered by {answer} after {took:.1f} s: {got['response']}")
            if "error" not in json.loads(got["response"]).get("response", {}):
                raise Failed(f"the refused request {request} was answered without an error: {got['response']}")
            if took > 45:
                raise Failed(f"the refusal of {request} came after {took:.0f} s: the request's own time-out, "
                             "not the person's answer")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after {request} was refused")
            typed = j.mark()
            type_until_recorded(j, KC["a"], typed, f"recorded a key typed after {request} was refused")
            pressed = [k for k in key_events(j.since(mark)) if k[1] == answer]
            if pressed:
                raise Failed(f"{answer}, which answered the prompt, reached the remote: {pressed}")
        j.closed_with_status_0(window, "the security key's requests were refused")


def red_above_next(j, window, name):
    """Pixels of the theme's red (error texts) in the band just above the
    shown sheet's "Next" button (where its red line stands), and where that
    button is (its centre as the log last placed it)."""
    placed = re.findall(r'Sheet buttons: "Next" (\d+),(\d+)', j.log())
    if not placed:
        raise Failed("the sheet's buttons were never placed")
    x, y = map(int, placed[-1])
    shot = j.screenshot(window, name)
    with open(shot, "rb") as f:
        parts = f.read().split(maxsplit=4)
    w, h, pixels = int(parts[1]), int(parts[2]), parts[4]
    red = 0
    for row in range(max(0, y - 70), min(h, y - 12)):
        for col in range(max(0, x - 130), min(w, x + 130)):
            r, g, b = pixels[3 * (row * w + col):3 * (row * w + col) + 3]
            red += r > 160 and g < 100 and b < 100
    return red, (x, y)


def next_security_key_request(j, request, register=False):
    """One key typed at the desktop at a time (the demo asks again at the
    first key-down after its last answer) until the server sends `request`:
    a key typed after that would land in the prompt."""
    line = f"webauthn: request {request} sent (demo.zul.test{', register' if register else ''})\n"

    def sent():
        if line in j.server_lines:
            return True
        j.tap(KC["a"])
        return _soon(lambda: line in j.server_lines)
    j.wait(sent, f"sent the security-key request {request} after a key typed at the desktop")


def security_key_pin_and_touch(viewer, server):
    """A security key with a PIN plugged in (the software key, CTAP2 through
    the viewer's own libfido2) and the remote asking for it three times
    (`--security-key 3`): each step shows what the person must do. First
    "PIN required" with the field focused (nothing typed reaches the
    remote); a wrong PIN brings it back with the red "Incorrect PIN. 2
    attempts remaining."; the right one brings "Touch your security key to
    complete request."; the key touched, the server gets the assertion,
    signed by the key's credential with the touch and PIN flags. Then the
    person cancels, at the PIN prompt by Escape (the server hears "Request
    cancelled (pin input)" at once) and at the touch prompt after the right
    PIN (it hears "Request cancelled (auth touch request)" at once: the
    key is told to stop waiting for the touch). The PIN and touch prompts
    were never shown: the request waited unseen for its time-out; the
    cancel at the touch prompt once reached the server only when the key
    gave up its wait, 20 s later."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "3"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window, mark, at = security_key_first_pin_prompt(j, key)
        plain, next_at = red_above_next(j, window, "security-key-pin.ppm")
        if plain >= 10:
            raise Failed(f"the first PIN prompt already shows red above Next ({plain} pixels)")
        j.type("0000")
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry true, 2 attempts left)",
                                          '"Next"', at)
        retry = j.wait(lambda: (lambda r: r if r[0] >= 30 else None)(red_above_next(j, window, "security-key-retry.ppm")),
                       "showed the wrong PIN's red line above Next", timeout=20)
        print(f"red pixels above Next: {plain} on the first PIN prompt (Next at {next_at}), {retry[0]} after the "
              f"wrong PIN (Next at {retry[1]})")
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"', at)
        j.screenshot(window, "security-key-touch.png")
        key.touch()
        answer = security_key_answer(j, "demo-1", mark, "heard the assertion of demo-1 after the touch")
        if "error" in answer.get("response", {}):
            raise Failed(f"demo-1 was answered with an error after the right PIN and a touch: {answer}")
        key.check_signed(answer, "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the key was touched")
        no_secret_typed_reached_the_remote(j, mark, "0" + SOFT_KEY_PIN, "demo-1")

        # (request, the PINs typed before the cancel, what the server
        # hears, within how many seconds)
        cancels = [("demo-2", [], "Request cancelled (pin input)", 10),
                   ("demo-3", [SOFT_KEY_PIN], "Request cancelled (auth touch request)", 10)]
        for n, (request, pins, heard, within) in enumerate(cancels, 1):
            next_security_key_request(j, request)
            mark = j.mark()
            at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                              '"Next"', at)
            for pin in pins:
                j.type(pin)
                j.key("Return")
                at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"',
                                                  at)
            asked = time.monotonic()
            j.key("Escape")
            j.wait_log("Security key request cancelled by the user", count=n)
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop at once after {request} was cancelled")
            answer = security_key_answer(j, request, mark, f"heard the cancel of {request}")
            took = time.monotonic() - asked
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} cancelled by the person was answered {answer}, not {heard!r}")
            if took > within:
                raise Failed(f"the cancel of {request} reached the server after {took:.0f} s")
            no_secret_typed_reached_the_remote(j, mark, "".join(pins), request)
            at = len(j.log())
        j.closed_with_status_0(window, "the security key was used and cancelled")


def security_key_pin_blocked(viewer, server):
    """The software key with a PIN and two requests from the remote: three
    wrong PINs (the prompts say 3, then 2 and 1 attempts remaining) end the
    first with the alert "Security key locked" saying "Too many invalid PIN
    attempts, you may have to re-insert the key", which the server hears as
    the request's error; the key then refuses every PIN until it is
    inserted again, so the right PIN at the second request ends it with
    "Key blocked, you may have to re-insert or reset key", shown and heard
    the same way. Return dismisses each alert and the desktop comes back;
    no PIN typed reaches the remote. The request once just ended: the
    person was never told the key took no more PINs."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window = connect_and_focus(j, env=key.env)
        cases = [("demo-1", ["1111", "2222", "3333"], "Too many invalid PIN attempts, you may have to re-insert the key"),
                 ("demo-2", [SOFT_KEY_PIN], "Key blocked, you may have to re-insert or reset key")]
        at = 0
        for n, (request, pins, heard) in enumerate(cases, 1):
            if n > 1:
                next_security_key_request(j, request)
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            mark = j.mark()
            for attempt, pin in enumerate(pins):
                asked = (f"Security key PIN asked for (retry {'true' if attempt else 'false'}, {3 - attempt} attempts "
                         "left)")
                at = security_key_prompt_laid_out(j, window, asked, '"Next"', at)
                j.type(pin)
                j.key("Return")
            at = security_key_prompt_laid_out(j, window, f"Alert: Security key locked: {heard}", '"OK"', at)
            j.screenshot(window, f"security-key-locked-{request}.png")
            answer = security_key_answer(j, request, mark, f"heard the end of {request}")
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} was answered {answer}, not {heard!r}")
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert of {request}")
            no_secret_typed_reached_the_remote(j, mark, "".join(pins), request)
            at = len(j.log())
        j.closed_with_status_0(window, "the security key's PIN was blocked")


def security_key_pin_blocked_until_reset(viewer, server):
    """The software key whose PIN has no retries left (it answers every PIN
    check "PIN blocked" until it is reset): the right PIN typed at "PIN
    required" ends the request with the alert "Security key locked" saying
    "Key blocked, you may have to re-insert or reset key", which the server
    hears as the request's error; Return dismisses it and the desktop comes
    back. The blocked key's answer was once taken as the PIN accepted: the
    window asked for a touch that could never help and the server heard
    the failed sign-in ("Pre-flight assertion failed: ... PIN blocked"),
    the person never told why."""
    heard = "Key blocked, you may have to re-insert or reset key"
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN, retries=0)
        window, mark, at = security_key_first_pin_prompt(j, key)
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        answer = security_key_answer(j, "demo-1", mark, "heard the end of demo-1")
        if answer.get("response", {}).get("error") != heard:
            raise Failed(f"demo-1 with the key's PIN blocked was answered {answer}, not {heard!r}")
        security_key_prompt_laid_out(j, window, f"Alert: Security key locked: {heard}", '"OK"', at)
        j.screenshot(window, "security-key-blocked-until-reset.png")
        j.key("Return")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the alert")
        no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, "demo-1")
        j.closed_with_status_0(window, "the security key's PIN was blocked until a reset")


def security_key_waits_that_run_out_say_so(viewer, server):
    """The software key with a PIN, and the person answering nothing: a
    sign-in's "PIN required" (`--security-key 1`), then in a second session
    a registration's consent "Security key setup" (`--security-key-register
    discouraged`), each left for its 20 s. Each prompt then gives way to
    the alert "Security key request timed out" that says what happened and
    what to do, and the server hears the step's error ("Pin request
    timedout", "Registration not confirmed"); Return dismisses the alert and
    the desktop comes back. The prompt once just vanished: the person was
    never told why."""
    # (the demo's arguments, how the prompt comes, its log line, its
    # buttons, what the person is told, what the server hears)
    cases = [
        ([], None, "Security key PIN asked for (retry false, 3 attempts left)", '"Next"',
         "No PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer.",
         "Pin request timedout"),
        (["--security-key-register", "discouraged"], "register", "Security key registration asked for: demo at Zul Demo",
         '"Next"', "The security key setup was not confirmed within 20 seconds, so it was stopped. Try again from the "
         "remote computer.", "Registration not confirmed"),
    ]
    for extra, kind, asked, buttons, told, heard in cases:
        with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"] + extra) as j:
            key = SoftSecurityKey(j, SOFT_KEY_PIN)
            window = connect_and_focus(j, env=key.env)
            mark = j.mark()
            if kind == "register":
                at = register_security_key(j, window, key, "demo-1", 0)
            else:
                j.wait(lambda: "webauthn: request demo-1 sent (demo.zul.test)\n" in j.server_lines,
                       "sent the security-key request demo-1")
                at = security_key_prompt_laid_out(j, window, asked, buttons, 0)
            answer = security_key_answer(j, "demo-1", mark, f"heard the end of demo-1 after {asked!r} was left")
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"demo-1, its prompt {asked!r} left unanswered, was answered {answer}, not {heard!r}")
            security_key_prompt_laid_out(j, window, f"Alert: Security key request timed out: {told}", '"OK"', at)
            j.screenshot(window, f"security-key-timed-out-{kind or 'pin'}.png")
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert ({asked!r})")
            j.closed_with_status_0(window, f"the security key's wait ran out ({asked!r})")


def security_key_passkey_chosen(viewer, server):
    """The software key with a PIN holds two passkeys for demo.zul.test
    ("ann" and "bob"); the remote asks twice. After the PIN and the touch
    the window asks "Choose a passkey" with the list focused, the first
    selected: Down and Return choose "bob", and the server gets the
    assertion of bob's credential (its id, its signature checked against
    bob's public key); at the second request Escape at the choice is heard
    at once as "Request cancelled (credendtial selection)" (the text as the
    remote's side has always had it). The choice was never shown: the
    request waited unseen and ended "No credential selected"."""
    users = ("ann", "bob")
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN, users)
        window = connect_and_focus(j, env=key.env)
        # (request, the keys typed at the choice, the user chosen or the
        # error heard)
        cases = [("demo-1", ["Down", "Return"], "bob", None),
                 ("demo-2", ["Escape"], None, "Request cancelled (credendtial selection)")]
        at = 0
        for n, (request, keys, chosen, heard) in enumerate(cases, 1):
            if n > 1:
                next_security_key_request(j, request)
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            mark = j.mark()
            at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                              '"Next"', at)
            j.type(SOFT_KEY_PIN)
            j.key("Return")
            at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"', at)
            key.touch()
            at = security_key_prompt_laid_out(
                j, window, f"Security key credential choice asked for: {len(users)} credentials for demo.zul.test",
                '"Next"', at)
            j.screenshot(window, f"security-key-choice-{request}.png")
            asked = time.monotonic()
            j.key(*keys)
            answer = security_key_answer(j, request, mark, f"heard the answer to {request} after the choice")
            took = time.monotonic() - asked
            if chosen:
                if "error" in answer.get("response", {}):
                    raise Failed(f"{request} was answered with an error after {chosen} was chosen: {answer}")
                key.check_signed(answer, request, chosen)
            elif answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} cancelled at the choice was answered {answer}, not {heard!r}")
            if took > 10:
                raise Failed(f"the answer to {request} reached the server {took:.0f} s after the choice")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the choice of {request}")
            no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, request)
            at = len(j.log())
        j.closed_with_status_0(window, "a passkey was chosen and a choice cancelled")


def check_registered(answer, what):
    """The new credential the server got: an attestation for the demo's
    create (its client data's type and challenge), no error."""
    response = answer.get("response", {})
    if "error" in response:
        raise Failed(f"{what} was answered with an error: {answer}")
    inner = response.get("response", {})
    if not inner.get("attestationObject") or not inner.get("clientDataJSON") or not response.get("id") \
            or response.get("id") != response.get("rawId"):
        raise Failed(f"{what}: no new credential in the answer: {answer}")
    text = inner["clientDataJSON"]
    client = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
    if client.get("type") != "webauthn.create" or client.get("challenge") != "ZGVtby1jaGFsbGVuZ2U":
        raise Failed(f"{what}: the client data is not the demo's create: {client}")


def register_security_key(j, window, key, request, at):
    """One registration up to the consent: the request sent, the key touched
    at "Insert your security key and touch it." (a registration picks its
    key by a touch), the consent "Security key setup" laid out. Returns the
    log offset after it."""
    j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test, register)\n" in j.server_lines,
           f"sent the registration request {request}")
    at = security_key_prompt_laid_out(j, window, "Security key asked for (0): Zul Demo", '"Cancel"', at)
    key.touch()
    return security_key_prompt_laid_out(j, window, "Security key registration asked for: demo at Zul Demo", '"Next"',
                                        at)


def security_key_registered_with_consent_and_pin(viewer, server):
    """The remote's sign-up page registers the software key (with a PIN)
    for demo.zul.test twice (`--security-key 2 --security-key-register
    discouraged`). Each step shows what the person must do: "Insert your
    security key and touch it." (the key touched), the consent "Security
    key setup" ("Set up your security key to sign in to Zul Demo as demo"),
    Return answers Next, then "PIN required", then "Touch your security key
    to complete request."; once touched the server gets the new credential
    (an attestation for its create). At the second request Escape at the
    consent is heard at once as "Registration not confirmed". The consent
    was never shown: every registration waited unseen and ended so."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2", "--security-key-register",
                                  "discouraged"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window = connect_and_focus(j, env=key.env)
        at = 0
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-1", at)
        j.screenshot(window, "security-key-consent.png")
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                          '"Next"', at)
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): Zul Demo", '"Cancel"', at)
        key.touch()
        check_registered(security_key_answer(j, "demo-1", mark, "heard the new credential of demo-1"), "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the registration")
        no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, "demo-1")

        next_security_key_request(j, "demo-2", register=True)
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-2", len(j.log()))
        asked = time.monotonic()
        j.key("Escape")
        answer = security_key_answer(j, "demo-2", mark, "heard the refused consent of demo-2")
        if answer.get("response", {}).get("error") != "Registration not confirmed":
            raise Failed(f"demo-2, whose consent was refused, was answered {answer}")
        if time.monotonic() - asked > 10:
            raise Failed("the refused consent reached the server only after its wait ran out")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the refused consent")
        no_secret_typed_reached_the_remote(j, mark, "", "demo-2")
        j.closed_with_status_0(window, "the security key was registered and a registration refused")


def security_key_new_pin_set_at_registration(viewer, server):
    """A registration that must verify the person (`--security-key-register
    required`) with the software key that has no PIN yet: after the touch
    and the consent the window asks "Set up a new PIN for your security
    key" with "New PIN" focused; the PIN typed there, Tab, the same in
    "Confirm new PIN" and Return set it on the key, the touch prompt
    follows, and the server gets the new credential. The new-PIN prompt was
    never shown: the request waited unseen and ended "Pin request
    timeout"."""
    new_pin = "246813"
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1", "--security-key-register",
                                  "required"]) as j:
        key = SoftSecurityKey(j, "")
        window = connect_and_focus(j, env=key.env)
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-1", 0)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key new PIN asked for", '"Next"', at)
        j.screenshot(window, "security-key-new-pin.png")
        j.type(new_pin)
        j.key("Tab")
        j.type(new_pin)
        j.key("Return")
        j.wait_log("Security key new PIN given")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): Zul Demo", '"Cancel"', at)
        key.touch()
        check_registered(security_key_answer(j, "demo-1", mark, "heard the new credential of demo-1"), "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the registration")
        no_secret_typed_reached_the_remote(j, mark, new_pin + "\t", "demo-1")
        j.closed_with_status_0(window, "a new PIN was set as the key was registered")


SECURITY_KEYS_JOURNEYS = {
    "security_key_asked_with_none_plugged": security_key_asked_with_none_plugged,
    "security_key_pin_and_touch": security_key_pin_and_touch,
    "security_key_pin_blocked": security_key_pin_blocked,
    "security_key_pin_blocked_until_reset": security_key_pin_blocked_until_reset,
    "security_key_waits_that_run_out_say_so": security_key_waits_that_run_out_say_so,
    "security_key_passkey_chosen": security_key_passkey_chosen,
    "security_key_registered_with_consent_and_pin": security_key_registered_with_consent_and_pin,
    "security_key_new_pin_set_at_registration": security_key_new_pin_set_at_registration,
}
