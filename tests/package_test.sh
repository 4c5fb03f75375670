#!/usr/bin/env bash
# The Debian packages on a machine of their own: installed with dpkg, the units checked by
# systemd-analyze (their syntax, and the daemons' sandbox at "MEDIUM" exposure or better),
# the daemons started with their units' command lines, a token granted, a C program built
# against the development package, each daemon stopped by SIGTERM with a status its unit
# calls success, the packages purged, and /var/tally still there.  The "machine" is this one
# seen through new mount, network, UTS and PID namespaces: /usr, /etc and /var are overlays
# whose changes land in a scratch tmpfs, /run and /tmp are empty, loopback is the only
# network, and the machine's own Tally (its site file, its files, its daemons) is out of
# sight.  Nothing reaches the real machine.
#   tests/package_test.sh PACKAGES.changes
set -euo pipefail
changes=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/tally-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The packages that the .changes file lists, without their debug symbols.
debs=()
while read -r name; do
  debs+=("$(dirname "$changes")/$name")
done < <(sed -n 's/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* \([^ ]*\.deb\)$/\1/p' "$changes" | grep -v -- '-dbgsym_')
[ "${#debs[@]}" -gt 0 ] || { echo "package test: no packages in $changes" >&2; exit 1; }

# Without the variables of a Tally installed on this machine (a shell where scripts/start ran may
# name its server or its site), and with texts in the C locale.
env -u TALLY_SERVER -u TALLY_TIMEOUT -u OKRA_KVR_GLB_SITE -u OKRA_KVR_GLB_OBJ -u 'TALLYD$ARGS' \
  -u OKRALS_DATE_FORMAT_OLD LC_ALL=C \
  unshare --mount --net --uts --pid --fork --mount-proc \
  bash -s "$scratch" "$source_dir" "${debs[@]}" <<'INSIDE'
set -euo pipefail
scratch=$1 source_dir=$2
shift 2
step() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

mount --make-rprivate /
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/debs"
cp "$@" "$scratch/debs/"
cp "$source_dir/client/install_test.c" "$scratch/"  # the tree may lie under /tmp
for dir in usr etc var; do
  mkdir -p "$scratch/$dir.upper" "$scratch/$dir.work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir"
done
# The scratch files move to the new /run, out of the way of the new /tmp.
mount -t tmpfs tmpfs /run
mkdir /run/scratch
mount --move "$scratch" /run/scratch
scratch=/run/scratch
for dir in /tmp /dev/shm; do mount -t tmpfs tmpfs "$dir"; done
ip link set lo up
hostname tally-pkg
printf '127.0.0.1\tlocalhost tally-pkg\n' >/etc/hosts
# Only what this test writes: the machine's own /etc/kvr, /var/tally and /var/tally-broker (a
# site file, a database, the port file of a tallyd serving there) are hidden.
rm -rf /etc/kvr /var/tally /var/tally-broker
mkdir -p /etc/kvr && printf 'ip:tally-pkg\n' >/etc/kvr/glb_site.txt

packages=(tally-server tally-tools libtally-client1 libtally-client-dev)
dpkg -i "$scratch"/debs/*.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
[ -d /var/tally ] && [ -d /var/tally-broker ] || fail "postinst made no /var/tally"
getent passwd _tally-web >/dev/null || fail "postinst made no user for tally-web"
step "installed $(dpkg-query -W -f='${Package} ${Version}  ' "${packages[@]}")"

unit_of() { dpkg -L tally-server | grep "/$1\.service\$"; }
units=("$(unit_of tally-broker)" "$(unit_of tallyd)" "$(unit_of tally-web)")
systemd-analyze verify "${units[@]}" || fail "systemd-analyze verify"
# The exposure that systemd-analyze finds in each unit's sandbox: below 7.0 is "MEDIUM" or
# better.  Only where this systemd reads unit files without a running service manager.
if systemd-analyze security --help | grep -q -- --offline; then
  for unit in "${units[@]}"; do
    level=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    [ -n "$level" ] && awk -v l="$level" 'BEGIN { exit !(l < 7.0) }' ||
      fail "$(basename "$unit"): exposure ${level:-unknown}, above MEDIUM"
    step "$(basename "$unit"): exposure $level"
  done
fi
step "units verified"
for page in tallyd tally-broker tally tallyadmin tallyrpt tally-web; do
  man -w "$page" >/dev/null || fail "no manual page for $page"
done

# Each daemon as its unit starts it.
command_of() { sed -n 's/^ExecStart=//p' "$1"; }
$(command_of "${units[0]}") >"$scratch/broker.out" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do [ -s /var/tally-broker/lb_table ] && break; sleep 0.1; done
$(command_of "${units[1]}") >"$scratch/tallyd.out" 2>&1 &
tallyd_pid=$!
for _ in $(seq 100); do [ -s /var/tally/tallyd.port ] && break; sleep 0.1; done
[ -s /var/tally/tallyd.port ] || { cat "$scratch/tallyd.out"; fail "tallyd did not serve"; }
tally request "Marwick-Dunmore Tally Test" 4 1.0 >/dev/null || fail "tally request"
[ "$(tally --json users "Marwick-Dunmore Tally Test" 4 1.0 | grep -o '"user"' | wc -l)" = 1 ] ||
  fail "tally users does not show the grant"
step "tallyd served a token"
# tally-web as its unit starts it, on a free port instead of the default one.
$(command_of "${units[2]}") --listen 127.0.0.1:0 >"$scratch/web.out" 2>&1 &
web_pid=$!
for _ in $(seq 100); do grep -qs 'serving http' "$scratch/web.out" && break; sleep 0.1; done
grep -q 'serving http' "$scratch/web.out" || { cat "$scratch/web.out"; fail "tally-web did not serve"; }

# An application of the development package: built with pkg-config, run with the installed
# shared library.
# shellcheck disable=SC2046  # the flags are words
cc -Wall -Wextra -Werror "$scratch/install_test.c" $(pkg-config --cflags --libs tally) \
  -o "$scratch/app" || fail "a program does not build against libtally-client-dev"
"$scratch/app" >/dev/null || fail "a program of libtally-client-dev does not run"
step "a program built and ran against libtally-client-dev"

# A stop as the service manager makes it: SIGTERM to the daemon, which must end with a status
# that its unit calls success: 0, one its SuccessExitStatus= names, or death by SIGTERM itself
# (bash's 143), which the service manager counts as clean.
stop_cleanly() {
  local unit=$1 pid=$2 rc=0
  kill -TERM "$pid"
  wait "$pid" || rc=$?
  local success=" 0 143 $(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr '\n' ' ')"
  [[ $success == *" $rc "* ]] || fail "$(basename "$unit"): SIGTERM ended it with $rc"
  step "$(basename "$unit"): SIGTERM ended it with $rc, a success"
}
stop_cleanly "${units[2]}" "$web_pid"
stop_cleanly "${units[1]}" "$tallyd_pid"
stop_cleanly "${units[0]}" "$broker_pid"

dpkg -P "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
[ ! -e /usr/sbin/tallyd ] || fail "tallyd is still installed"
[ -s /var/tally/lic_db ] || fail "purging the packages took /var/tally/lic_db"
step "purged; /var/tally kept"
INSIDE
