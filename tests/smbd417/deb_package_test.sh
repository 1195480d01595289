#!/bin/sh
# The Debian package of the module, as an administrator uses it:
#   deb_package_test.sh MODULE
# builds the package from the built library (MODULE), checks it with lintian,
# installs it with dpkg -i, serves a share with vfs objects = tarqvfs_stream
# from a private smbd on 127.0.0.1 (the server loads the module from its own
# module folder, where the package put it), round-trips a stream with
# smbclient, removes the package with dpkg -r and checks that nothing of it
# is left: the folders the package touched list exactly as before.
#
# This changes the machine's package database, so the package is removed on
# every way out (the trap), and a package left behind by a run that was killed
# is removed before the run starts. A module in the server's folder that no
# package owns belongs to someone else (a test run of the plain library):
# the test is skipped rather than replace it.
# Exit 77 (skipped, with the reason) where it cannot run.
set -u
module=${1:?usage: deb_package_test.sh MODULE}
here=$(cd "$(dirname "$0")" && pwd)
builder="$here/../../module/smbd417/package/build_deb.sh"
name=tarqvfs-stream

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

[ "$(id -u)" = 0 ] || skip "dpkg -i and smbd need root"
for p in /usr/sbin/smbd /usr/bin/smbclient /usr/bin/lintian /usr/bin/dpkg-deb /usr/bin/python3; do
    [ -x "$p" ] || skip "$p missing (make deps installs samba, smbclient, lintian)"
done
/usr/sbin/smbd -V | grep -qx 'Version 4.17.12-Debian' || skip "smbd is not 4.17.12-Debian: $(/usr/sbin/smbd -V)"
[ -f "$module" ] || fail "no module library at $module"
vfsdir="$(/usr/sbin/smbd -b | sed -n 's/^ *MODULESDIR: //p')/vfs"
target="$vfsdir/tarqvfs_stream.so"

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)" = "install ok installed" ]
}
# dpkg waits for nobody: another package run (apt elsewhere) holds its lock
# for a while, so a locked database is tried again for a minute.
dpkg_run() {
    i=0
    while :; do
        out=$(dpkg "$@" 2>&1) && { printf '%s\n' "$out"; return 0; }
        printf '%s\n' "$out" | grep -q 'lock' && [ $i -lt 30 ] || { printf '%s\n' "$out"; return 1; }
        i=$((i + 1))
        sleep 2
    done
}

