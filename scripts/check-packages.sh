#!/usr/bin/env bash
# Makes the Debian packages with cpack from a build tree that is configured with
# -DVELKORA_PACKAGE=ON and already built (nothing is compiled here), and checks
# them: their contents, their dependencies, lintian, the .desktop files, the
# manual pages and the AppStream metainfo, and that each program, unpacked,
# starts as an ordinary user and keeps backup.ini in the user's configuration
# folder.
#
#   bash scripts/check-packages.sh [BUILD_DIR]     (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

grep -q '^VELKORA_PACKAGE:BOOL=ON$' "$build/CMakeCache.txt" ||
  fail "$build is not configured with -DVELKORA_PACKAGE=ON"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"

out=$build/packages
rm -rf "$out"
(cd "$build" && cpack --config CPackConfig.cmake) >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }

declare -A deb program
for p in velkora velkora-lite velkora-sqlserver-emulator; do
  deb[$p]=$out/${p}_${version}_${arch}.deb
  [ -f "${deb[$p]}" ] || fail "cpack made no ${deb[$p]##*/}"
done
program=([velkora]=Velkora [velkora-lite]=Velkora-lite [velkora-sqlserver-emulator]=sqlserver-emulator)
# Each edition's desktop entry and AppStream metainfo are named after its AppStream id.
declare -A app_id=([velkora]=org.example.velkora [velkora-lite]=org.example.velkora.lite)

# Contents: exactly the program, its manual page, its documents and, for the
# editions, the menu entry, the metainfo and every icon the build drew.
for p in "${!deb[@]}"; do
  dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/$p.files"
  {
    echo "./usr/bin/${program[$p]}"
    echo "./usr/share/man/man1/${program[$p]}.1.gz"
    echo "./usr/share/doc/$p/changelog.gz"
    echo "./usr/share/doc/$p/copyright"
    if [ "$p" != velkora-sqlserver-emulator ]; then
      echo "./usr/share/applications/${app_id[$p]}.desktop"
      echo "./usr/share/metainfo/${app_id[$p]}.metainfo.xml"
      (cd "$build/app/icons/$p" && find hicolor -name '*.png' | sed 's|^|./usr/share/icons/|')
    fi
  } | sort >"$tmp/$p.expected"
  diff -u "$tmp/$p.expected" "$tmp/$p.files" || fail "${deb[$p]##*/} does not hold what it should"
done
# Side by side: no file in both editions.
shared=$(comm -12 "$tmp/velkora.files" "$tmp/velkora-lite.files")
[ -z "$shared" ] || fail "velkora and velkora-lite both hold $shared"

# Dependencies: computed from the binaries, none on another of these packages
# (the emulator is never needed), and installable here, all three together.
# The archiving edition's Deflate is libdeflate's.
for p in velkora velkora-lite; do
  depends=$(dpkg-deb -f "${deb[$p]}" Depends)
  libs=(libqt6widgets6 libsybdb5)
  [ "$p" = velkora-lite ] || libs+=(libdeflate0)
  for lib in "${libs[@]}"; do
    [[ $depends == *"$lib "* ]] || fail "$p does not depend on $lib: $depends"
  done
  # The desktop's own folder chooser on GNOME and its kin.
  [ "$(dpkg-deb -f "${deb[$p]}" Suggests)" = qt6-gtk-platformtheme ] ||
    fail "$p does not suggest qt6-gtk-platformtheme"
done
for p in "${!deb[@]}"; do
  ! dpkg-deb -f "${deb[$p]}" Pre-Depends Depends Recommends Suggests | grep -q velkora ||
    fail "$p asks for another velkora package"
done
# The descriptions name the servers and TDS versions the manual pages and --help name.
for p in "${!deb[@]}"; do
  description=$(dpkg-deb -f "${deb[$p]}" Description)
  [[ $description == *"2000 to 2022"* ]] || fail "$p's description does not name SQL Server 2000 to 2022"
  ! grep -qE '2000 and$|2000/2005|TDS 7\.1 to' <<<"$description" || fail "$p's description names old versions"
done
[[ $(dpkg-deb -f "${deb[velkora-sqlserver-emulator]}" Description) == *"TDS 7.0 to 7.4"* ]] ||
  fail "the emulator's description does not name TDS 7.0 to 7.4"
apt-get install --simulate "${deb[@]}" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log" >&2; fail "the packages cannot be installed"; }

# Warnings are shown and errors fail; so does any remark at all (infos and
# pedantic ones included) on a manual page or the AppStream metainfo.
lintian --fail-on error --display-info --pedantic "${deb[@]}" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian reports errors"; }
grep -vE '^(I|P): |^running with root privileges' "$tmp/lintian.log" || true
! awk '$3 ~ /manual|manpage|whatis|groff|appstream/' "$tmp/lintian.log" | grep . ||
  fail "lintian remarks on the manual pages or the metainfo"

