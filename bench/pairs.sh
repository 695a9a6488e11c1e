#!/usr/bin/env bash
# Two builds' decode of one file, in alternating pairs: what a change to the
# readers or the average gains, on a machine whose speed drifts from run to
# run (the pair's ratio, not the medians, is the figure to quote).
#   bench/pairs.sh BENCH_A BENCH_B MODE FILE [PAIRS]
# BENCH_A and BENCH_B: two bench_decode programs (this build's and one of an
# earlier commit's); MODE: one of bench_decode's child modes (ours: decode and
# draw, as a conversion does; decode; qt; jpeg; png; tiff; read). PAIRS
# defaults to 11. Prints A's and B's medians and the median of the ratios A/B,
# with their least and greatest.
set -euo pipefail
a="$1" b="$2" mode="$3" file="$4" pairs="${5:-11}"
export QT_QPA_PLATFORM=offscreen
times_a=() times_b=()
for _ in $(seq "$pairs"); do
  times_a+=("$("$a" --child "$mode" "$file" 2>/dev/null | cut -d' ' -f1)")
  times_b+=("$("$b" --child "$mode" "$file" 2>/dev/null | cut -d' ' -f1)")
done
python3 - "$file" "${times_a[*]}" "${times_b[*]}" <<'EOF'
import statistics, sys
name = sys.argv[1].rsplit("/", 1)[-1]
a = [float(t) for t in sys.argv[2].split()]
b = [float(t) for t in sys.argv[3].split()]
r = [x / y for x, y in zip(a, b)]
print(f"| {name} | {statistics.median(a):.1f} ms | {statistics.median(b):.1f} ms | "
      f"{statistics.median(r):.3f} ({min(r):.3f} to {max(r):.3f}) |")
EOF
