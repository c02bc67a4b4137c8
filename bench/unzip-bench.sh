#!/usr/bin/env bash
# Times a restore's extraction of an archive (unzip-bench, single-threaded, checked
# as it goes) side by side with Info-ZIP's `unzip -p ARCHIVE > FILE`, on the three
# inputs of the archive bench, each archived first by the archive step's writer:
#
#   bash bench/unzip-bench.sh [--size MB] [--runs R] [--work DIR] [--keep]
#
#   Backup.bak   a real backup: the bundled SQL Server emulator backs up a database of MB megabytes
#   Library.bak  the first MB MiB of a tar of /usr/lib/x86_64-linux-gnu
#   Pages.bak    pages like a database's data file, made by build/bin/make-pages
# Each input's archive (made by archive-bench) is unpacked by unzip-bench and by
# unzip -p, taking turns for R rounds (default 5); the best wall time of each
# counts, and the largest peak memory. A third row, `cat INPUT > FILE`, writes the
# same bytes from the page cache with nothing to inflate: the least any extraction
# takes on this disk, against which the room left for inflating on several threads
# shows. Shown: wall time, peak memory, the ratio to unzip -p and to the copy, and
# whether the extraction's goals are met for every input: wall at most 1.0x unzip
# -p, peak at most 64 MiB. The inputs are made in DIR (default /tmp/velkora-bench,
# shared with bench/archive-bench.sh) and removed at the end, unless --keep.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

size_mb=512
runs=5
work=${TMPDIR:-/tmp}/velkora-bench
keep=false
while (($#)); do
  case $1 in
    --size) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    *) echo "usage: bash bench/unzip-bench.sh [--size MB] [--runs R] [--work DIR] [--keep]" >&2
       exit 2 ;;
  esac
done

missing=()
for tool in unzip:unzip tsql:freetds-bin; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
  echo "The bench needs these Debian packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target archive-bench unzip-bench make-pages sqlserver-emulator >/dev/null

# shellcheck source=bench-setup.sh
source "$root/bench/bench-setup.sh"
enter_work

# The inputs, as bench/archive-bench.sh makes them (and keeps them, with --keep).
make_inputs

# measure KEY COMMAND...: one run; keeps KEY's best wall time and its largest peak (KiB).
declare -A wall peak
measure() {
  local key=$1
  shift
  /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null
  local seconds kib
  read -r seconds kib <time.txt
  if [ -z "${wall[$key]:-}" ] || awk -v a="$seconds" -v b="${wall[$key]}" 'BEGIN { exit !(a < b) }'; then
    wall[$key]=$seconds
  fi
  if [ -z "${peak[$key]:-}" ] || ((kib > peak[$key])); then peak[$key]=$kib; fi
}

inputs=(Backup.bak Library.bak Pages.bak)
mkdir -p unzip-here
for input in "${inputs[@]}"; do
  archive=unzip-here/${input%.bak}.zip
  rm -f "$archive"
  "$root/build/bin/archive-bench" "$input" "$archive" >/dev/null
  # Every tool reads the archive from the page cache.
  cat "$archive" "$input" >/dev/null
  for ((round = 0; round < runs; round++)); do
    measure "$input velkora" sh -c "rm -f \"\$(\"$root/build/bin/unzip-bench\" '$archive')\""
    measure "$input unzip" sh -c "unzip -p '$archive' > unzip-here/out.bak; rm -f unzip-here/out.bak"
    measure "$input cat" sh -c "cat '$input' > unzip-here/out.bak; rm -f unzip-here/out.bak"
  done
  echo "$(stat -c %s "$archive")" >"$archive.bytes"
done

printf '\nnproc %s; best of %s rounds; load %s before, %s after\n' \
  "$(nproc)" "$runs" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
verdict=met
for input in "${inputs[@]}"; do
  printf '\n%s, %s bytes, archive %s bytes\n' "$input" "$(stat -c %s "$input")" \
    "$(cat "unzip-here/${input%.bak}.zip.bytes")"
  printf '%-20s %9s %9s %11s %9s\n' tool "wall s" "peak MiB" "wall/unzip" "wall/cat"
  for tool in velkora unzip cat; do
    case $tool in
      velkora) label=unzip-bench ;;
      unzip) label="unzip -p" ;;
      cat) label="cat (no inflate)" ;;
    esac
    key="$input $tool"
    awk -v l="$label" -v w="${wall[$key]}" -v p="${peak[$key]}" -v wu="${wall[$input unzip]}" \
        -v wc="${wall[$input cat]}" \
        'BEGIN { printf "%-20s %9.2f %9.1f %11.3f %9.2f\n", l, w, p / 1024, w / wu, (wc > 0 ? w / wc : 0) }'
  done
  if ! awk -v w="${wall[$input velkora]}" -v wu="${wall[$input unzip]}" -v p="${peak[$input velkora]}" \
           'BEGIN { exit !(w <= wu && p / 1024 <= 64) }'; then
    echo "goals NOT met here"
    verdict="NOT met"
  fi
done
printf '\nunzip-bench goals (wall <= 1.0x unzip -p, peak <= 64 MiB, every input): %s\n' "$verdict"
