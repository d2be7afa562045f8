#!/usr/bin/env python3
# zul-demo-server --redirection starts printer redirection; zul-demo-connect
# reports the printers of a private CUPS scheduler (cupsd with its own
# configuration and socket, reached through CUPS_SERVER) with its default,
# and the server prints them. Skips (77) without cupsd.
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_needed import unavailable  # noqa: E402
from scratch import scratch_tree  # noqa: E402


def start_cupsd(root):
    for sub in ("conf", "spool", "cache", "state", "tmp", "log"):
        os.makedirs(os.path.join(root, sub))
    os.chmod(root, 0o755)
    sock = os.path.join(root, "cups.sock")
    with open(os.path.join(root, "conf", "cupsd.conf"), "w") as f:
        f.write("Listen %s\nLogLevel warn\nDefaultAuthType None\nBrowsing No\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" % sock)
    with open(os.path.join(root, "conf", "cups-files.conf"), "w") as f:
        f.write("".join("%s %s/%s\n" % (k, root, v) for k, v in (
            ("ServerRoot", "conf"), ("RequestRoot", "spool"), ("CacheDir", "cache"), ("StateDir", "state"),
            ("TempDir", "tmp"), ("ErrorLog", "log/error_log"), ("AccessLog", "log/access_log"),
            ("PageLog", "log/page_log"))) + "FileDevice Yes\nSandboxing Relaxed\n")
    with open(os.path.join(root, "conf", "printers.conf"), "w") as f:
        for tag, name in (("Printer", "Office"), ("DefaultPrinter", "Lobby"), ("Printer", "Annex")):
            f.write("<%s %s>\nDeviceURI file:/dev/null\nState Idle\nAccepting Yes\n</%s>\n" % (tag, name, tag))
    cupsd = subprocess.Popen(["/usr/sbin/cupsd", "-F", "-c", os.path.join(root, "conf", "cupsd.conf"), "-s",
                              os.path.join(root, "conf", "cups-files.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, CUPS_SERVER=sock)
    deadline = time.time() + 10
    while time.time() < deadline:
        if cupsd.poll() is not None:
            break
        r = subprocess.run(["lpstat", "-p"], env=env, capture_output=True, text=True)
        if "Annex" in r.stdout:
            return cupsd, env
        time.sleep(0.05)
    cupsd.terminate()
    cupsd.wait(timeout=10)
    return None, None


def main():
    server_bin, client_bin = sys.argv[1], sys.argv[2]
    if not os.access("/usr/sbin/cupsd", os.X_OK) or shutil.which("lpstat") is None:
        unavailable("cupsd and lpstat are needed (Debian cups-daemon, cups-client)")
    with scratch_tree("zul-printers-demo-") as tmp:
        cupsd, env = start_cupsd(tmp)
        if cupsd is None:
            unavailable("the private cupsd did not start")
        server = subprocess.Popen([server_bin, "--redirection", "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        try:
            first = server.stdout.readline().split()
            if len(first) < 5 or first[0] != "listening":
                print("unexpected first line:", first)
                return 1
            url, fingerprint = first[2], first[4]
            client = subprocess.Popen([client_bin, url, "--fingerprint", fingerprint, "--seconds", "20"],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                host = os.uname().nodename
                while host.endswith(".local"):
                    host = host[:-len(".local")]
                wanted = 'printers: machine "%s" default "Lobby" "Annex" "Lobby" "Office"' % host
                deadline = time.time() + 30
                while time.time() < deadline:
                    line = server.stdout.readline()
                    if not line:
                        break
                    print(line.rstrip())
                    if line.startswith("printers: "):
                        if line.rstrip() != wanted:
                            print("expected:", wanted)
                            return 1
                        return 0
                print("the server printed no printers")
                return 1
            finally:
                # SIGINT: the client's own end (a disconnect), which removes
                # its temporary folder; SIGTERM would kill it and leave that.
                client.send_signal(signal.SIGINT)
                out, err = client.communicate(timeout=20)
                print(out)
                print(err, file=sys.stderr)
        finally:
            server.terminate()
            server.wait(timeout=10)
            cupsd.terminate()
            cupsd.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