work=$(mktemp -d /tmp/tarq-deb-test-XXXXXX) || fail "no scratch folder"
smbd_pid=
cleanup() {
    if [ -n "$smbd_pid" ]; then
        kill "$smbd_pid" 2>/dev/null
        i=0
        while kill -0 "$smbd_pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$smbd_pid" 2>/dev/null
        wait "$smbd_pid" 2>/dev/null
    fi
    if installed || dpkg-query -W "$name" >/dev/null 2>&1; then
        dpkg_run --purge "$name" >/dev/null || echo "could not remove $name: dpkg --purge $name by hand"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A package left by an earlier run that was killed goes first, so the
# comparison below starts from a machine without it.
if dpkg-query -W "$name" >/dev/null 2>&1; then
    echo "removing $name left installed before this run"
    dpkg_run --purge "$name" >/dev/null || fail "cannot remove the $name installed before"
fi
if [ -e "$target" ] || [ -L "$target" ]; then
    owner=$(dpkg -S "$target" 2>/dev/null)
    skip "$target exists and is not from $name (${owner:-no package}); not replacing it"
fi

# --- the package ---------------------------------------------------------
deb=$(sh "$builder" "$module" "$work") || fail "the package did not build"
echo "built $deb"
dpkg-deb -I "$deb"
samba_version=$(dpkg-query -W -f='${Version}' samba)
dpkg-deb -f "$deb" Depends | grep -qF "samba (= $samba_version)" ||
    fail "Depends does not name samba $samba_version: $(dpkg-deb -f "$deb" Depends)"
lint=$(lintian --fail-on error "$deb" 2>&1)
lint_rc=$?
printf 'lintian:\n%s\n' "$lint"
[ $lint_rc = 0 ] || fail "lintian reports errors (exit $lint_rc)"

# What the folders of the package hold before it comes: every folder named
# in the package, listed one level deep (files of other packages included).
dpkg-deb -c "$deb" | awk '{print $NF}' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/*$' > "$work/paths"
grep -q "^$target\$" "$work/paths" || fail "the package does not put the module at $target"
snapshot() {
    while read -r p; do
        if [ -d "$p" ]; then find "$p" -maxdepth 1; elif [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi
    done < "$work/paths" | LC_ALL=C sort -u
    ls /var/lib/dpkg/info | grep "^$name[.:]" || true
}
snapshot > "$work/before"

# --- installed -----------------------------------------------------------
dpkg_run -i "$deb" || fail "dpkg -i failed"
installed || fail "$name is not installed after dpkg -i"
[ "$(stat -c '%a %U:%G' "$target")" = "644 root:root" ] || fail "module mode: $(stat -c '%a %U:%G' "$target")"
verify=$(dpkg --verify "$name") && [ -z "$verify" ] || fail "dpkg --verify $name: $verify"
! readelf -S "$target" | grep -q '\.symtab' || fail "the installed module is not stripped"

# --- a private smbd on loopback serving a share through the module -------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/share" "$work/state" "$work/local"
cat > "$work/smb.conf" <<CONF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  lock directory = $work/state
  state directory = $work/state
  cache directory = $work/state
  pid directory = $work/state
  private dir = $work/state
  ncalrpc dir = $work/state/ncalrpc
  log file = $work/smbd.%m
  map to guest = Bad User
  guest account = root
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[data]
  path = $work/share
  read only = no
  guest ok = yes
  vfs objects = tarqvfs_stream
  veto files = /@eaDir/
  delete veto files = yes
  posix locking = no
  kernel oplocks = no
  kernel share modes = no
CONF
cat > "$work/client.conf" <<CONF
[global]
  lock directory = $work/state
  state directory = $work/state
  cache directory = $work/state
  private dir = $work/state
CONF
# smbd signals its whole process group when it stops: a session of its own.
setsid /usr/sbin/smbd -F --no-process-group --debug-stdout -d 1 -s "$work/smb.conf" > "$work/smbd.log" 2>&1 &
smbd_pid=$!
python3 - "$port" <<'PY' || { cat "$work/smbd.log"; fail "smbd does not answer on 127.0.0.1"; }
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
client() {
    /usr/bin/smbclient -N -p "$port" -s "$work/client.conf" //127.0.0.1/data -c "$1" 2>&1
}
printf 'base data\n' > "$work/local/base"
printf 'the stream, written through the packaged module\n' > "$work/local/stream"
out=$(client "put $work/local/base f.txt; put $work/local/stream f.txt:note; get f.txt:note $work/local/back; allinfo f.txt")
printf '%s\n' "$out"
cmp -s "$work/local/stream" "$work/local/back" || fail "the stream read back differs"
size=$(stat -c %s "$work/local/stream")
printf '%s\n' "$out" | grep -qF "stream: [:note:\$DATA], $size bytes" || fail "allinfo does not list the stream"
# The data went to the module's store, not to the base file or the server's xattrs.
[ -d "$work/share/@eaDir/f.txt" ] || fail "no store for f.txt: $(find "$work/share")"
cmp -s "$work/local/base" "$work/share/f.txt" || fail "the base file changed"
! grep -q 'not loading' "$work/smbd.log" || fail "the module refused to load: $(cat "$work/smbd.log")"

kill "$smbd_pid"
wait "$smbd_pid" 2>/dev/null
smbd_pid=

# --- removed -------------------------------------------------------------
dpkg_run -r "$name" || fail "dpkg -r failed"
dpkg-query -W "$name" >/dev/null 2>&1 && fail "dpkg still knows $name: $(dpkg-query -W -f='${Status}' "$name")"
snapshot > "$work/after"
diff "$work/before" "$work/after" || fail "dpkg -r left the folders of the package changed (above)"
echo "installed, served, removed; nothing left"
