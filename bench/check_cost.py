#!/usr/bin/env python3
"""The job check's own cost, beside the service's: a monitor runs TovrinJobCheck.exe every
minute on every server, so one run's wall time and peak resident memory are what it costs.

Usage: check_cost.py WINE WINESERVER BIN_DIR    (in the benchmark's WINEPREFIX, after the driver)

Installs the service with -Service and an Interval setting of 30 minutes, starts it (no tick is
due in the window), writes a record of a successful run, and runs, ROUNDS times each in turn: the check, the check with
--prometheus (as the scheduled task runs it), and, as the floor every Wine program pays, Wine's
own `reg query` of the same key. Each is timed from the Linux side, Wine's process start
included, as a monitoring agent pays it; its peak resident memory is the process's VmHWM. Beside
them the service's resident memory (VmRSS) read from /proc at the same time. Prints figures;
judges nothing.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_stats import find_pid, median, status_fields  # noqa: E402

ROUNDS = 8
SERVICE = "Marl Orvanta Generate Self Billed Invoice Service"
EXE = "TovrinGenerateSBInvSVC.EXE"
CHECK = "TovrinJobCheck.exe"
STATUS_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TovrinGenerateSBInvSVC\Status"
METRICS = r"C:\textfile\tovrin_job.prom"
STEP_SECONDS = 60


def measured(argv):
    """(wall ms, peak resident KiB, exit code, output) of one run of ARGV. The peak is the
    process's VmHWM, read from /proc until it ends: the rusage of a child started from Python
    would count Python's own pages, which the child's first image shares."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    peak = 0
    # The wine launcher execs the loader in the same process, so one pid holds the whole run.
    while proc.poll() is None:
        try:
            hwm = status_fields(f"/proc/{proc.pid}/status").get("VmHWM")
        except OSError:
            hwm = None
        if hwm:
            peak = max(peak, int(hwm.split()[0]))
        time.sleep(0.0005)
    wall = (time.monotonic() - start) * 1000.0
    out = proc.stdout.read()
    return wall, peak, proc.returncode, out.decode(errors="replace")


def wine(*args):
    return subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=STEP_SECONDS)


def utc(offset_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset_seconds))


def wait_for_state(state):
    deadline = time.monotonic() + STEP_SECONDS
    while time.monotonic() < deadline:
        if state in wine("sc", "query", SERVICE).stdout:
            return
        time.sleep(0.5)
    sys.exit(f"check_cost: the service did not reach {state}")


def main():
    # The driver's session ends first (its server lingers a moment), then a session of our own
    # stays up across the runs, so that each run is one process start, as on a server.
    subprocess.run([WINESERVER, "-w"], timeout=STEP_SECONDS)
    subprocess.run([WINESERVER, "-p"], check=True, timeout=STEP_SECONDS)
    # The session's first process starts its services, which keep its standard handles: none of
    # ours, or no later output would ever end.
    subprocess.run([WINE, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=STEP_SECONDS)
    if wine(os.path.join(BIN, EXE), "-Service").returncode != 0:
        sys.exit("check_cost: -Service failed")
    wine("reg", "add", r"HKLM\SYSTEM\CurrentControlSet\Services\TovrinGenerateSBInvSVC\Parameters", "/v",
         "Interval", "/t", "REG_DWORD", "/d", "30", "/f")
    wine("sc", "start", SERVICE)
    wait_for_state("RUNNING")
    for name, offset in (("LastRunStart", -40), ("LastRunEnd", -30), ("LastSuccess", -30)):
        wine("reg", "add", STATUS_KEY, "/v", name, "/t", "REG_SZ", "/d", utc(offset), "/f")
    wine("reg", "add", STATUS_KEY, "/v", "LastRunResult", "/t", "REG_DWORD", "/d", "0", "/f")
    wine("cmd", "/c", "mkdir", r"C:\textfile")

    check = os.path.join(BIN, CHECK)
    kinds = (("TovrinJobCheck.exe", [WINE, check]),
             ("TovrinJobCheck.exe --prometheus", [WINE, check, "--prometheus", METRICS]),
             ("reg query of the record (floor)", [WINE, "reg", "query", STATUS_KEY]))
    for _, argv in kinds:  # the first run of each loads what the later ones find cached
        measured(argv)
    figures = {label: [] for label, _ in kinds}
    line = ""
    for _ in range(ROUNDS):
        for label, argv in kinds:
            wall, rss, code, out = measured(argv)
            figures[label].append((wall, rss))
            if argv[1:] == [check]:
                line = f"exit code {code}: {out.strip()}"
    service_rss = int(status_fields(f"/proc/{find_pid(EXE, os.environ['WINEPREFIX'])}/status")["VmRSS"].split()[0])

    print(f"\nJob check, one run, {ROUNDS} runs each, timed from the Linux side (Wine's process start included)")
    print(f"  {'':36s} {'wall ms':>9s} {'least':>9s} {'peak KiB':>10s} {'least':>9s}")
    print(f"  {'':36s} {'median':>9s} {'':>9s} {'median':>10s} {'':>9s}")
    for label, rows in figures.items():
        walls = [w for w, _ in rows]
        rsss = [r for _, r in rows]
        print(f"  {label:36s} {median(walls):9.1f} {min(walls):9.1f} {median(rsss):10.0f} {min(rsss):9.0f}")
    print(f"  {'the service beside it, VmRSS now':36s} {'':9s} {'':9s} {service_rss:10d}")
    print(f"  the check said: {line}")
    sys.stdout.flush()

    wine("sc", "stop", SERVICE)
    wait_for_state("STOPPED")
    wine(os.path.join(BIN, EXE), "-UnregServer")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    WINE, WINESERVER, BIN = sys.argv[1:]
    main()
