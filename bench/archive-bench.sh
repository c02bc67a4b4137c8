#!/usr/bin/env bash
# Times the archive step's ZIP writer side by side with the tools a user would
# otherwise reach for, and with the most this machine can do, on three kinds of
# backup-sized input:
#
#   [taskset -c CPUS] bash bench/archive-bench.sh [--size MB] [--runs R] [--threads "N ..."] [--work DIR] [--keep]
#
# taskset keeps the whole bench to CPUS; "every core" below then means those.
# The inputs, of about MB megabytes each (default 512):
#   Backup.bak   a real backup: the bundled SQL Server emulator backs up a database of MB megabytes
#   Library.bak  the first MB MiB of a tar of /usr/lib/x86_64-linux-gnu (named .bak: a .tar is stored)
#   Pages.bak    pages like a database's data file, made by build/bin/make-pages (not the emulator)
# For each input and each thread count N (default: every core, and 2), three runs
# take turns for R rounds (default 5): archive-bench (compress, write, read back and
# check, flush to disk), pigz -K -6 -p N, and the limit: N copies at once of
# archive-limit, which does on one thread only the work every 512 KiB chunk needs
# (read, libdeflate level 6, CRC-32, write, read back, compare, inflate, CRC-32
# again); the slowest copy's time over N is the least wall time N cores can give
# the input. Each wall time is the median of the rounds. "share of limit" is the
# limit's wall over archive-bench's, taken round by round: its median, and the
# lowest and highest round. zip -6 and 7-Zip's ZIP writer (7zz a -tzip -mx=5)
# compress one file on one thread whatever N is: they run once per input, and
# their figures stand in each N's table. Shown: wall time, archive size, peak
# memory, the ratios to pigz and to zip, the share of the limit, and whether the
# writer's goals are met for every input and N: wall at most 0.6x pigz, size at
# most 1.0x zip, peak at most 64 MiB; and a share of the limit of at least 0.95
# at 2 threads (or fewer) and 0.92 at more. The inputs are made in DIR (default
# /tmp/velkora-bench) and removed at the end, unless --keep.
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
cmake --build build -j "$(nproc)" --target archive-bench archive-limit make-pages sqlserver-emulator >/dev/null

# shellcheck source=bench-setup.sh
source "$root/bench/bench-setup.sh"
enter_work
make_inputs

