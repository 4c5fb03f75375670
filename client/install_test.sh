#!/usr/bin/env bash
# Installs the build tree under a temporary prefix and builds a C program against it the way
# an application would: with pkg-config and the shared library, and with the static library
# alone.  Both programs must run.
#   install_test.sh BUILD_DIR PROGRAM.c [EXTRA_CFLAGS]
set -euo pipefail
build=$1 program=$2 extra=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cmake --install "$build" --prefix "$dir/root" >/dev/null
export PKG_CONFIG_PATH="$(dirname "$(find "$dir/root" -name tally.pc)")"
libdir=$(pkg-config --variable=libdir tally)

# shellcheck disable=SC2046,SC2086  # the flags are words
cc $extra -Wall -Wextra -Werror "$program" $(pkg-config --cflags --libs tally) -o "$dir/shared"
LD_LIBRARY_PATH=$libdir "$dir/shared"
# shellcheck disable=SC2046,SC2086
cc $extra -Wall -Wextra -Werror "$program" $(pkg-config --cflags tally) "$libdir/libtally-client.a" \
  $(pkg-config --libs-only-l --static tally | sed 's/-ltally-client//') -o "$dir/static"
"$dir/static"

# Only the C interface leaves the shared library.
if nm -D --defined-only "$libdir/libtally-client.so" | awk '$2 ~ /[TDB]/ { print $3 }' |
  grep -v '^tally_'; then
  echo "install_test: the shared library exports more than tally_ functions" >&2
  exit 1
fi
echo "install test passed"
