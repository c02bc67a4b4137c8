#!/usr/bin/env bash
# Times the archive step's ZIP writer side by side with the tools a user would
# otherwise reach for, on three kinds of backup-sized input:
#
#   bash bench/archive-bench.sh [--size MB] [--runs R] [--threads "N ..."] [--work DIR] [--keep]
#
# The inputs, of about MB megabytes each (default 512):
#   Backup.bak   a real backup: the bundled SQL Server emulator backs up a database of MB megabytes
#   Library.bak  the first MB MiB of a tar of /usr/lib/x86_64-linux-gnu (named .bak: a .tar is stored)
#   Pages.bak    pages like a database's data file, made by build/bin/make-pages (not the emulator)
# For each input and each thread count N (default: every core, and 2), archive-bench
# (compress, write, read back and check, flush to disk) and pigz -K -6 -p N take turns
# for R rounds (default 5), and the best wall time of each counts. zip -6 and
# 7-Zip's ZIP writer (7zz a -tzip -mx=5) compress one file on one thread whatever
# N is: they run once per input, and their figures stand in each N's table.
# Shown: wall time, archive size, peak memory, the ratios to pigz and to zip, and
# whether the writer's goals are met for every input and N: wall at most 0.6x
# pigz, size at most 1.0x zip, peak at most 64 MiB. The inputs are made in DIR
# (default /tmp/velkora-bench) and removed at the end, unless --keep.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size_mb=512
runs=5
thread_counts="$(nproc) 2"
work=${TMPDIR:-/tmp}/velkora-bench
keep=false
while (($#)); do
  case $1 in
    --size) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --threads) thread_counts=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    *) echo "usage: bash bench/archive-bench.sh [--size MB] [--runs R] [--threads \"N ...\"] [--work DIR] [--keep]" >&2
       exit 2 ;;
  esac
done

sevenzip=$(command -v 7zz || command -v 7z || true)
missing=()
for tool in pigz:pigz zip:zip tsql:freetds-bin; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[ -n "$sevenzip" ] || missing+=(7zip)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
  echo "The bench needs these Debian packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target archive-bench make-pages sqlserver-emulator >/dev/null

