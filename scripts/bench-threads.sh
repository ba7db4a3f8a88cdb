#!/usr/bin/env bash
# Whole-process figures of the thread pool, the batch and the readers' memory, each beside its
# peer in the same run, interleaved, medians, as ratios; every run pinned to the same processors.
#
#   scripts/bench-threads.sh [--runs N] [--cores 0-6] [--work DIR] [--skip-memory] [--tables LIST]
#
# --tables runs only the tables named (comma-separated: maps, convert, batch, jpeg, perf, memory,
# gif), e.g. one at a time under a benchmark lock; the files they need are made first either way.
#
# Tables: one map BMP -> BMP (durable save, --no-sync) beside gdaldem hillshade and cp, PGM -> PGM;
# convert of an 8192² RGB PNG on 7 threads beside one; the batch of 64 x 1024² (processor time over
# wall time, beside xargs -P7 gdaldem); JPEG decoding beside djpeg; peak memory of every reader at
# 8192² (/usr/bin/time -f %M); a GIF-heavy batch's peak beside its --memory-budget; page faults and
# processor time of single runs (perf stat, when perf may count them).
# Needs a release build, gdaldem and GDAL's Python bindings with numpy, djpeg/cjpeg, GNU time, taskset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${RELUMINA_CLI:-$root/build/cli/relumina-cli}
runs=5
cores=0-6
work=$root/build-bench-threads
memory=1
tables=maps,convert,batch,jpeg,perf,memory,gif
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --skip-memory) memory=0; shift ;;
    --tables) tables=$2; shift 2 ;;
    *) echo "bench-threads: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$cli" ] || { echo "bench-threads: $cli is missing: build it first" >&2; exit 1; }
