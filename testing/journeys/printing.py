"""Printing journeys: a document the remote session prints reaches a local
printer. The printers are those of a private CUPS scheduler (cupsd with its
own configuration and socket, reached through CUPS_SERVER) whose queues
write each job's document into a folder; the server is
`zul-demo-server --print-job PDF`, which announces one job once the viewer
reported its printers and serves the document when the viewer asks."""
import os
import shutil
import subprocess
import time

from journey import Failed, Journey
import peer_needed
from processes import end_process
from scratch import scratch_folder, remove_scratch  # noqa: E402

TITLE = "Demo Print Job"
TEXT = "Printed from the remote session"


def one_page_pdf(text):
    """A one-page PDF showing `text` in Helvetica (its cross-reference table
    with the objects' byte offsets)."""
    stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = b"%PDF-1.4\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


class PrivateCups:
    """cupsd on a socket of its own with the queues `queues` (the first the
    default); each writes a job's document to out/<queue>.<job number>."""

    def __init__(self, queues):
        self.queues = queues

    def __enter__(self):
        if not os.access("/usr/sbin/cupsd", os.X_OK) or shutil.which("lpstat") is None:
            peer_needed.unavailable("cupsd and lpstat are needed (Debian cups-daemon, cups-client)")
        self.root = scratch_folder("zul-cups-")
        r = self.root
        for sub in ("conf", "spool", "cache", "state", "tmp", "log", "out", "bin/backend"):
            os.makedirs(os.path.join(r, sub))
        os.chmod(r, 0o755)
        os.chmod(os.path.join(r, "out"), 0o777)
        self.socket = os.path.join(r, "cups.sock")
        with open(os.path.join(r, "conf", "cupsd.conf"), "w") as f:
            f.write(f"Listen {self.socket}\nLogLevel warn\nDefaultAuthType None\nBrowsing No\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n</Policy>\n")
        with open(os.path.join(r, "conf", "cups-files.conf"), "w") as f:
            f.write("".join(f"{k} {r}/{v}\n" for k, v in (
                ("ServerRoot", "conf"), ("RequestRoot", "spool"), ("CacheDir", "cache"), ("StateDir", "state"),
                ("TempDir", "tmp"), ("ErrorLog", "log/error_log"), ("AccessLog", "log/access_log"),
                ("PageLog", "log/page_log"), ("ServerBin", "bin"))) + "Sandboxing Relaxed\n")
        # The scheduler's own programs, with a backend of ours that writes
        # the document to the path of its device URI and the job number.
        for name in os.listdir("/usr/lib/cups"):
            if name != "backend":
                os.symlink(os.path.join("/usr/lib/cups", name), os.path.join(r, "bin", name))
        backend = os.path.join(r, "bin", "backend", "capture")
        with open(backend, "w") as f:
            f.write("#!/bin/sh\n[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
                    "out=\"${DEVICE_URI#capture:}.$1\"\n"
                    "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\"; else cat > \"$out.part\"; fi\n"
                    "mv \"$out.part\" \"$out\"\n")
        os.chmod(backend, 0o755)
        with open(os.path.join(r, "conf", "printers.conf"), "w") as f:
            for n, queue in enumerate(self.queues):
                tag = "DefaultPrinter" if n == 0 else "Printer"
                f.write(f"<{tag} {queue}>\nDeviceURI capture:{r}/out/{queue}\nState Idle\nAccepting Yes\n</{tag}>\n")
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-F", "-c", os.path.join(r, "conf", "cupsd.conf"), "-s",
                                      os.path.join(r, "conf", "cups-files.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, CUPS_SERVER=self.socket)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            listed = subprocess.run(["lpstat", "-p"], env=self.env, capture_output=True, text=True).stdout
            if all(q in listed for q in self.queues):
                return self
            time.sleep(0.05)
        log = open(os.path.join(r, "log", "error_log")).read() if os.path.exists(os.path.join(r, "log", "error_log")) \
            else ""
        self.__exit__(None, None, None)
        peer_needed.unavailable(f"the private cupsd did not start: {log[-300:]}")

    def printed(self, queue):
        """The documents the queue wrote, oldest first."""
        out = os.path.join(self.root, "out")
        return sorted(os.path.join(out, n) for n in os.listdir(out)
                      if n.startswith(queue + ".") and not n.endswith(".part"))

    def __exit__(self, *exc):
        end_process(self.proc)
        remove_scratch(self.root)
        return False


def pdf_text(path):
    return subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True).stdout


def print_dialog_windows(j):
    """The print dialogs shown (each titled with the job)."""
    return j.windows(TITLE)


def print_dialog(j):
    return (print_dialog_windows(j) or [None])[0]


