#!/usr/bin/python3
"""200 concurrent ping series of the agent beside fping on the same targets, in one run.

    /usr/bin/python3 bench/ping_bench.py [--series N] [--count C] [--interval MS] [--runs R]

Both ping the same loopback addresses (127.3.x.y, one per series) inside a network namespace
made for the run and deleted at its end (root needed). The agent side is build-bench's
bench_ping: one thread per series running the ping request's series routine, as the agent's
workers do. fping sends the same number of echoes to the same targets with the same period
per target. Each side's CPU time (user + system, from the child's resource usage) and wall
time are printed side by side, best of R runs, with the agent/fping CPU ratio, and the part
of the agent's CPU time that is only the start and end of one worker thread per series.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-bench"), "-G", "Ninja",
                    "-DJOV_BENCH=ON", "-DJOV_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build-bench"), "--target",
                    "bench_ping"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build-bench", "bench", "bench_ping")


def measure(ns, argv, env=None):
    """Runs argv in the namespace: (wall ms, cpu ms, stdout, stderr)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.run(["ip", "netns", "exec", ns] + argv, env=env, capture_output=True,
                       text=True)
    wall = (time.monotonic() - t0) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000
    return wall, cpu, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=200)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--interval", type=int, default=200, help="ms between a series' packets")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("ping_bench: root is needed for the namespace and raw sockets")

    print("building bench_ping (Release) ...")
    bench = build()
    targets = ["127.3.%d.%d" % (i // 250, i % 250 + 1) for i in range(a.series)]
    ns = "jovbench-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, JOV_PING_TARGETS=",".join(targets), JOV_PING_COUNT=str(a.count),
                   JOV_PING_INTERVAL=str(a.interval), JOV_PING_TIMEOUT="2000")
        # fping sends to the next target every millisecond and to the same one every
        # --interval ms, so a round over all targets fits in one period for 200 targets.
        fping = ["fping", "-q", "-c", str(a.count), "-p", str(a.interval), "-i", "1",
                 "-t", "2000", "-b", "56"] + targets
        best = {"agent": None, "threads": None, "fping": None}
        for _ in range(a.runs):
            wall, cpu, out, err = measure(
                ns, [bench, "--benchmark_format=csv", "--benchmark_filter=BM_ConcurrentPingSeries"],
                env)
            m = re.search(r'BM_ConcurrentPingSeries.*?,(\d+(?:\.\d+)?),(\d+(?:\.\d+)?),"?"?,?', out)
            sent = received = None
            row = [l for l in out.splitlines() if l.startswith('"BM_') or l.startswith("BM_")]
            if row:
                fields = row[-1].split(",")
                nums = [f for f in fields if re.fullmatch(r"\d+(\.\d+)?", f)]
                if len(nums) >= 2:
                    sent, received = int(float(nums[-2])), int(float(nums[-1]))
            if "error" in out.lower() and "not every" in out:
                received = received if received is not None else -1
            r = (wall, cpu, sent, received)
            if best["agent"] is None or cpu < best["agent"][1]:
                best["agent"] = r

            wall, cpu, _, _ = measure(
                ns, [bench, "--benchmark_filter=BM_ThreadsOnly"], env)
            r = (wall, cpu, None, None)
            if best["threads"] is None or cpu < best["threads"][1]:
                best["threads"] = r

            wall, cpu, out, err = measure(ns, fping)
            sent = received = 0
            for line in err.splitlines():
                mm = re.search(r"xmt/rcv/%loss = (\d+)/(\d+)/", line)
                if mm:
                    sent += int(mm.group(1))
                    received += int(mm.group(2))
            r = (wall, cpu, sent, received)
            if best["fping"] is None or cpu < best["fping"][1]:
                best["fping"] = r
    finally:
        subprocess.run(["ip", "netns", "del", ns])

    print()
    print("%d series x %d echoes, %d ms apart per series; best CPU of %d runs"
          % (a.series, a.count, a.interval, a.runs))
    print("%-8s %10s %10s %12s %12s" % ("side", "sent", "received", "wall ms", "cpu ms"))
    for side in ("agent", "fping"):
        wall, cpu, sent, received = best[side]
        print("%-8s %10s %10s %12.1f %12.1f" % (side, sent, received, wall, cpu))
    ratio = best["agent"][1] / best["fping"][1] if best["fping"][1] > 0 else float("inf")
    threads = best["threads"][1]
    print("cpu agent/fping: %.2f (goal: at most 1.5)" % ratio)
    print("of the agent's cpu, %.1f ms is starting and ending its %d worker threads; "
          "without it: %.2f" % (threads, a.series,
                                (best["agent"][1] - threads) / best["fping"][1]))


if __name__ == "__main__":
    main()