mkdir -p "$work"
work=$(realpath "$work")
emulator_pid=
cleanup() {
  [ -z "$emulator_pid" ] || kill "$emulator_pid" 2>/dev/null || true
  $keep || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# made NAME: whether the input NAME is there, made for this size.
made() { [ -f "$1" ] && [ "$(cat "$1.size" 2>/dev/null)" = "$size_mb" ]; }
if ! made Backup.bak; then
  echo "Making Backup.bak: a backup of a ${size_mb} MB database, written by the emulator"
  rm -rf state Backup.bak
  mkdir -p state
  coproc EMULATOR { exec "$root/build/emulator/sqlserver-emulator" --state state --login bench:bench \
                      --database "Bench:$size_mb"; }
  emulator_pid=$EMULATOR_PID
  read -r -t 600 line <&"${EMULATOR[0]}" || { echo "The emulator did not start." >&2; exit 1; }
  port=${line##*:}
  printf "BACKUP DATABASE [Bench] TO DISK = N'%s' WITH INIT, NAME = N'Bench backup'\ngo\nquit\n" \
    "$work/Backup.bak" | TDSVER=7.2 tsql -H 127.0.0.1 -p "$port" -U bench -P bench >/dev/null 2>&1
  kill "$emulator_pid"
  wait "$emulator_pid" 2>/dev/null || true
  emulator_pid=
  rm -rf state
  [ -f Backup.bak ] || { echo "The emulator wrote no backup." >&2; exit 1; }
  echo "$size_mb" >Backup.bak.size
fi
if ! made Library.bak; then
  echo "Making Library.bak: the first ${size_mb} MiB of a tar of /usr/lib/x86_64-linux-gnu"
  # head ends the tar early: its broken pipe is expected.
  (tar -cf - -C /usr/lib x86_64-linux-gnu 2>/dev/null || true) | head -c "${size_mb}M" >Library.bak
  echo "$size_mb" >Library.bak.size
fi
if ! made Pages.bak; then
  echo "Making Pages.bak: ${size_mb} MiB of database-like pages"
  "$root/build/bin/make-pages" "$size_mb" Pages.bak
  echo "$size_mb" >Pages.bak.size
fi

# measure KEY OUTPUT COMMAND...: one run; keeps KEY's best wall time, its size and its largest peak (KiB).
declare -A wall size peak
measure() {
  local key=$1 out=$2
  shift 2
  rm -f "$out"
  /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null
  local seconds kib
  read -r seconds kib <time.txt
  if [ -z "${wall[$key]:-}" ] || awk -v a="$seconds" -v b="${wall[$key]}" 'BEGIN { exit !(a < b) }'; then
    wall[$key]=$seconds
  fi
  if [ -z "${peak[$key]:-}" ] || ((kib > peak[$key])); then peak[$key]=$kib; fi
  size[$key]=$(stat -c %s "$out")
  rm -f "$out"
}

inputs=(Backup.bak Library.bak Pages.bak)
for input in "${inputs[@]}"; do
  # Every tool reads the input from the page cache.
  cat "$input" >/dev/null
  measure "$input zip" out.zip zip -6 -q out.zip "$input"
  measure "$input 7z" out.zip "$sevenzip" a -tzip -mx=5 -bd -bso0 -bsp0 out.zip "$input"
  for n in $thread_counts; do
    # Round by round, so that whatever else the machine does weighs on both alike.
    for ((round = 0; round < runs; round++)); do
      measure "$input $n velkora" out.zip "$root/build/bin/archive-bench" --threads "$n" "$input" out.zip
      measure "$input $n pigz" out.zip sh -c "pigz -K -6 -p $n -k -c '$input' > out.zip"
    done
  done
done

printf '\nnproc %s; archive-bench and pigz best of %s rounds, zip and 7-Zip one run; load %s before, %s after\n' \
  "$(nproc)" "$runs" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
verdict=met
for input in "${inputs[@]}"; do
  for n in $thread_counts; do
    printf '\n%s, %s bytes, N = %s\n' "$input" "$(stat -c %s "$input")" "$n"
    printf '%-20s %9s %13s %9s %10s %9s\n' tool "wall s" "size bytes" "peak MiB" "wall/pigz" "size/zip"
    for tool in velkora pigz zip 7z; do
      case $tool in
        velkora) key="$input $n velkora" label=archive-bench ;;
        pigz) key="$input $n pigz" label="pigz -K -6 -p $n" ;;
        zip) key="$input zip" label="zip -6" ;;
        7z) key="$input 7z" label="7-Zip -tzip -mx=5" ;;
      esac
      awk -v l="$label" -v w="${wall[$key]}" -v s="${size[$key]}" -v p="${peak[$key]}" \
          -v wp="${wall[$input $n pigz]}" -v sz="${size[$input zip]}" \
          'BEGIN { printf "%-20s %9.2f %13d %9.1f %10.3f %9.4f\n", l, w, s, p / 1024, w / wp, s / sz }'
    done
    if ! awk -v w="${wall[$input $n velkora]}" -v wp="${wall[$input $n pigz]}" \
             -v s="${size[$input $n velkora]}" -v sz="${size[$input zip]}" -v p="${peak[$input $n velkora]}" \
             'BEGIN { exit !(w / wp <= 0.6 && s / sz <= 1.0 && p / 1024 <= 64) }'; then
      echo "goals NOT met here"
      verdict="NOT met"
    fi
  done
done
printf '\narchive-bench goals (wall <= 0.6x pigz, size <= 1.0x zip -6, peak <= 64 MiB, every input and N): %s\n' \
  "$verdict"
