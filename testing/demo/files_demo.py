#!/usr/bin/env python3
# zul-demo-server --files DIR offers a folder; zul-demo-connect lists it and
# downloads a file from it into a download folder, and the saved bytes are
# the served ones.
import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import scratch_tree  # noqa: E402


def main():
    server_bin, client_bin = sys.argv[1], sys.argv[2]
    with scratch_tree("zul-files-demo-") as tmp:
        served = os.path.join(tmp, "served")
        downloads = os.path.join(tmp, "downloads")
        os.makedirs(os.path.join(served, "sub"))
        os.makedirs(downloads)
        payload = b"hello from the file storage\n" * 1000
        with open(os.path.join(served, "a.txt"), "wb") as f:
            f.write(payload)
        server = subprocess.Popen([server_bin, "--files", served, "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        try:
            first = server.stdout.readline().split()
            if len(first) < 5 or first[0] != "listening":
                print("unexpected first line:", first)
                return 1
            url, fingerprint = first[2], first[4]
            client = subprocess.run(
                [client_bin, url, "--fingerprint", fingerprint, "--seconds", "0", "--list", "/", "--download",
                 "/a.txt", "--download-folder", downloads],
                capture_output=True, text=True, timeout=60)
            print(client.stdout)
            print(client.stderr, file=sys.stderr)
            if client.returncode != 0:
                print("client exit status", client.returncode)
                return 1
            lines = client.stdout.splitlines()
            for wanted in ("entry: /a.txt %d" % len(payload), "entry: /sub 0"):
                if wanted not in lines:
                    print("missing:", wanted)
                    return 1
            saved = [l for l in lines if l.startswith("downloaded: ")]
            if len(saved) != 1:
                print("no download line")
                return 1
            path = saved[0].split()[1]
            if os.path.dirname(path) != downloads:
                print("saved outside the download folder:", path)
                return 1
            with open(path, "rb") as f:
                if f.read() != payload:
                    print("the saved bytes differ")
                    return 1
            if sorted(os.listdir(downloads)) != ["a.txt"]:
                print("unexpected files:", os.listdir(downloads))
                return 1
            return 0
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
