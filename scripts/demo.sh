#!/usr/bin/env bash
# Builds Velkora and the SQL Server emulator, starts the emulator on loopback with
# a demo login and a few databases (and backup files it has written), and starts
# Velkora in demo/, whose backup.ini points at the emulator. Closing Velkora ends
# the emulator. The login and the databases are set in scripts/demo.conf; the
# emulator reads the login from demo/logins and writes files inside demo/ only.
#
#   bash scripts/demo.sh [--lite]     (--lite: the plain edition, Velkora-lite)
set -euo pipefail
program=Velkora
case "${1:-}" in
  --lite) program=Velkora-lite ;;
  "") ;;
  *) echo "usage: bash scripts/demo.sh [--lite]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
# shellcheck source=demo.conf
source scripts/demo.conf

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target "$program" sqlserver-emulator

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Velkora is a desktop program: run this from a graphical session (DISPLAY is not set)." >&2
  exit 1
fi

demo=$root/demo
# Each version the emulator plays is a server of its own, with its own databases: a database of a
# later release is of no use to an earlier one, as on real servers.
state=$demo/state/$DEMO_VERSION
data=$demo/data/$DEMO_VERSION
mkdir -p "$state" "$data" "$demo/backups"
cp "build/bin/$program" "$demo/$program"

# The login reaches the emulator in a file of this user's alone, not on its command line (which
# every user sees in ps); the statements it serves may name files in demo/ only.
logins=$demo/logins
rm -f "$logins.new"
(umask 077 && printf '%s:%s\n' "$DEMO_LOGIN" "$DEMO_PASSWORD" > "$logins.new")
mv -f "$logins.new" "$logins"

args=(--listen 127.0.0.1:0 --state "$state" --version "$DEMO_VERSION"
      --logins "$logins" --file-root "$demo" --log "$demo/statements.log")
for fault in ${DEMO_FAULTS:-}; do
  args+=(--fault "$fault")
done
names=()
for db in $DEMO_DATABASES; do
  args+=(--database "$db")
  names+=("${db%%:*}")
done

coproc EMULATOR { exec build/emulator/sqlserver-emulator "${args[@]}"; }
emulator_pid=$EMULATOR_PID
trap 'kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true' EXIT
read -r -t 30 line <&"${EMULATOR[0]}" || { echo "The emulator did not start." >&2; exit 1; }
port=${line##*:}
echo "SQL Server emulator $line (sign in as $DEMO_LOGIN, password $DEMO_PASSWORD)"

# A backup file of each demo database, written by the emulator itself, for the restore. A server
# refuses a later release's backups, and from 2012 on 2000's too: those the demo wrote as another
# version are written again by this one.
written_by=$demo/backups/.written-by
again=0
[ "$(cat "$written_by" 2>/dev/null)" = "$DEMO_VERSION" ] || again=1
for name in "${names[@]}"; do
  bak="$demo/backups/$name.bak"
  [ -f "$bak" ] && [ "$again" = 0 ] && continue
  printf "BACKUP DATABASE [%s] TO DISK = N'%s' WITH INIT, NAME = N'%s backup'\ngo\nquit\n" \
      "$name" "$bak" "$name" |
    TDSVER=7.2 tsql -H 127.0.0.1 -p "$port" -U "$DEMO_LOGIN" -P "$DEMO_PASSWORD" >/dev/null 2>&1 ||
    echo "Could not write the demo backup $bak" >&2
done
echo "$DEMO_VERSION" > "$written_by"

# Either edition reads backup.ini beside its executable; the server line follows the emulator's
# port, the server choice its version: "2000" for 2000, "2005" for 2005 and every later one.
tip=2005
[ "$DEMO_VERSION" = 2000 ] && tip=2000
ini=$demo/backup.ini
if [ ! -f "$ini" ]; then
  list=$(IFS=,; echo "${names[*]}")
  printf '%s\r\n' "CaleFisiereBD=$data/" "CaleFisierBak=$demo/backups/${names[0]}.bak" \
    "DataBases=$list" "Backup=0" "Zip=0" "TipServer=$tip" "Server=127.0.0.1,$port" > "$ini"
else
  for line in "Server=127.0.0.1,$port" "TipServer=$tip"; do
    key=${line%%=*}
    sed -i "s/^$key=.*\r\$/$line\r/" "$ini"
    grep -q "^$key=" "$ini" || printf '%s\r\n' "$line" >> "$ini"
  done
  # The data folder follows the version while it is one of the demo's.
  sed -i "s|^CaleFisiereBD=$demo/data/\([0-9]*/\)\{0,1\}\r\$|CaleFisiereBD=$data/\r|" "$ini"
fi

"$demo/$program"
