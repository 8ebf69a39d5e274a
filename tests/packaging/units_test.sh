#!/usr/bin/env bash
# The packaged units on a stand-in root: systemd-analyze verify passes on both, their exposure in
# systemd-analyze security --offline=true is at most 2.5 (probe-view) and 6.0 (probe-firmware), and
# the firmware's allow list in /etc/default/probe-firmware becomes the unit's IPAddressAllow= through
# the generator, run with its output directories as systemd runs it. The check the unit runs first
# refuses to start the firmware where the kernel lets a datagram off the list out.
# Usage: units_test.sh SOURCE_DIR GENERATOR VIEW_UNIT FIRMWARE_UNIT PROBE_CLIENT SERVER
set -uo pipefail

source_dir=$1 generator=$2 view_unit=$3 firmware_unit=$4 client=$5 server=$6
if ! command -v systemd-analyze >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "FAILED: systemd-analyze is not installed (Debian's package systemd; CI=true: every test tool must be there)"
    exit 1
  fi
  echo "SKIPPED: systemd-analyze is not installed (Debian's package systemd)"
  exit 77
fi
# shellcheck source=../support/script_checks.sh
source "$source_dir/tests/support/script_checks.sh" units

# The stand-in root: systemd's own units (for the targets the units name), ours, their binaries.
root=$work/root
units=$root/usr/lib/systemd/system
mkdir -p "$units" "$root/usr/bin" "$root/usr/libexec/probe-firmware" "$root/etc/default" "$root/etc/systemd/system"
cp -r /usr/lib/systemd/system/. "$units/" 2>/dev/null
cp "$view_unit" "$firmware_unit" "$units/"
cp "$client" "$root/usr/bin/probe_client"
cp "$server" "$root/usr/libexec/probe-firmware/server"
check=$source_dir/packaging/probe-firmware-allow-check

exposure() { systemd-analyze security --offline=true --root="$root" "$1" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
for unit in probe-view.service probe-firmware.service; do
  out=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
done
view=$(exposure probe-view.service) firmware=$(exposure probe-firmware.service)
echo "exposure (systemd-analyze security --offline=true): probe-view.service $view, probe-firmware.service $firmware"
awk -v v="$view" 'BEGIN { exit !(v != "" && v <= 2.5) }' || fail "probe-view.service's exposure is $view, above 2.5"
awk -v v="$firmware" 'BEGIN { exit !(v != "" && v <= 6.0) }' || fail "probe-firmware.service's exposure is $firmware, above 6.0"

# The generator, case by case: what /etc/default/probe-firmware says, what the unit gets.
dropin=$root/etc/systemd/system/probe-firmware.service.d/allow.conf
generate() {
  rm -rf "$root/etc/systemd/system/probe-firmware.service.d"
  PROBE_FIRMWARE_DEFAULTS=$root/etc/default/probe-firmware sh "$generator" "$root/etc/systemd/system" \
    "$work/early" "$work/late" || fail "the generator failed on: $(cat "$root/etc/default/probe-firmware" 2>/dev/null)"
}
# name | the file's text ("-" for no file) | IPAddressAllow= it must give ("" for no drop-in,
# "refused" for one that keeps the firmware from starting) | what systemd-analyze security says
while IFS='|' read -r name text allow says; do
  rm -f "$root/etc/default/probe-firmware"
  [ "$text" = "-" ] || printf '%b' "$text" >"$root/etc/default/probe-firmware"
  generate
  case "$allow" in
    "")
      [ -e "$dropin" ] && fail "$name: a drop-in where every computer may come in: $(cat "$dropin")" ;;
    refused)
      if ! grep -q -- '--refuse' "$dropin" 2>/dev/null || grep -q IPAddressAllow "$dropin"; then
        fail "$name: no refusing drop-in: $(cat "$dropin" 2>/dev/null)"
      fi
      grep -q '\$(' "$dropin" && fail "$name: the drop-in carries what systemd or a shell would expand"
      [ -e "$work/ran" ] && fail "$name: the file's text was run" ;;
    *)
      got=$(sed -n 's/^IPAddressAllow=//p' "$dropin" 2>/dev/null)
      [ "$got" = "$allow" ] || fail "$name: IPAddressAllow=$got, not $allow"
      grep -qx 'IPAddressDeny=any' "$dropin" || fail "$name: no IPAddressDeny=any"
      grep -qx "ExecStartPre=/usr/libexec/probe-firmware/allow-check $allow" "$dropin" ||
        fail "$name: no check that the kernel enforces the list"
      out=$(systemd-analyze verify --man=no --root="$root" probe-firmware.service 2>&1) ||
        fail "$name: systemd-analyze verify with the drop-in: $out" ;;
  esac
  if [ -n "$says" ]; then
    seen=$(systemd-analyze security --offline=true --root="$root" probe-firmware.service 2>&1 | grep 'IPAddressDeny=')
    [[ "$seen" == *"$says"* ]] || fail "$name: systemd reads the unit's list as: $seen"
  fi
