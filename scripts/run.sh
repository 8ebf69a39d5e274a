#!/usr/bin/env bash
# Builds the firmware against the simulated board (build/) and starts it in run/, where it finds
# image_hand.txt for emulated scans. The firmware stays in the foreground; a settings frame with
# `end` (or Ctrl-C) stops it. PROBE_BUILD_PREFIX=build-x builds in build-x/ instead.
# When something already listens on the control port, it says which process and exits 3 without
# building or starting anything.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/${PROBE_BUILD_PREFIX:-build}
work=$root/run
control_port=7538

# The inodes of the sockets listening on the control port that make the firmware's bind to every
# IPv4 address fail: any IPv4 address, and the IPv6 any address or a v4-mapped one.
control_port_listeners() {
  local hex file sl address remote state inode
  hex=$(printf '%04X' "$control_port")
  for file in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$file" ] || continue
    # Columns: sl local remote state tx:rx tr:when retransmits uid timeout inode ...
    while read -r sl address remote state _ _ _ _ _ inode _; do
      [ "$state" = 0A ] && [ "${address##*:}" = "$hex" ] || continue
      if [ "$file" = /proc/net/tcp6 ]; then
        case ${address%:*} in
          00000000000000000000000000000000 | 0000000000000000FFFF0000*) ;;
          *) continue ;;
        esac
      fi
      echo "$inode"
    done < <(tail -n +2 "$file")
  done
}

# The established connections of the control port, one line each: "client INODE" for a control
# client's end on this computer, "peer ADDRESS" for the far end of one the port's holder accepted.
control_port_connections() {
  local hex file sl address remote state inode peer
  hex=$(printf '%04X' "$control_port")
  for file in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$file" ] || continue
    while read -r sl address remote state _ _ _ _ _ inode _; do
      [ "$state" = 01 ] || continue
      if [ "${remote##*:}" = "$hex" ]; then
        echo "client $inode"
      elif [ "${address##*:}" = "$hex" ] && [ "$file" = /proc/net/tcp ]; then
        # The kernel writes the IPv4 address as one hex word in the machine's order (little-endian).
        peer=${remote%:*}
        echo "peer $((16#${peer:6:2})).$((16#${peer:4:2})).$((16#${peer:2:2})).$((16#${peer:0:2}))"
      fi
    done < <(tail -n +2 "$file")
  done
}

# PIDs of the processes that hold one of the socket inodes given (those this user may look into).
socket_holders() {
  local inode links=()
  for inode in "$@"; do
    [ ${#links[@]} -gt 0 ] && links+=(-o)
    links+=(-lname "socket:\\[$inode\\]")
  done
  find /proc/[0-9]*/fd -maxdepth 1 \( "${links[@]}" \) 2>/dev/null | cut -d/ -f3 | sort -un
}

# The command line of a process, false when it has ended meanwhile.
process_command() {
  local command
  command=$({ tr '\0\n' '  ' <"/proc/$1/cmdline"; } 2>/dev/null) || return 1
  echo "${command% }"
}

# Exits 3 when the control port is taken, naming what holds it: started now, the firmware would
# only say "error using bind()".
check_control_port() {
  local inodes pids pid command
  mapfile -t inodes < <(control_port_listeners)
  [ ${#inodes[@]} -eq 0 ] && return 0
  {
    echo "run.sh: port $control_port, the firmware's control port, is taken: the firmware is not started"
    mapfile -t pids < <(socket_holders "${inodes[@]}")
    if [ ${#pids[@]} -eq 0 ]; then
      echo "run.sh: a process this user cannot look into holds it (as root, ss -ltnp 'sport = :$control_port' names it)"
    fi
    for pid in "${pids[@]}"; do
      echo "run.sh: held by PID $pid: $(process_command "$pid")"
    done
    local tool=${build#"$root"/}/tools/probe_client kind value clients=() peers=()
    while read -r kind value; do
      if [ "$kind" = client ]; then clients+=("$value"); else peers+=("$value"); fi
    done < <(control_port_connections)
    if [ ${#clients[@]} -eq 0 ] && [ ${#peers[@]} -eq 0 ]; then
      echo "run.sh: a firmware that holds it stops with: $tool settings --end"
    else
      mapfile -t pids < <([ ${#clients[@]} -eq 0 ] || socket_holders "${clients[@]}")
      local named=0
      for pid in "${pids[@]}"; do
        # This script and what it runs inherit its caller's descriptors: they are not the client.
        [ "$pid" = $$ ] || [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = $$ ] && continue
        command=$(process_command "$pid") || continue
        echo "run.sh: its control client is PID $pid: $command"
        named=1
      done
      if [ $named = 0 ]; then
        echo "run.sh: a control client holds it (from ${peers[*]:-this computer})"
      fi
      echo "run.sh: the firmware serves one control client at a time: settings --end waits in vain while that one holds it"
      echo "run.sh: a live view shuts the firmware down from its page (\"Shut the firmware down…\") or with"
      echo "run.sh:   curl -X POST http://127.0.0.1:8080/api/end   (on the address the view printed)"
      echo "run.sh: any other client: end it, then: $tool settings --end"
    fi
  } >&2
  exit 3
}

check_control_port

# Only what the firmware and its tools need; the test tools are test.sh's business.
"$root/scripts/install_deps.sh" run
cmake -S "$root" -B "$build" -G Ninja >/dev/null
# The firmware and the tools a user drives it with (probe_python: the Python package probe); the
# test suite is test.sh's business.
targets=(server)
known=$(ninja -C "$build" -t targets all)
for tool in image_maker probe_client probe_python; do
  if grep -q "^$tool:" <<<"$known"; then
    targets+=("$tool")
  fi
done
ninja -C "$build" -j "$(nproc)" "${targets[@]}"

mkdir -p "$work"
maker=$build/tools/image_maker
if [ -x "$maker" ]; then
  # Made again when the image maker changed; a hand-made image is kept if it is newer.
  if [ ! -e "$work/image_hand.txt" ] || [ "$maker" -nt "$work/image_hand.txt" ]; then
    "$maker" "$work/image_hand.txt"
  fi
else
  echo "run.sh: no image maker built ($maker), emulated scans have no image_hand.txt"
fi

# Taken while the build ran?
check_control_port
cd "$work"
echo "run.sh: starting the firmware in $work (control port $control_port)"
exec "$build/srcbin/server"
