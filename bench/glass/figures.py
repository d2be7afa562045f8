"""The figures of a glass-to-glass run: its columns, and each peer's ratios
to ours. bench/glass/glass.py prints them; scripts/bench-tables makes
docs/performance.md's tables from a kept run with the same code (this file
needs no X server or Xlib)."""
import statistics

COLUMNS = [("median_ms", "median ms", True), ("p99_ms", "p99 ms", True), ("key_kbytes", "KB a key", True),
           ("server_cpu_pct", "server CPU %", True),
           ("client_cpu_pct", "client CPU %", True), ("mbytes_per_s", "MB/s", True), ("fps", "fps", False),
           ("idle_cpu_s_min", "idle CPU-s/min", True), ("idle_wakeups_s", "idle wake-ups/s", True),
           ("idle_in_bps", "idle B/s in", True), ("idle_out_bps", "idle B/s out", True)]
SYSTEMS = ["zul", "rdp", "vnc", "xpra"]


def ratios(all_rows, runs):
    """{peer: {column: median over the runs of peer / zul (fps: zul / peer)}}:
    over the runs where both have the figure."""
    out = {}
    for name in SYSTEMS[1:]:
        for key, _, lower_better in COLUMNS:
            seen = []
            for run in runs:
                ours = next((r for r in all_rows if r["system"] == "zul" and r["run"] == run), {})
                theirs = next((r for r in all_rows if r["system"] == name and r["run"] == run), {})
                if ours.get(key, 0) > 0 and theirs.get(key, 0) > 0:
                    seen.append(theirs[key] / ours[key] if lower_better else ours[key] / theirs[key])
            if seen:
                out.setdefault(name, {})[key] = statistics.median(seen)
    return out