# Every figure of a key, one per round: walls, peaks (KiB), sizes.
declare -A walls peak size
# record KEY SECONDS KIB BYTES
record() {
  walls[$1]="${walls[$1]:-} $2"
  if [ -z "${peak[$1]:-}" ] || (($3 > peak[$1])); then peak[$1]=$3; fi
  size[$1]=$4
}
# seconds START END: the time between two $EPOCHREALTIME readings (time's own is to 10 ms).
seconds() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.4f", e - s }'; }
# measure KEY OUTPUT COMMAND...: one run of COMMAND, which writes OUTPUT.
measure() {
  local key=$1 out=$2
  shift 2
  rm -f "$out"
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o time.txt "$@" >/dev/null
  local end=$EPOCHREALTIME
  record "$key" "$(seconds "$start" "$end")" "$(cat time.txt)" "$(stat -c %s "$out")"
  rm -f "$out"
}
# limit KEY N INPUT: N copies of archive-limit at once; the slowest one's time over N.
limit() {
  local key=$1 n=$2 input=$3 i
  local pids=()
  rm -f limit-*.out limit-*.time limit-*.kib
  for ((i = 0; i < n; i++)); do
    (
      start=$EPOCHREALTIME
      /usr/bin/time -f '%M' -o "limit-$i.kib" "$root/build/bin/archive-limit" "$input" "limit-$i.out" >/dev/null
      end=$EPOCHREALTIME
      echo "$(seconds "$start" "$end") $(cat "limit-$i.kib")" >"limit-$i.time"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  local slowest kib
  read -r slowest kib < <(cat limit-*.time | sort -g -k1,1 | tail -1)
  record "$key" "$(awk -v s="$slowest" -v n="$n" 'BEGIN { printf "%.4f", s / n }')" "$kib" \
    "$(stat -c %s limit-0.out)"
  rm -f limit-*.out limit-*.time limit-*.kib
}
# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

inputs=(Backup.bak Library.bak Pages.bak)
for input in "${inputs[@]}"; do
  # Every tool reads the input from the page cache.
  cat "$input" >/dev/null
  measure "$input zip" out.zip zip -6 -q out.zip "$input"
  measure "$input 7z" out.zip "$sevenzip" a -tzip -mx=5 -bd -bso0 -bsp0 out.zip "$input"
  for n in $thread_counts; do
    # Round by round, so that whatever else the machine does weighs on all three alike.
    for ((round = 0; round < runs; round++)); do
      measure "$input $n velkora" out.zip "$root/build/bin/archive-bench" --threads "$n" "$input" out.zip
      measure "$input $n pigz" out.zip sh -c "pigz -K -6 -p $n -k -c '$input' > out.zip"
      limit "$input $n limit" "$n" "$input"
    done
  done
done

printf '\nnproc %s; medians of %s rounds (zip and 7-Zip: one run); load %s before, %s after\n' \
  "$(nproc)" "$runs" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
verdict=met
limit_verdict=met
declare -A med
for input in "${inputs[@]}"; do
  for n in $thread_counts; do
    read -ra bench_walls <<<"${walls[$input $n velkora]}"
    read -ra limit_walls <<<"${walls[$input $n limit]}"
    shares=()
    for ((round = 0; round < ${#bench_walls[@]}; round++)); do
      shares+=("$(awk -v l="${limit_walls[$round]}" -v w="${bench_walls[$round]}" 'BEGIN { printf "%.4f", l / w }')")
    done
    share=$(median "${shares[@]}")
    share_range="$(printf '%s\n' "${shares[@]}" | sort -g | head -1)-$(printf '%s\n' "${shares[@]}" | sort -g | tail -1)"
    # The lists of walls are split into words on purpose.
    for tool in velkora pigz limit; do med[$tool]=$(median ${walls[$input $n $tool]}); done
    for tool in zip 7z; do med[$tool]=$(median ${walls[$input $tool]}); done
    printf '\n%s, %s bytes, N = %s\n' "$input" "$(stat -c %s "$input")" "$n"
    printf '%-26s %9s %13s %9s %10s %9s  %s\n' tool "wall s" "size bytes" "peak MiB" "wall/pigz" "size/zip" \
      "share of limit (rounds)"
    for tool in velkora pigz limit zip 7z; do
      case $tool in
        velkora) key="$input $n velkora" label=archive-bench extra="$share ($share_range)" ;;
        pigz) key="$input $n pigz" label="pigz -K -6 -p $n" extra= ;;
        limit) key="$input $n limit" label="limit: $n x archive-limit" extra=1.0000 ;;
        zip) key="$input zip" label="zip -6" extra= ;;
        7z) key="$input 7z" label="7-Zip -tzip -mx=5" extra= ;;
      esac
      awk -v l="$label" -v w="${med[$tool]}" -v s="${size[$key]}" -v p="${peak[$key]}" \
          -v wp="${med[pigz]}" -v sz="${size[$input zip]}" -v x="$extra" \
          'BEGIN { printf "%-26s %9.3f %13d %9.1f %10.3f %9.4f  %s\n", l, w, s, p / 1024, w / wp, s / sz, x }'
    done
    if ! awk -v w="${med[velkora]}" -v wp="${med[pigz]}" \
             -v s="${size[$input $n velkora]}" -v sz="${size[$input zip]}" -v p="${peak[$input $n velkora]}" \
             'BEGIN { exit !(w / wp <= 0.6 && s / sz <= 1.0 && p / 1024 <= 64) }'; then
      echo "goals NOT met here"
      verdict="NOT met"
    fi
    if ! awk -v x="$share" -v n="$n" 'BEGIN { exit !(x >= (n <= 2 ? 0.95 : 0.92)) }'; then
      echo "share of the limit NOT met here"
      limit_verdict="NOT met"
    fi
  done
done
printf '\narchive-bench goals (wall <= 0.6x pigz, size <= 1.0x zip -6, peak <= 64 MiB, every input and N): %s\n' \
  "$verdict"
printf 'share of the limit (at least 0.95 at N <= 2, 0.92 above, every input): %s\n' "$limit_verdict"