done <<END
no file|-||does not define an IP address allow list
empty, as shipped|PROBE_FIRMWARE_ALLOW=""\n||
any computer|PROBE_FIRMWARE_ALLOW="any"\n||
only the board's page|PROBE_FIRMWARE_ALLOW="127.0.0.1"\n|127.0.0.1|only localhost entries
the page and one laptop|PROBE_FIRMWARE_ALLOW="127.0.0.1 192.168.1.30"\n|127.0.0.1 192.168.1.30|non-localhost entries
the page and a network|PROBE_FIRMWARE_ALLOW="127.0.0.1 192.168.1.0/24"\n|127.0.0.1 192.168.1.0/24|non-localhost
single quotes, commas, IPv6|PROBE_FIRMWARE_ALLOW='localhost,fd00::/8'\n|localhost fd00::/8|
the last assignment counts|PROBE_FIRMWARE_ALLOW="10.0.0.1"\n  PROBE_FIRMWARE_ALLOW="127.0.0.1"\n|127.0.0.1|
a comment is no assignment|# PROBE_FIRMWARE_ALLOW="10.0.0.1"\n||
a command in the list|PROBE_FIRMWARE_ALLOW="127.0.0.1 \$(touch $work/ran)"\n|refused|
a word in the list|PROBE_FIRMWARE_ALLOW="127.0.0.1 laptop.example"\n|refused|
END

# The check before the firmware, in a network of its own: where nothing filters the unit's traffic
# it refuses; where a datagram to an address off the list is refused (as the kernel's filter does
# under IPAddressDeny=any, here by a routing rule), it lets the firmware start.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  # name | the rule first ("" none) | the check's arguments | its exit status | what it says
  while IFS='|' read -r name rule args status says; do
    out=$(PROBE_KERNEL_CONFIGS=$work/no-config unshare -n bash -c \
      "ip link set lo up; ${rule:-true}; bash '$check' $args" 2>&1)
    got=$?
    [ "$got" = "$status" ] || fail "allow-check, $name: exit $got, not $status: $out"
    [ -z "$says" ] || [[ "$out" == *"$says"* ]] || fail "allow-check, $name: says \"$out\""
  done <<END
nothing filters|| 127.0.0.1 192.168.1.30|1|the kernel does not enforce PROBE_FIRMWARE_ALLOW
the list is enforced|ip rule add to 127.83.77.1 prohibit pref 1; ip rule del pref 0; ip rule add table local pref 10| 127.0.0.1 192.168.1.30|0|
all of loopback, no configuration|ip rule add to 127.83.77.1 prohibit pref 1; ip rule del pref 0; ip rule add table local pref 10|localhost|1|cannot confirm
a list that did not read||--refuse "PROBE_FIRMWARE_ALLOW holds x"|1|PROBE_FIRMWARE_ALLOW holds x; the firmware is not started
END
  printf 'CONFIG_CGROUP_BPF=y\n' >"$work/config"
  PROBE_KERNEL_CONFIGS=$work/config bash "$check" localhost >/dev/null 2>&1 ||
    fail "allow-check: all of loopback allowed, the kernel's configuration with cgroup BPF: refused"
else
  echo "the check before the firmware is not tried: it needs a network namespace of its own (root)"
fi

[ "$failures" -eq 0 ] && echo "ok: both units verify, the allow list becomes IPAddressAllow=, the check refuses an open start"
exit $((failures > 0))