# Each edition unpacked and started as an ordinary user: backup.ini appears in
# $XDG_CONFIG_HOME/NAME/, or ~/.config/NAME/ when the variable is unset or empty,
# and never beside the program.
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  owner=nobody
else
  as_user=()
  owner=$(id -un)
fi
# The metainfo names the desktop entry, the program and the icon of its package.
metainfo_describes='
import sys
import xml.etree.ElementTree as ET

path, app_id, program, icon = sys.argv[1:]
component = ET.parse(path).getroot()
found = {
    "id": component.findtext("id"),
    "launchable": component.findtext("launchable[@type=\"desktop-id\"]"),
    "binary": component.findtext("provides/binary"),
    "icon": component.findtext("icon[@type=\"stock\"]"),
}
wanted = {"id": app_id, "launchable": app_id + ".desktop", "binary": program, "icon": icon}
wrong = [f"{key} {found[key]!r}, not {wanted[key]!r}" for key in wanted if found[key] != wanted[key]]
sys.exit("; ".join(wrong) if wrong else 0)
'
for p in velkora velkora-lite; do
  root=$tmp/$p
  dpkg-deb -x "${deb[$p]}" "$root"
  desktop=$root/usr/share/applications/${app_id[$p]}.desktop
  metainfo=$root/usr/share/metainfo/${app_id[$p]}.metainfo.xml
  desktop-file-validate "$desktop" || fail "${desktop##*/} is not a valid desktop entry"
  appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
    { cat "$tmp/appstream.log" >&2; fail "${metainfo##*/} is not valid AppStream metainfo"; }
  python3 -c "$metainfo_describes" "$metainfo" "${app_id[$p]}" "${program[$p]}" \
    "$(sed -n 's/^Icon=//p' "$desktop")" || fail "${metainfo##*/} does not describe ${desktop##*/}"
  for xdg in set empty unset; do
    run=$tmp/run-$p-$xdg
    mkdir -p "$run/home" "$run/runtime"
    chmod 700 "$run/runtime"
    env=(HOME="$run/home" XDG_RUNTIME_DIR="$run/runtime" QT_QPA_PLATFORM=offscreen PATH=/usr/bin:/bin)
    case $xdg in
      set) env+=(XDG_CONFIG_HOME="$run/config") ini=$run/config/$p/backup.ini ;;
      empty) env+=(XDG_CONFIG_HOME=) ini=$run/home/.config/$p/backup.ini ;;
      unset) ini=$run/home/.config/$p/backup.ini ;;
    esac
    chown -R "$owner" "$run"
    "${as_user[@]}" env -i "${env[@]}" "$root/usr/bin/${program[$p]}" >"$run/output" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
      [ -s "$ini" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$ini" ] || { cat "$run/output" >&2; fail "${program[$p]} (XDG_CONFIG_HOME $xdg) wrote no $ini"; }
    sleep 0.5
    kill -0 "$pid" 2>/dev/null || { cat "$run/output" >&2; fail "${program[$p]} (XDG_CONFIG_HOME $xdg) ended"; }
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    [ "$(head -n 1 "$ini")" = $'CaleFisiereBD=D:\\MSSQL\\DATA\\\r' ] ||
      fail "$ini does not start with the first-run lines"
    [ ! -e "$root/usr/bin/backup.ini" ] || fail "${program[$p]} wrote backup.ini beside itself"
  done
done
emulator=$tmp/velkora-sqlserver-emulator
dpkg-deb -x "${deb[velkora-sqlserver-emulator]}" "$emulator"
"${as_user[@]}" "$emulator/usr/bin/sqlserver-emulator" --help >"$tmp/help" ||
  fail "sqlserver-emulator --help failed"
# Every option and fault spec that --help lists has its entry in the manual page:
# a tagged paragraph that starts with its name.
MANWIDTH=200 man -l "$emulator/usr/share/man/man1/sqlserver-emulator.1.gz" >"$tmp/page" 2>/dev/null
mapfile -t names < <(grep -oE '^  (--)?[a-z][a-z-]*' "$tmp/help" | sed 's/^ *//')
((${#names[@]} > 10)) || fail "sqlserver-emulator --help lists no options"
for name in "${names[@]}"; do
  grep -qE "^ {7}$name([ :,]|\$)" "$tmp/page" || fail "the sqlserver-emulator manual page lacks $name"
done

echo "check-packages: $(cd "$out" && echo ./*.deb) pass"