def need_pdftotext():
    if shutil.which("pdftotext") is None:
        peer_needed.unavailable("pdftotext is needed (Debian poppler-utils)")


def job_document(cups):
    """The one-page document the server prints, in the private CUPS's
    folder."""
    pdf = os.path.join(cups.root, "document.pdf")
    with open(pdf, "wb") as f:
        f.write(one_page_pdf(TEXT))
    return pdf

def printed_by_the_session_reaches_the_local_printer(viewer, server):
    """The session prints a document (the server announces a job on the
    printer the viewer reported as its default): the viewer reports the
    local queues in CUPS's order with the default, fetches the document,
    shows the print dialog titled with the job and that printer chosen;
    Return prints it there (the queue's output holds the document's text),
    the downloaded copy is deleted, and the viewer ends with status 0 on
    Alt+F4."""
    need_pdftotext()
    with PrivateCups(["Office", "Annex"]) as cups:
        pdf = job_document(cups)
        with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf]) as j:
            j.home.env["CUPS_SERVER"] = cups.socket
            j.open_viewer()
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            j.wait(lambda: said("printers: machine "), "reported the local printers to the server", timeout=30)
            line = next(l for l in j.server_lines if l.startswith("printers: "))
            print(line.rstrip())
            if not line.rstrip().endswith('default "Office" "Annex" "Office"'):
                raise Failed(f"the printers reported are not CUPS's queues with its default: {line.rstrip()}")
            j.wait(lambda: said("printer: serving print-1"), "fetched the document of the announced print job",
                   timeout=30)
            dialog = j.wait(lambda: print_dialog(j), "showed the print dialog of the job", timeout=30)
            # GTK lists the printers as CUPS answers; the job's printer is
            # chosen once it is listed.
            time.sleep(2.0)
            j.screenshot(dialog, os.path.abspath("print-dialog.png"))
            j.activate(dialog)
            j.key("Return")
            j.wait(lambda: cups.printed("Office") or cups.printed("Annex"), "printed the document on a local queue",
                   timeout=30)
            office, annex = cups.printed("Office"), cups.printed("Annex")
            if annex or len(office) != 1:
                raise Failed(f"the job went to {annex and 'Annex' or 'Office'} ({office + annex}), "
                             "not once to the printer it was sent to (Office)")
            text = pdf_text(office[0])
            if TEXT not in text:
                raise Failed(f"the printed document does not hold the session's text: {text[:200]!r}")
            j.wait_log("Print operation completed successfully")
            printing = [l for l in j.log().splitlines() if "Printing file " in l]
            kept = [p for p in (l.split("Printing file ", 1)[1].rsplit(" on ", 1)[0] for l in printing)
                    if os.path.exists(p)]
            j.wait(lambda: not [p for p in kept if os.path.exists(p)], "deleted the downloaded document", timeout=10)
            window = j.window()
            j.activate(window)
            j.alt_f4(window)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"the viewer ended with status {status}")
            print(f"ok: printed on Office ({os.path.getsize(office[0])} bytes), the viewer ended with status 0")


PRINTING_JOURNEYS = {
    "printed_by_the_session_reaches_the_local_printer": printed_by_the_session_reaches_the_local_printer,
}


