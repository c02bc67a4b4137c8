# What the benches share: their work folder and their three inputs. Sourced by each bench after
# it has read its options and built what it runs.

# enter_work: makes $work and goes into it; the emulator, should it still run, is stopped and
# the folder removed (unless $keep) when the bench ends. Sets load_before.
enter_work() {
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
}

# make_inputs: the three inputs, made in the current folder for $size_mb (and kept there between
# runs of the same size): Backup.bak, a backup the emulator writes of a database of
# size_mb megabytes; Library.bak, the first size_mb MiB of a tar of /usr/lib/x86_64-linux-gnu;
# Pages.bak, pages like a database's data file. Uses $root, $work and $size_mb, and sets
# emulator_pid while the emulator runs.

make_inputs() {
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
}
