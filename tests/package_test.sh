#!/usr/bin/env bash
# The Debian package on a machine of its own: installed with dpkg, the units checked by
# systemd-analyze, the daemons started with their units' command lines, a token granted, the
# package removed, and /var/tally still there.  The "machine" is this one seen through new
# mount, network, UTS and PID namespaces: /usr, /etc and /var are overlays whose changes
# land in a scratch tmpfs, /run and /tmp are empty, loopback is the only network, and the
# machine's own Tally (its site file, its files, its daemons) is out of sight.  Nothing reaches
# the real machine.
#   tests/package_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
scratch=$(mktemp -d /tmp/tally-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Without the variables of a Tally installed on this machine (a shell where scripts/start ran may
# name its server or its site), and with texts in the C locale.
env -u TALLY_SERVER -u TALLY_TIMEOUT -u OKRA_KVR_GLB_SITE -u OKRA_KVR_GLB_OBJ -u 'TALLYD$ARGS' \
  -u OKRALS_DATE_FORMAT_OLD LC_ALL=C \
  unshare --mount --net --uts --pid --fork --mount-proc bash -s "$deb" "$scratch" <<'INSIDE'
set -euo pipefail
deb=$1 scratch=$2
step() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

mount --make-rprivate /
mount -t tmpfs tmpfs "$scratch"
cp "$deb" "$scratch/tally.deb"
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

dpkg -i "$scratch/tally.deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
[ -d /var/tally ] && [ -d /var/tally-broker ] || fail "postinst made no /var/tally"
step "installed $(dpkg-query -W -f='${Package} ${Version}' tally)"

units=(/usr/lib/systemd/system/tally-broker.service /usr/lib/systemd/system/tallyd.service)
systemd-analyze verify "${units[@]}" || fail "systemd-analyze verify"
step "units verified"
for page in tallyd tally-broker tally tallyadmin tallyrpt tally-web; do
  man -w "$page" >/dev/null || fail "no manual page for $page"
done

# Each daemon as its unit starts it.
command_of() { sed -n 's/^ExecStart=//p' "$1"; }
$(command_of "${units[0]}") >"$scratch/broker.out" 2>&1 &
for _ in $(seq 100); do [ -s /var/tally-broker/lb_table ] && break; sleep 0.1; done
$(command_of "${units[1]}") >"$scratch/tallyd.out" 2>&1 &
tallyd_pid=$!
for _ in $(seq 100); do [ -s /var/tally/tallyd.port ] && break; sleep 0.1; done
[ -s /var/tally/tallyd.port ] || { cat "$scratch/tallyd.out"; fail "tallyd did not serve"; }
tally request "Marwick-Dunmore Tally Test" 4 1.0 >/dev/null || fail "tally request"
[ "$(tally --json users "Marwick-Dunmore Tally Test" 4 1.0 | grep -o '"user"' | wc -l)" = 1 ] ||
  fail "tally users does not show the grant"
step "tallyd served a token"
tally-web --help >/dev/null || fail "tally-web does not run"
kill -TERM "$tallyd_pid"
wait "$tallyd_pid" || true

dpkg -r tally >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
[ ! -e /usr/sbin/tallyd ] || fail "tallyd is still installed"
[ -s /var/tally/lic_db ] || fail "removing the package took /var/tally/lic_db"
step "removed; /var/tally kept"
INSIDE
