#!/bin/sh
# A short stream session: a file on a share gets a Finder-information stream
# and a resource fork (as a Mac client writes them), the streams are listed,
# the file is renamed with its streams, and the store on disk is shown.
#   demo/stream_session.sh BUILD_DIR
#
# It runs the distribution's smbd with the tarqvfs_stream module on
# 127.0.0.1 and smbclient as the client. The server loads modules from its
# own module folder only: the installed package's module is used when there
# is one, else the built library is placed there for the session and removed
# afterwards (a file there that neither is ours stays untouched). Where the
# server cannot run (not root, not installed, another version), the same
# session runs through the stand-in tool (smbstream) and says so.
set -eu
build=${1:-build}
built_module="$build/module/smbd417/vfs/tarqvfs_stream.so"
work="$(mktemp -d /tmp/stream-demo-XXXXXX)"
share="$work/share"
mkdir "$share"
smbd_pid=
placed=
cleanup() {
    if [ -n "$smbd_pid" ]; then
        kill "$smbd_pid" 2>/dev/null || true
        wait "$smbd_pid" 2>/dev/null || true
    fi
    [ -z "$placed" ] || rm -f "$placed"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Finder information: "AFP" magic, version 1, then type "TEXT" and creator "ttxt".
finder_info() {
    printf 'AFP\000\000\001\000\000\000\000\000\000\200\000\000\000TEXTttxt\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
}

# --- through the stand-in tool ------------------------------------------------
standin_session() {
    tool="$build/tools/smbstream/smbstream"
    # The module as built for the stand-in server (not the build for the distribution's smbd).
    moddir="$build/module"
    run() {
        echo "  \$ smbstream $*"
        out=$("$tool" -m tarqvfs_stream -M "$moddir" "$share" "$@") || { echo "  (failed)"; exit 1; }
        [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /'
    }
    echo
    echo "== stream session on a share ($share) through the stand-in tool and the tarqvfs_stream module"
    printf 'quarterly figures\n' > "$share/report.txt"
    finder_info | run put 'report.txt:AFP_AfpInfo:$DATA'
    printf 'resource fork of the report' | run put 'report.txt:AFP_Resource:$DATA'
    run ls report.txt
    run mv report.txt final-report.txt
    run ls final-report.txt
    run get 'final-report.txt:AFP_Resource:$DATA'
}

# --- through smbd and smbclient -----------------------------------------------
# Prints why the real server cannot serve the session, or nothing.
server_missing() {
    [ "$(id -u)" = 0 ] || { echo "smbd needs root here"; return; }
    for p in /usr/sbin/smbd /usr/bin/smbclient /usr/bin/python3; do
        [ -x "$p" ] || { echo "$p is not installed (make deps installs it)"; return; }
    done
    v=$(/usr/sbin/smbd -V)
    [ "$v" = "Version 4.17.12-Debian" ] || { echo "the module is built for smbd 4.17.12-Debian, this one is $v"; return; }
    [ -f "$built_module" ] || echo "$built_module is not built"
}

# Puts the module where smbd loads it from; `which` says which module it is.
place_module() {
    target="$(/usr/sbin/smbd -b | sed -n 's/^ *MODULESDIR: //p')/vfs/tarqvfs_stream.so"
    if [ -e "$target" ]; then
        if dpkg -S "$target" 2>/dev/null | grep -q '^tarqvfs-stream:'; then
            which="the module of the installed package tarqvfs-stream ($target)"
            return 0
        fi
        return 1
    fi
    mkdir -p "$(dirname "$target")"
    # noclobber: created anew, never over a file that appeared meanwhile.
    (set -C && cat "$built_module" > "$target") 2>/dev/null || return 1
    placed=$target
    which="the built module, placed in the server's module folder for the session"
}

server_session() {
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir "$work/state" "$work/local"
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
[demo]
  path = $share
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
    python3 - "$port" <<'PY' || return 1
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
    return 0
}

client() {
    echo "  \$ smbclient //127.0.0.1/demo -c '$1'"
    out=$(cd "$work/local" && /usr/bin/smbclient -N -p "$port" -s "$work/client.conf" //127.0.0.1/demo -c "$1" 2>&1) ||
        { printf '%s\n' "$out" | sed 's/^/    /'; echo "  (failed)"; exit 1; }
    printf '%s\n' "$out" | sed 's/^/    /'
}

real_session() {
    echo
    echo "== stream session on a share through smbd $(/usr/sbin/smbd -V | sed 's/^Version //') with the tarqvfs_stream module"
    echo "   (smbd on 127.0.0.1:$port, share [demo] = $share; $1)"
    printf 'quarterly figures\n' > "$work/local/report.txt"
    finder_info > "$work/local/finder-info"
    printf 'resource fork of the report' > "$work/local/resource-fork"
    client 'put report.txt; put finder-info report.txt:AFP_AfpInfo; put resource-fork report.txt:AFP_Resource'
    client 'allinfo report.txt'
    client 'rename report.txt final-report.txt; allinfo final-report.txt'
    client 'get final-report.txt:AFP_Resource fork-back'
    echo "    fork read back: $(cat "$work/local/fork-back")"
    if grep -q 'not loading' "$work/smbd.log"; then
        echo "  the module refused to load:"
        grep 'not loading' "$work/smbd.log" | sed 's/^/    /'
    fi
}

why=$(server_missing)
if [ -z "$why" ]; then
    if ! place_module; then
        why="the server's module folder already holds a tarqvfs_stream.so that is not ours"
    elif ! server_session; then
        why="smbd did not start: $(tail -3 "$work/smbd.log" | tr '\n' ' ')"
    fi
fi
if [ -n "$why" ]; then
    echo
    echo "== the real server cannot run here ($why);"
    echo "   the session goes through the stand-in tool instead"
    standin_session
else
    real_session "$which"
fi
echo
echo "  on disk (the streams live in the store beside the file, not in it):"
(cd "$share" && ls -lAR --time-style=+ . | sed 's/^/    /')
