#!/usr/bin/env bash
# Times the archive step's ZIP writer side by side with the tools a user would
# otherwise reach for, on one backup-sized file:
#
#   bash bench/archive-bench.sh [--threads N] [--size MB] [--runs R] [--work DIR]
#
# The input is a real backup: the bundled SQL Server emulator backs up a database
# of MB megabytes (default 1024) whose pages look like a real one's (rows of text
# and numbers, index pages, free space). Each tool archives it R times (default 3);
# the fastest wall time, the archive's size and the largest peak memory are shown,
# with the ratios to pigz and to zip. The tools take turns, round by round. N (default: every core) is the thread count
# of archive-bench, pigz and 7-Zip; zip has one thread.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

threads=$(nproc)
size_mb=1024
runs=3
work=$root/build/bench-work
while (($#)); do
  case $1 in
    --threads) threads=$2; shift 2 ;;
    --size) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: bash bench/archive-bench.sh [--threads N] [--size MB] [--runs R] [--work DIR]" >&2; exit 2 ;;
  esac
done

missing=()
for tool in pigz:pigz zip:zip 7z:p7zip-full tsql:freetds-bin; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
  echo "The bench needs these Debian packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_BENCH=ON >/dev/null
cmake --build build -j "$threads" --target archive-bench sqlserver-emulator >/dev/null

mkdir -p "$work"
input=$work/Bench.bak
if [ ! -f "$input" ] || [ "$(cat "$work/Bench.size" 2>/dev/null)" != "$size_mb" ]; then
  echo "Making the input: a backup of a ${size_mb} MB database, written by the emulator"
  rm -rf "$work/state" "$input"
  mkdir -p "$work/state"
  coproc EMULATOR { exec build/emulator/sqlserver-emulator --state "$work/state" --login bench:bench \
                      --database "Bench:$size_mb"; }
  emulator_pid=$EMULATOR_PID
  trap 'kill "$emulator_pid" 2>/dev/null || true' EXIT
  read -r -t 600 line <&"${EMULATOR[0]}" || { echo "The emulator did not start." >&2; exit 1; }
  port=${line##*:}
  printf "BACKUP DATABASE [Bench] TO DISK = N'%s' WITH INIT, NAME = N'Bench backup'\ngo\nquit\n" "$input" |
    TDSVER=7.2 tsql -H 127.0.0.1 -p "$port" -U bench -P bench >/dev/null 2>&1
  kill "$emulator_pid"
  wait "$emulator_pid" 2>/dev/null || true
  trap - EXIT
  rm -rf "$work/state"
  [ -f "$input" ] || { echo "The emulator wrote no backup." >&2; exit 1; }
  echo "$size_mb" >"$work/Bench.size"
fi
input_bytes=$(stat -c %s "$input")
# Every tool reads the input from the page cache.
cat "$input" >/dev/null

# measure NAME OUTPUT COMMAND...: one run; keeps NAME's best wall time, its size and its largest peak (KiB).
declare -A wall size peak
measure() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null
  local seconds kib
  read -r seconds kib <"$work/time.txt"
  if [ -z "${wall[$name]:-}" ] || awk -v a="$seconds" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
    wall[$name]=$seconds
  fi
  if [ -z "${peak[$name]:-}" ] || ((kib > peak[$name])); then peak[$name]=$kib; fi
  size[$name]=$(stat -c %s "$out")
  rm -f "$out"
}

cd "$work"
# Round by round, so that whatever else the machine does weighs on every tool alike.
for ((round = 0; round < runs; round++)); do
  measure archive-bench out-velkora.zip "$root/build/bin/archive-bench" --threads "$threads" Bench.bak out-velkora.zip
  measure "pigz -K -6" out-pigz.zip sh -c "pigz -K -6 -p $threads -k -c Bench.bak > out-pigz.zip"
  measure "zip -6" out-zip.zip zip -6 -q out-zip.zip Bench.bak
  measure "7z -tzip -mx=5" out-7z.zip 7z a -tzip -mx=5 "-mmt=$threads" -bd -bso0 -bsp0 out-7z.zip Bench.bak
done

printf '\nInput: %s bytes (a backup of a %s MB database); %s threads; best of %s runs\n\n' \
  "$input_bytes" "$size_mb" "$threads" "$runs"
printf '%-16s %9s %13s %9s %9s %9s %9s %9s\n' tool "wall s" "size bytes" "peak MiB" \
  "wall/pigz" "wall/zip" "size/pigz" "size/zip"
for name in archive-bench "pigz -K -6" "zip -6" "7z -tzip -mx=5"; do
  awk -v n="$name" -v w="${wall[$name]}" -v s="${size[$name]}" -v p="${peak[$name]}" \
      -v wp="${wall[pigz -K -6]}" -v wz="${wall[zip -6]}" -v sp="${size[pigz -K -6]}" -v sz="${size[zip -6]}" \
      'BEGIN { printf "%-16s %9.2f %13d %9.1f %9.3f %9.3f %9.4f %9.4f\n", n, w, s, p / 1024, w / wp, w / wz, s / sp, s / sz }'
done
awk -v w="${wall[archive-bench]}" -v wp="${wall[pigz -K -6]}" -v s="${size[archive-bench]}" \
    -v sz="${size[zip -6]}" -v p="${peak[archive-bench]}" 'BEGIN {
  verdict = "met"
  printf "\narchive-bench: wall %.3fx pigz (target <= 1.15), size %.4fx zip (target <= 1.01), peak %.1f MiB (target <= 64)\n",
         w / wp, s / sz, p / 1024
  if (w / wp > 1.15 || s / sz > 1.01 || p / 1024 > 64) verdict = "NOT met"
  print "targets " verdict
}'
