#!/bin/sh
# Checks that the C and C++ sources under version control are formatted as
# .clang-format says, without changing any file (clang-format --dry-run
# -Werror). Prints the offending places and exits 1 when a file differs.
#
#   tools/check-format.sh              every tracked source
#   tools/check-format.sh FILE...      only these files
#
# clang-format 14 is the reference: other versions format some constructs
# differently, so the script prefers clang-format-14 when it is installed.
set -eu

cd "$(dirname "$0")/.."

if command -v clang-format-14 >/dev/null 2>&1; then
    CF=clang-format-14
elif command -v clang-format >/dev/null 2>&1; then
    CF=clang-format
else
    echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
    exit 2
fi

if [ "$#" -eq 0 ]; then
    # Everything tracked except the test corpora and third-party data.
    set -- $(git ls-files -- '*.c' '*.cpp' '*.cc' '*.h' '*.hpp' | grep -v '/fuzz/corpus/')
fi

status=0
for f in "$@"; do
    if ! "$CF" --style=file --dry-run -Werror "$f"; then
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    echo "check-format: files above differ from .clang-format (fix with: $CF -i FILE)" >&2
fi
exit "$status"