def print_job_for_a_printer_gone(viewer, server):
    """The server prints on a printer this computer does not have
    ("Basement", one gone since): the print dialog still shows for the job
    and Return prints it on the default printer (Office). Then, in a new
    session, the window is closed (Alt+F4) while the next job's print
    dialog is open: the viewer ends with status 0, nothing is printed, and
    the fetched document is not left in the download folder. A third
    session's dialog cancelled with Escape prints nothing, leaves nothing,
    and the session goes on."""
    need_pdftotext()
    with PrivateCups(["Office", "Annex"]) as cups:
        pdf = job_document(cups)
        with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf, "--print-job-printer", "Basement"],
                     pixels=False) as j:
            j.home.env["CUPS_SERVER"] = cups.socket
            downloads = os.path.join(j.home.root, "Downloads")
            j.open_viewer()
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            j.wait(lambda: said("printer: serving print-1"), "fetched the document of the job for Basement",
                   timeout=30)
            dialog = j.wait(lambda: print_dialog(j), "showed the print dialog of the job for Basement", timeout=30)
            time.sleep(2.0)
            j.activate(dialog)
            j.key("Return")
            j.wait(lambda: cups.printed("Office"), "printed the job for the missing printer on the default one",
                   timeout=30)
            if cups.printed("Annex") or TEXT not in pdf_text(cups.printed("Office")[0]):
                raise Failed(f"the job went elsewhere or lost its text: {cups.printed('Office')}, "
                             f"{cups.printed('Annex')}")
            window = j.window()
            j.activate(window)
            j.alt_f4(window)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode}")

            # A second session: its job's dialog open, the window closed.
            j.open_viewer()
            j.wait(lambda: said("printer: serving print-2"), "fetched the second session's document", timeout=30)
            j.wait(lambda: print_dialog(j), "showed the second job's print dialog", timeout=30)
            left = os.listdir(downloads) if os.path.isdir(downloads) else []
            print("download folder while the dialog is open:", left)
            time.sleep(1.0)
            window = j.window()
            j.activate(window)
            j.alt_f4(window)
            try:
                status = j.wait_exit(timeout=20)
            except Failed:
                raise Failed("the viewer was still running 20 s after its window was closed with a print dialog "
                             f"open (windows named {TITLE!r}: {j.windows(TITLE)})")
            left = os.listdir(downloads) if os.path.isdir(downloads) else []
            print(f"closed with the dialog open: status {status}, download folder {left}, "
                  f"printed {cups.printed('Office') + cups.printed('Annex')}")
            if status != 0:
                raise Failed(f"the viewer ended with status {status} when closed with a print dialog open")
            if len(cups.printed("Office")) != 1 or cups.printed("Annex"):
                raise Failed("a job was printed though its dialog was never answered")
            if left:
                raise Failed(f"the fetched print document was left in the download folder: {left}")

            # A third session: the dialog cancelled with Escape.
            j.open_viewer()
            j.wait(lambda: said("printer: serving print-3"), "fetched the third session's document", timeout=30)
            dialog = j.wait(lambda: print_dialog(j), "showed the third job's print dialog", timeout=30)
            time.sleep(1.0)
            j.activate(dialog)
            j.key("Escape")
            j.wait_log("Print operation was canceled", timeout=15)
            j.wait(lambda: not (os.listdir(downloads) if os.path.isdir(downloads) else []),
                   "deleted the document of the cancelled job", timeout=10)
            if len(cups.printed("Office")) != 1 or cups.printed("Annex"):
                raise Failed("the cancelled job was printed")
            window = j.window()
            j.typed_key_reaches_the_server(window, "the print dialog was cancelled")
            j.alt_f4(window)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} after a cancelled print")
            print("ok: the job for the missing printer printed on Office; closed with a dialog open, status 0, "
                  "nothing left; a cancelled dialog printed nothing and left nothing")


PRINTING_JOURNEYS["print_job_for_a_printer_gone"] = print_job_for_a_printer_gone


def print_service_gone_says_so(viewer, server):
    """The print service of this computer stops (cupsd ends) while the
    session's print dialog is open; the person presses Print (Return): the
    job reaches no printer, and the window says so, once, in the session's
    notices: "Could not print 'Demo Print Job'." with the reason and what to
    do (the log's `Notice:` line; it was a warning in the log alone, the
    dialog simply gone). The fetched document is deleted, and the session
    goes on: a typed key reaches the server and Alt+F4 ends the viewer with
    status 0."""
    need_pdftotext()
    with PrivateCups(["Office", "Annex"]) as cups:
        pdf = job_document(cups)
        with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf]) as j:
            j.home.env["CUPS_SERVER"] = cups.socket
            downloads = os.path.join(j.home.root, "Downloads")
            j.open_viewer()
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            j.wait(lambda: said("printer: serving print-1"), "fetched the document of the print job", timeout=30)
            dialog = j.wait(lambda: print_dialog(j), "showed the print dialog of the job", timeout=30)
            time.sleep(2.0)
            end_process(cups.proc)
            time.sleep(0.5)
            j.activate(dialog)
            j.key("Return")
            j.wait_log("Failed to print file", timeout=30)
            notice = f"Notice: Could not print '{TITLE}'.: It did not reach the printer ("
            try:
                j.wait_log(notice, timeout=10)
            except Failed:
                raise Failed("the job that reached no printer was not said in the window: "
                             f"{[l for l in j.log().splitlines() if 'print' in l.lower()][-3:]}")
            line = next(l for l in j.log().splitlines() if notice in l)
            if "Check that the printer and this computer's print service (CUPS) are running" not in line:
                raise Failed(f"the notice does not say what to do: {line}")
            if j.log().count(notice) != 1:
                raise Failed(f"the notice came {j.log().count(notice)} times")
            if cups.printed("Office") or cups.printed("Annex"):
                raise Failed("a document was printed with the print service gone")
            j.wait(lambda: not (os.listdir(downloads) if os.path.isdir(downloads) else []),
                   "deleted the document of the job that was not printed", timeout=10)
            window = j.window()
            j.typed_key_reaches_the_server(window, "the failed print")
            j.closed_with_status_0(window, "a print that failed")
            print("ok:", line.split("Notice: ", 1)[1])


PRINTING_JOURNEYS["print_service_gone_says_so"] = print_service_gone_says_so
