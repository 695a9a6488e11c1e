#!/usr/bin/env bash
# Two whole processes in alternating pairs, timed from outside (from the
# start to the exit, start-up included): the command line against the plain
# decoder of its picture, or two builds of the command line. The pair's ratio
# A/B, not either median, is the figure to quote on a machine whose speed
# drifts from run to run.
#   bench/process_pairs.sh PAIRS 'COMMAND A' 'COMMAND B'
# e.g.
#   bench/process_pairs.sh 15 'build/h/shell/vantrel -f -o /dev/shm/i.ico photo.jpg' 'djpeg -outfile /dev/null photo.jpg'
# Prints A's and B's medians, the median of the ratios and their least and
# greatest. Each command runs once first, uncounted (the file in the page cache).
set -euo pipefail
pairs="$1" a="$2" b="$3"
python3 - "$pairs" "$a" "$b" <<'PY'
import shlex, statistics, subprocess, sys, time
pairs, a, b = int(sys.argv[1]), shlex.split(sys.argv[2]), shlex.split(sys.argv[3])
def run(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000
run(a); run(b)
ta, tb = [], []
for _ in range(pairs):
    ta.append(run(a)); tb.append(run(b))
r = [x / y for x, y in zip(ta, tb)]
print(f"A {statistics.median(ta):.1f} ms | B {statistics.median(tb):.1f} ms | "
      f"A/B {statistics.median(r):.3f} ({min(r):.3f} to {max(r):.3f}), {pairs} pairs")
PY
