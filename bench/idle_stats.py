#!/usr/bin/env python3
"""Linux side of the benchmark: passes the driver's output through and, on its SAMPLE lines,
reads what the three service processes cost while idle, thread by thread, from /proc.

Usage: bench_driver.exe ... | idle_stats.py ACK_DIR

A SAMPLE line reads "SAMPLE <tag> <service exe> [<exe of the build before>] <bare minimal exe>
<minimal exe with COM>": the services under test first, each compared with both yardsticks.
The processes are found by their exe name among the processes of this WINEPREFIX. Once
sampled, "<tag>.done" is written to ACK_DIR so the driver goes on. The tags "rss-<round>" are
the start and stop rounds, whose resident memory is printed at "rss-done", the median and the
least of each against each yardstick; at "idle-end" the comparison with "idle-begin" is printed.

Hand-written on purpose: psutil and pidstat count CPU time in 10 ms clock ticks and only the
main thread's context switches, too coarse and too narrow to see one wakeup of another thread
between ticks; schedstat's per-thread nanoseconds and every thread's switches see it.
"""
import os
import sys
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def find_pid(exe, prefix):
    # Wine shows the Windows path of the exe as the first word of the command line.
    wanted = exe.lower()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv0 = read(f"/proc/{entry}/cmdline").split("\0")[0].lower()
            if not (argv0.endswith("\\" + wanted) or argv0.endswith("/" + wanted)):
                continue
            if f"WINEPREFIX={prefix}" not in read(f"/proc/{entry}/environ").split("\0"):
                continue
            found.append(int(entry))
        except OSError:
            continue
    if len(found) != 1:
        sys.exit(f"idle_stats: expected one process of {exe} in {prefix}, found {found}")
    return found[0]


def status_fields(path):
    fields = {}
    for line in read(path).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def sample(pid):
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            stat = read(f"{base}/stat")
            rest = stat[stat.rindex(")") + 2:].split()
            status = status_fields(f"{base}/status")
            schedstat = read(f"{base}/schedstat").split() if os.path.exists(f"{base}/schedstat") else None
        except OSError:
            continue  # the thread ended meanwhile
        ticks = int(rest[11]) + int(rest[12])  # utime + stime
        threads[int(tid)] = {
            "name": status.get("Name", "?"),
            "cpu_ms": int(schedstat[0]) / 1e6 if schedstat else ticks * 1000.0 / CLOCK_TICKS,
            "voluntary": int(status["voluntary_ctxt_switches"]),
            "involuntary": int(status["nonvoluntary_ctxt_switches"]),
        }
    rss_kib = int(status_fields(f"/proc/{pid}/status")["VmRSS"].split()[0])
    return {"time": time.monotonic(), "threads": threads, "rss_kib": rss_kib}


def delta(first, last):
    rows = []
    for tid, now in sorted(last["threads"].items()):
        before = first["threads"].get(tid, {"cpu_ms": 0.0, "voluntary": 0, "involuntary": 0})
        rows.append((tid, now["name"], now["cpu_ms"] - before["cpu_ms"], now["voluntary"] - before["voluntary"],
                     now["involuntary"] - before["involuntary"], tid not in first["threads"]))
    gone = sorted(set(first["threads"]) - set(last["threads"]))
    return rows, gone


def ratio(a, b):
    if b == 0:
        return "      =" if a == 0 else "    inf"
    return f"{a / b:7.3f}"


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def labels(names):
    # In front of each row of a service under test: this build's, then the build before.
    return ["", "before: "][:len(names) - 2]


