#!/bin/sh
# A short stream session through the stream tool: a file on a share gets a
# Finder-information stream and a resource fork (as a Mac client writes
# them), the streams are listed, and the file is renamed with its streams.
#   demo/stream_session.sh BUILD_DIR
set -eu
build=${1:-build}
tool="$build/platform/smbd/smbstream"
# The module as built for the stand-in server (not the build for the distribution's smbd).
moddir="$build/source3/modules"
share="$(mktemp -d /tmp/stream-demo-XXXXXX)"
trap 'rm -rf "$share"' EXIT
run() {
    echo "  \$ smbstream $*"
    out=$("$tool" -m tarqvfs_stream -M "$moddir" "$share" "$@") || { echo "  (failed)"; exit 1; }
    [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /'
}

echo
echo "== stream session on a share ($share) through the tarqvfs_stream module"
printf 'quarterly figures\n' > "$share/report.txt"
# Finder information: "AFP" magic, version 1, then type "TEXT" and creator "ttxt".
printf 'AFP\000\000\001\000\000\000\000\000\000\200\000\000\000TEXTttxt\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000' |
    run put 'report.txt:AFP_AfpInfo:$DATA'
printf 'resource fork of the report' | run put 'report.txt:AFP_Resource:$DATA'
run ls report.txt
run mv report.txt final-report.txt
run ls final-report.txt
run get 'final-report.txt:AFP_Resource:$DATA'
echo
echo "  on disk (the streams live in the EA store, not in the file):"
(cd "$share" && find . -mindepth 1 | sort | sed 's/^/    /')
