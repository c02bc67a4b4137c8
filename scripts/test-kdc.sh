#!/usr/bin/env bash
# A throw-away Kerberos realm, VELKORA.TEST, for trying the Windows sign-in by
# hand: the tests' own KDC fixture (MIT krb5kdc on a free loopback port, its
# files in a temporary folder, nothing written anywhere else). It prints the
# Kerberos variables to export as shell lines and runs until SIGINT or SIGTERM
# (Ctrl-C, kill), which stop the KDC and remove its folder. Builds what it needs
# first.
#
#   bash scripts/test-kdc.sh --service 127.0.0.1:14330 > kdc.env &   # or in a terminal of its own
#   . ./kdc.env                                                    # once it has printed them
#   build/emulator/sqlserver-emulator --state /tmp/emu --listen 127.0.0.1:14330 \
#       --keytab "$(dirname "$KRB5_CONFIG")/service.keytab" --windows-login 'VELKORA\ana' &
#   printf 'SELECT SUSER_SNAME()\ngo\n' | tsql -H 127.0.0.1 -p 14330   # no -U: Kerberos
#
# Options: --service HOST:PORT (repeatable; MSSQLSvc/localhost:1433 is always
# there), --user NAME (repeatable; default ana and oaspete, the first gets a
# ticket; kinit -k -t <folder>/users.keytab NAME gets another's).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELKORA_BUILD:-$root/build}"
program="$build/tests/support/velkora-test-kdc"
if [ ! -x "$program" ] || [ ! -x "$build/emulator/sqlserver-emulator" ]; then
  bash "$root/scripts/deps.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target velkora-test-kdc sqlserver-emulator >&2
fi
exec "$program" "$@"
