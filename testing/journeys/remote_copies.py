"""The remote computer's clipboard as a person meets it when things
change under it: the server's clipboard policy changed during the session
(`zul-demo-server --clipboard-policy-file`), judged by what local programs
paste (xclip), the server's record, the session's notices and the viewer's
exit status."""
import os

from journey import Failed, Journey, need_tools


def clipboard_policy_changed_mid_session_said(viewer, server):
    """The server's clipboard policy changed during the session
    (`zul-demo-server --clipboard-policy-file`, its new lists sent with no
    new iteration), a table of steps in one session from sharing both ways:
    off, then to-client, then both again. Each change is said once in the
    session's notices ("Clipboard Not Shared", "Clipboard Shared One Way"
    with which way, "Clipboard Shared" when it shares both ways again), and
    a text copied here and brought to the session window reaches the server
    only while the policy takes one. The change was heard and nothing was
    said: copy and paste just stopped working."""
    import journeys as J
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    told = {"off": "Notice: Clipboard Not Shared: The remote computer does not share the clipboard in this session",
            "to-client": "Notice: Clipboard Shared One Way: The remote computer takes nothing copied on this computer",
            "both": "Notice: Clipboard Shared: The remote computer shares its clipboard again"}
    with Journey(viewer, server, pixels=False) as j:
        policy_file = os.path.join(j.home.root, "policy")
        with open(policy_file, "w") as f:
            f.write("both\n")
        j.stop_server()
        j.server_args = ["--clipboard-policy-file", policy_file]
        j.start_server()
        other = J.OtherProgram(j)
        rows = []
        try:
            window = J.connect_and_focus(j)
            j.wait_log("Server clipboard policy: ", timeout=10)
            for n, policy in enumerate(("off", "to-client", "both")):
                said = j.server_lines.count(f"clipboard: policy now {policy}\n")
                with open(policy_file, "w") as f:
                    f.write(policy + "\n")
                j.wait(lambda: j.server_lines.count(f"clipboard: policy now {policy}\n") > said,
                       f"the server changed its policy to {policy}")
                j.wait_log(told[policy], timeout=10)
                # A copy here brought to the session: taken only where the
                # policy takes one.
                other.activate()
                mark = j.mark()
                text = f"Copied here under {policy} ({n})"
                J.copy_locally(j, text)
                j.activate(window)
                j.wait_record(lambda e: e["event"] == "clipboard_offer", f"offered the local text ({policy})", mark)
                if policy == "both":
                    j.wait_record(lambda e: e["event"] == "clipboard_data" and e.get("text") == text,
                                  f"sent the local text ({policy})", mark)
                elif J._soon(lambda: any(e["event"] == "clipboard_data" for e in j.since(mark)), timeout=2):
                    raise Failed(f"the server got a text while its policy was {policy}")
                rows.append(f"{policy:10} said: {told[policy].split(': ', 2)[1]!r}")
            log = j.log()
            counts = {p: log.count(line) for p, line in told.items()}
            if any(c != 1 for c in counts.values()):
                raise Failed(f"the changes were said {counts} times, not once each")
            j.closed_with_status_0(window, "the policy changes")
        finally:
            other.close()
        print("\n".join(rows))


REMOTE_COPY_JOURNEYS = {
    "clipboard_policy_changed_mid_session_said": clipboard_policy_changed_mid_session_said,
}
