"""Journeys of addresses typed by hand on the start view, as a person
writes them, mistakes included."""
from journey import Failed, Journey


def typed_address_with_a_space_says_so(viewer, server):
    """On the start view of a sign-in server, addresses typed with a space
    inside (a table of cases): "127.0.0.1 :PORT" and "my host". The start
    screen says that the address has a space in it and how it is written
    (host:port), nothing is asked of the server (no sign-in starts) and
    the window stays; the alert over it says the same, and Return
    dismisses it. The typed text is kept: End, Left past the port and
    BackSpace take the space out of the first, and Return then reaches
    the server's sign-in screen. (The screen said "Invalid domain
    character", naming neither the character nor what to type.)"""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        port = str(j.port)
        for typed, fix in ((f"127.0.0.1 :{port}", True), ("my host", False)):
            j.open_viewer(start_view=True)
            window = j.window()
            j.activate(window)
            j.wait_log("Header bar buttons: ")  # the start view is laid out
            j.type(typed)
            j.key("Return")
            j.wait_log("Start screen: Connection Error: Invalid Connection Data")
            said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
            for words in (f"\u201c{typed}\u201d has a space in it", "host:port"):
                if words not in said:
                    raise Failed(f"{typed!r}: the start screen said {said!r}, without {words!r}")
            if "Flow state: authenticating" in j.log():
                raise Failed(f"{typed!r}: a sign-in started for an address with a space")
            if j.proc.poll() is not None:
                raise Failed(f"{typed!r}: the viewer ended ({j.proc.returncode})")
            # The alert over the start view says it too; Return dismisses it.
            j.wait_log("Sheet buttons: ")
            alert = j.log().split("Alert: ")[-1]
            if f"\u201c{typed}\u201d has a space in it" not in alert:
                raise Failed(f"{typed!r}: the alert said {alert[:300]!r}")
            j.key("Return")
            j.wait_log("Sheet dismissed")
            if fix:
                j.key("End", *["Left"] * (len(port) + 1), "BackSpace", "Return")
                j.wait_log("Flow state: authenticationPrompt")
                asked = [ln for ln in j.log().splitlines() if "Connect requested: " in ln]
                if not asked or not asked[-1].endswith(f"Connect requested: 127.0.0.1:{port}"):
                    raise Failed(f"the corrected address was asked for as {asked[-1:]}")
            print(f"{typed!r}: {said.split('Start screen: ', 1)[1]}")
            j.proc.terminate()
            if j.wait_exit() != 0:
                raise Failed(f"{typed!r}: the viewer ended with status {j.proc.returncode} on SIGTERM")


def international_host_named_as_written(viewer, server):
    """The viewer opened (`--exit-on-failure`) on a link to a host name
    beyond ASCII that does not exist, "\u00e9t\u00e9-zul.invalid": it ends
    with status 2 and the failure line and the start screen say that
    "\u00e9t\u00e9-zul.invalid" could not be found and to check the host
    name, never its ASCII form "xn--t-zul-9rab.invalid", which the person
    never wrote (the resolver's form was said)."""
    host = "\u00e9t\u00e9-zul.invalid"
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(f"zul://{host}?transport=websocket", pin=False, args=["--exit-on-failure"])
        status = j.wait_exit()
        lines = [ln for ln in j.viewer_output if ln.startswith("zulviewer: ")]
        line = lines[-1] if lines else ""
        screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
        said = screen[-1] if screen else ""
        if status != 2:
            raise Failed(f"exit status {status}, not 2; output: {j.viewer_output}")
        for where, text in (("failure line", line), ("start screen", said)):
            if f"\u201c{host}\u201d" not in text or "Check the host name." not in text or "xn--" in text:
                raise Failed(f"the {where} said {text!r}, not the host as written with what to do")
        print(said.split("Start screen: ", 1)[1])


TYPED_ADDRESS_JOURNEYS = {
    "international_host_named_as_written": international_host_named_as_written,
    "typed_address_with_a_space_says_so": typed_address_with_a_space_says_so,
}