. "$root/scripts/bench-lib.sh"
pin="taskset -c $cores"
ncores=$($pin nproc)
mkdir -p "$work"
cd "$work"
want() { case ",$tables," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
map() { [ -f "h$1.bmp" ] || /usr/bin/python3 "$root/scripts/make-bench-heightmap.py" "$1" "h$1" ${2:+--seed "$2"}; }

echo "relumina-cli: $("$cli" --version); $(gdaldem --version 2>/dev/null | head -n 1)"
echo "machine: $(nproc) processors, runs on $ncores ($cores), load $(cut -d' ' -f1-3 /proc/loadavg); $runs interleaved runs, medians"
echo

# ---------------------------------------------------------------- one map, three ways
if want maps; then
  echo "| size | light BMP→BMP | --no-sync | cp of the input | gdaldem hillshade | BMP / gdaldem | --no-sync / cp | light PGM→PGM | PGM / gdaldem |"
  echo "|---|---|---|---|---|---|---|---|---|"
fi
for n in 4096 8192; do
  map "$n"
  [ -f "h$n.pgm" ] || "$cli" convert --no-sync "h$n.bmp" "h$n.pgm"
  want maps || continue
  interleave "$pin '$cli' light -q h$n.bmp -o o$n.bmp" "$pin '$cli' light -q --no-sync h$n.bmp -o o$n.bmp" \
    "$pin cp h$n.bmp c$n.bmp" "$pin gdaldem hillshade -q h$n.tif g$n.tif" "$pin '$cli' light -q h$n.pgm -o o$n.pgm"
  m=("${MEDIANS[@]}")
  echo "| $n² | $(ms "${m[0]}") | $(ms "${m[1]}") | $(ms "${m[2]}") | $(ms "${m[3]}") | $(ratio "${m[0]}" "${m[3]}") | $(ratio "${m[1]}" "${m[2]}") | $(ms "${m[4]}") | $(ratio "${m[4]}" "${m[3]}") |"
done
echo

# ---------------------------------------------------------------- convert on 7 threads and on 1
if [ ! -f rgb8192.png ]; then
  /usr/bin/python3 - <<'PY'
import numpy as np
n = 8192
h = np.fromfile("h8192.pgm", dtype=np.uint8)[-n * n:].reshape(n, n)
rgb = np.stack([h, np.roll(h, 97, axis=1), (h // 2 + np.arange(n, dtype=np.uint8)[None, :] // 4)], axis=2)
with open("rgb8192.ppm", "wb") as f:
    f.write(b"P6\n8192 8192\n255\n")
    f.write(rgb.astype(np.uint8).tobytes())
PY
  "$cli" convert --no-sync rgb8192.ppm rgb8192.png
fi
if want convert; then
  interleave "$pin '$cli' convert --no-sync --threads $ncores rgb8192.png r.png" "$pin '$cli' convert --no-sync --threads 1 rgb8192.png r1.png"
  echo "| convert 8192² RGB PNG → PNG | $ncores threads | 1 thread | ratio |"
  echo "|---|---|---|---|"
  echo "| time | $(ms "${MEDIANS[0]}") | $(ms "${MEDIANS[1]}") | $(ratio "${MEDIANS[0]}" "${MEDIANS[1]}") |"
  echo
fi

# ---------------------------------------------------------------- the batch
mkdir -p tiles lit litg
for t in $(seq 0 63); do [ -f "tiles/t$t.bmp" ] || (cd tiles && /usr/bin/python3 "$root/scripts/make-bench-heightmap.py" 1024 "t$t" --seed "$t"); done
ours="$pin '$cli' light tiles/*.bmp --output-dir lit --jobs 7 -q"
theirs="ls tiles/*.tif | $pin xargs -P7 -I{} sh -c 'gdaldem hillshade -q \"\$1\" \"litg/\$(basename \"\$1\")\"' _ {}"
cpu() { # processor time / wall time of one run, median of $runs: perf's task clock over the
  # elapsed time (microseconds) where perf may count, else GNU time's (10 ms steps, coarse beside
  # runs of 50-100 ms)
  for ((r = 0; r < runs; r++)); do
    if perf stat -x, -e task-clock -o cpu.txt sh -c "$1" >/dev/null 2>&1 && grep -q 'CPUs utilized' cpu.txt; then
      awk -F, '/task-clock/ {printf "%.2f\n", $6}' cpu.txt
    else
      /usr/bin/time -f "%e %U %S" -o cpu.txt sh -c "$1" >/dev/null 2>&1
      awk '{printf "%.3f\n", ($2 + $3) / $1}' cpu.txt
    fi
  done | median
}
if want batch; then
interleave "$ours" "$ours --no-sync" "$theirs"
m=("${MEDIANS[@]}")
echo "| 64 × 1024², 7 at once | time | / gdaldem | processor / wall time |"
echo "|---|---|---|---|"
echo "| light --jobs 7 | $(ms "${m[0]}") | $(ratio "${m[0]}" "${m[2]}") | $(cpu "$ours") |"
echo "| light --jobs 7 --no-sync | $(ms "${m[1]}") | $(ratio "${m[1]}" "${m[2]}") | $(cpu "$ours --no-sync") |"
echo "| xargs -P7 gdaldem hillshade | $(ms "${m[2]}") | 1.00 | $(cpu "$theirs") |"
echo
fi

# ---------------------------------------------------------------- JPEG beside djpeg
[ -f j8192.jpg ] || cjpeg -quality 90 -outfile j8192.jpg rgb8192.ppm
[ -f p8192.jpg ] || cjpeg -quality 90 -progressive -outfile p8192.jpg rgb8192.ppm
# Both tools read the same files, warm in the page cache, and write a PPM of the same size over
# one they wrote before; each pair runs back to back (every other pair in the other order), so a swing of the machine (the page cache's
# fresh pages cost several times more some seconds than others here) meets both. At least 11
# pairs; the ratio is the median of each pair's own ratio, beside the ratio of the medians.
if want jpeg; then
cat j8192.jpg p8192.jpg >/dev/null
"$cli" convert --no-sync j8192.jpg jo.ppm && djpeg -outfile jd.ppm j8192.jpg
"$cli" convert --no-sync p8192.jpg po.ppm && djpeg -outfile pd.ppm p8192.jpg
jpeg_runs=$((runs < 11 ? 11 : runs))
echo "| 8192² JPEG → PPM ($jpeg_runs pairs) | relumina-cli convert | djpeg | ratio of medians | median of pair ratios |"
echo "|---|---|---|---|---|"
for kind in j:baseline p:progressive; do
  f=${kind%%:*}
  ours=() theirs=() ratios=()
  for ((r = 0; r < jpeg_runs; r++)); do
    if ((r % 2 == 0)); then
      a=$(seconds "$pin '$cli' convert --no-sync ${f}8192.jpg ${f}o.ppm")
      b=$(seconds "$pin djpeg -outfile ${f}d.ppm ${f}8192.jpg")
    else # every other pair in the other order
      b=$(seconds "$pin djpeg -outfile ${f}d.ppm ${f}8192.jpg")
      a=$(seconds "$pin '$cli' convert --no-sync ${f}8192.jpg ${f}o.ppm")
    fi
    ours+=("$a") theirs+=("$b") ratios+=("$(ratio "$a" "$b")")
  done
  mo=$(printf '%s\n' "${ours[@]}" | median) mt=$(printf '%s\n' "${theirs[@]}" | median)
  echo "| ${kind#*:} | $(ms "$mo") | $(ms "$mt") | $(ratio "$mo" "$mt") | $(printf '%s\n' "${ratios[@]}" | median) |"
done
echo
fi

# ---------------------------------------------------------------- page faults and processor time
if want perf && command -v perf >/dev/null && perf stat -e page-faults true >/dev/null 2>&1; then
  echo "| one run (perf stat) | page faults | processor time | wall time |"
  echo "|---|---|---|---|"
  for c in "light -q --no-sync h4096.bmp -o o4096.bmp" "light -q --no-sync h8192.bmp -o o8192.bmp" "convert --no-sync j8192.jpg jo.ppm"; do
    perf stat -x, -e page-faults,task-clock -o stat.txt $pin "$cli" $c >/dev/null 2>&1
    awk -F, -v c="$c" '/page-faults/ {f = $1} /task-clock/ {t = $1} END {printf "| %s | %d | %.1f ms |", c, f, t}' stat.txt
    s=$EPOCHREALTIME; $pin "$cli" $c >/dev/null 2>&1; echo " $(ms "$(echo "$EPOCHREALTIME - $s" | bc -l)") |"
  done
  for c in "djpeg -outfile jd.ppm j8192.jpg" "cp h8192.bmp c8192.bmp"; do
    perf stat -x, -e page-faults,task-clock -o stat.txt $pin $c >/dev/null 2>&1
    awk -F, -v c="$c" '/page-faults/ {f = $1} /task-clock/ {t = $1} END {printf "| %s | %d | %.1f ms |", c, f, t}' stat.txt
    s=$EPOCHREALTIME; $pin $c >/dev/null 2>&1; echo " $(ms "$(echo "$EPOCHREALTIME - $s" | bc -l)") |"
  done
  echo
fi
[ $memory = 1 ] || exit 0

# ---------------------------------------------------------------- peak memory of every reader
if [ ! -f h8192.r16 ]; then
  /usr/bin/python3 - <<'PY'
import numpy as np
n = 8192
h = np.fromfile("h8192.pgm", dtype=np.uint8)[-n * n:].reshape(n, n)
with open("h8192.tga", "wb") as f:  # 24-bit, top-down
    f.write(bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0]) + n.to_bytes(2, "little") * 2 + bytes([24, 0x20]))
    f.write(np.repeat(h[:, :, None], 3, axis=2).tobytes())
(h.astype(np.uint16) * 257 + np.arange(n, dtype=np.uint16)[None, :] % 257).astype("<u2").tofile("h8192.r16")
PY
  "$cli" convert --no-sync h8192.pgm g8192.png
  "$cli" convert --no-sync --depth 16 h8192.r16 h16.png
  "$cli" convert --no-sync --depth 16 h8192.r16 h16.pgm
fi
kib() { /usr/bin/time -f %M -o rss.txt "$@" >/dev/null 2>&1; cat rss.txt; }
base=$(kib "$cli" --version)
if want memory; then
echo "| reader, 8192² (convert IN out.bmp --no-sync) | peak | bytes a pixel | less the program alone ($((base / 1024)) MiB) |"
echo "|---|---|---|---|"
for f in g8192.png rgb8192.png j8192.jpg p8192.jpg h8192.bmp h8192.pgm h8192.tga h16.png h16.pgm h8192.r16; do
  k=$(kib $pin "$cli" convert --no-sync "$f" m.bmp)
  awk -v f="$f" -v k="$k" -v b="$base" 'BEGIN {n = 8192 * 8192; printf "| %s | %.0f MiB | %.2f | %.2f |\n", f, k / 1024, k * 1024 / n, (k - b) * 1024 / n}'
done
echo
fi
want gif || exit 0

# ---------------------------------------------------------------- a GIF-heavy batch and its budget
/usr/bin/python3 - <<'PY'
import os
w = h = 512; frames = 100  # 100 MiB of frames each once loaded
def gif():
    b = bytearray(b"GIF89a") + bytes([w & 255, w >> 8, h & 255, h >> 8, 0xF7, 0, 0])
    for i in range(256): b += bytes([i, i, i])
    data = bytearray(); bits = held = 0
    for i in range(w * h):
        for c in ((256, 0) if i % 250 == 0 else (0,)):
            bits |= c << held; held += 9
            while held >= 8: data.append(bits & 255); bits >>= 8; held -= 8
    bits |= 257 << held; held += 9
    while held > 0: data.append(bits & 255); bits >>= 8; held -= 8
    sub = bytearray()
    for i in range(0, len(data), 255): sub += bytes([min(255, len(data) - i)]) + data[i:i + 255]
    frame = b"," + bytes([0, 0, 0, 0, w & 255, w >> 8, h & 255, h >> 8, 0, 8]) + sub + b"\0"
    return bytes(b) + frame * frames + b";"
os.makedirs("gifs", exist_ok=True)
if not os.path.exists("gifs/g0.gif"):
    g = gif()
    for i in range(12): open(f"gifs/g{i}.gif", "wb").write(g)
PY
echo "| 12 GIFs of 100 frames of 512², --jobs 7 | most reserved at once | peak resident | less the program alone |"
echo "|---|---|---|---|"
for budget in 150M 400M 1G; do
  /usr/bin/time -f %M -o rss.txt $pin "$cli" light -v -q --no-sync --jobs 7 --memory-budget $budget --output-dir litgif gifs/*.gif 2>budget.txt
  reserved=$(grep -o '[0-9]\+ réservés\|[0-9]\+ reserved' budget.txt | grep -o '[0-9]\+')
  awk -v b=$budget -v r="$reserved" -v k="$(cat rss.txt)" -v p="$base" 'BEGIN {printf "| %s | %.0f MiB | %.0f MiB | %.0f MiB |\n", b, r / 1048576, k / 1024, (k - p) / 1024}'
done