def report_rounds(rounds, names):
    # Resident memory of each round, the services side by side.
    print(f"\nResident memory (VmRSS, KiB) of the {len(rounds)} start and stop rounds, read from /proc")
    print(f"  {'':40s} {'service':>10s} {'bare':>10s} {'x bare':>7s} {'with COM':>10s} {'x COM':>7s}   target (x COM)")
    for prefix, exe in zip(labels(names), names):
        for label, pick, target in (("median", median, "<= 1.03"), ("least", min, "")):
            s, bare, com = (pick([r[name] for r in rounds]) for name in (exe, names[-2], names[-1]))
            print(f"  {prefix + 'VmRSS, ' + label:40s} {s:10.0f} {bare:10.0f} {ratio(s, bare)} {com:10.0f} "
                  f"{ratio(s, com)}   {target}")
    sys.stdout.flush()


def report(samples, names):
    # The real service first, then the bare yardstick and the one with the COM set-up.
    first = samples["idle-begin"]
    last = samples["idle-end"]
    seconds = last[names[0]]["time"] - first[names[0]]["time"]
    cpu_source = "schedstat" if os.path.exists("/proc/self/schedstat") else "utime+stime"
    per = []
    for exe in names:
        rows, gone = delta(first[exe], last[exe])
        per.append({
            "rows": rows,
            "gone": gone,
            "cpu": sum(r[2] for r in rows),
            "voluntary": sum(r[3] for r in rows),
            "involuntary": sum(r[4] for r in rows),
            "rss": last[exe]["rss_kib"],
            "threads": len(rows),
        })
    bare, com = per[-2], per[-1]

    def row(label, s, key, number, target):
        print(f"  {label:40s} {number(s[key])} {number(bare[key])} {ratio(s[key], bare[key])} "
              f"{number(com[key])} {ratio(s[key], com[key])}   {target}")

    ms = lambda v: f"{v:10.2f}"
    count = lambda v: f"{v:10d}"
    print(f"\nIdle window of {seconds:.1f} s, read from /proc on the Linux side (CPU from {cpu_source})")
    print(f"  {'':40s} {'service':>10s} {'bare':>10s} {'x bare':>7s} {'with COM':>10s} {'x COM':>7s}   target (x COM)")
    for prefix, s in zip(labels(names), per):
        row(prefix + "CPU time, all threads (ms)", s, "cpu", ms, "<= 1.10")
        row(prefix + "voluntary context switches", s, "voluntary", count, "equal: no thread of ours wakes")
        row(prefix + "involuntary context switches", s, "involuntary", count, "")
        row(prefix + "resident memory, VmRSS (KiB)", s, "rss", count, "<= 1.03")
        row(prefix + "threads", s, "threads", count, "")
    print("  per thread over the window: CPU ms, voluntary / involuntary switches")
    row_labels = [p.rstrip(": ") or "service" for p in labels(names)] + ["bare", "with COM"]
    for exe_figures, label in zip(per, row_labels):
        for tid, name, cpu, vol, invol, new in exe_figures["rows"]:
            note = "  (started in the window)" if new else ""
            print(f"    {label:8s} {tid:>8d} {name:16s} {cpu:9.3f} ms {vol:6d} / {invol:<6d}{note}")
        for tid in exe_figures["gone"]:
            print(f"    {label:8s} {tid:>8d} (ended in the window)")
    sys.stdout.flush()


def main():
    ack_dir = sys.argv[1]
    prefix = os.environ["WINEPREFIX"]
    samples = {}
    rounds = []
    names = None
    for line in sys.stdin:
        words = line.split()
        if len(words) not in (5, 6) or words[0] != "SAMPLE":
            sys.stdout.write(line)
            sys.stdout.flush()
            continue
        tag, names = words[1], tuple(words[2:])
        if tag == "rss-done":
            report_rounds(rounds, names)
        elif tag.startswith("rss-"):
            rounds.append({exe: sample(find_pid(exe, prefix))["rss_kib"] for exe in names})
        else:
            samples[tag] = {exe: sample(find_pid(exe, prefix)) for exe in names}
        with open(os.path.join(ack_dir, tag + ".done"), "w"):
            pass
        if tag == "idle-end" and "idle-begin" in samples:
            report(samples, names)


if __name__ == "__main__":
    main()
