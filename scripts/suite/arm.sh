# shellcheck shell=bash
# Sourced by scripts/test.sh: the arm stage. The cross build and its suite under qemu-arm, its
# .deb; the real-board build linked against stand-ins of each board library, its .deb; the
# packages checked (contents, Depends, lintian, a stand-in board's dpkg) and the packaged view
# served from the package's files. Uses test.sh's root, prefix, isolation, emulator and the
# steps of console.sh and ctest.sh.

toolchain=$root/cmake/arm-linux-gnueabihf.cmake

# Stand-ins for the board's librp.so: the simulated board configured on its own builds them as
# shared libraries of that name, librp.so for the board library of older board OS releases and
# current/librp.so for that of current ones (with the factor functions). Same functions, so a
# firmware that links against them links against the real ones.
build_stand_in_librp() {
  local out=$1 work=$2
  cmake -S "$root/boardsim" -B "$work" -G Ninja --toolchain "$toolchain" &&
    ninja -C "$work" rp rp_current &&
    mkdir -p "$out/older" "$out/current" &&
    cp "$work/librp.so" "$out/older/" && cp "$work/current/librp.so" "$out/current/" || return 1
  # Each has the current library's own functions exactly when it stands in for that library.
  local kind function exported
  for kind in older current; do
    exported=$(arm-linux-gnueabihf-nm -D --defined-only "$out/$kind/librp.so")
    for function in rp_AcqSetDecimationFactor rp_AcqGetDecimationFactor; do
      if grep -q " $function\$" <<<"$exported"; then
        [ "$kind" = current ] || { echo "the stand-in of the older library has $function"; return 1; }
      else
        [ "$kind" = older ] || { echo "the stand-in of the current library lacks $function"; return 1; }
      fi
    done
  done
}

# real_board_link TMP DIR: the real-board build in DIR, linked against the stand-in of each board
# library in turn (the last one, the current library's, stays).
real_board_link() {
  local tmp=$1 dir=$2 kind
  mkdir -p "$tmp/lib" && build_stand_in_librp "$tmp/stand-in" "$tmp/librp-build" || return 1
  for kind in older current; do
    echo "== against the stand-in of the $kind board library"
    cp "$tmp/stand-in/$kind/librp.so" "$tmp/lib/" && rm -f "$dir/srcbin/server" &&
      cmake -S "$root" -B "$dir" -G Ninja --toolchain "$toolchain" -DPROBE_REAL_BOARD=ON -UPROBE_LIBRP \
        -DPROBE_LIBRP_DIR="$tmp/lib" -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF \
        -DPROBE_BUILD_BENCH=OFF &&
      ninja -C "$dir" server && real_board_server_checks "$dir" || return 1
  done
}

real_board_server_checks() {
  local dir=$1 elf needed
  elf=$(file -L "$dir/srcbin/server")
  needed=$(arm-linux-gnueabihf-readelf -d "$dir/srcbin/server" | grep NEEDED)
  printf '%s\n%s\n' "$elf" "$needed"
  grep -q 'ELF 32-bit LSB .* ARM' <<<"$elf" && grep -q '\[librp\.so\]' <<<"$needed" || return 1
  # The board functions must come from the library, not from a simulator linked in by mistake
  # (the full symbol table: a function linked in statically is not in the dynamic one).
  local defined
  defined=$(arm-linux-gnueabihf-nm --defined-only "$dir/srcbin/server")
  if grep -q ' rp_Init$' <<<"$defined"; then
    echo "server defines rp_Init itself instead of taking it from librp.so"
    return 1
  fi
  # Linked, not looked up, they would keep the server from starting on the older library.
  if arm-linux-gnueabihf-nm -D --undefined-only "$dir/srcbin/server" | grep -E ' rp_Acq[GS]etDecimationFactor(@|$)'; then
    echo "server links the current library's factor functions instead of looking them up"
    return 1
  fi
}

# glibc_need BINARY...: the highest GLIBC_ symbol version the binaries import (empty for none).
glibc_need() {
  local binary
  for binary in "$@"; do
    arm-linux-gnueabihf-objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' || true
  done | sed 's/^GLIBC_//' | sort -u -V | tail -n 1
}

# has_entry PATH, lacks_entry PATH: whether the package listing in package_files holds PATH.
has_entry() { grep -q " \./$1\$" <<<"$package_files" || { echo "missing from the package: /$1"; return 1; }; }
lacks_entry() { ! grep -q " \./$1\$" <<<"$package_files" || { echo "still in the package: /$1"; return 1; }; }

# has_field DEB FIELD VALUE: the control field of the package is VALUE.
has_field() {
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || { echo "$2: '$got', not '$3'"; return 1; }
}

# package_checks DIR NAME OTHER: cpack DIR into an armhf .deb and check what a board gets from it:
# the package NAME, which conflicts with and replaces its alternative OTHER; the firmware under
# /usr/libexec/probe-firmware, the image maker on the PATH when the build has it, the unit starting
# them from there, and a Depends on the C library the binaries need, which dpkg enforces on a board
# with an older one.
package_checks() {
  local dir=$1 name=$2 other=$3 deb unpacked unit need depends board
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB) || return 1
  deb=$(ls "$dir"/*.deb)
  dpkg-deb -I "$deb"
  package_files=$(dpkg-deb -c "$deb")
  echo "$package_files"
  [ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || { echo "not an armhf package"; return 1; }
  [ "$(basename "$deb")" = "${name}_$(dpkg-deb -f "$deb" Version)_armhf.deb" ] ||
    { echo "file name $(basename "$deb") does not name the package $name"; return 1; }
  has_field "$deb" Package "$name" && has_field "$deb" Conflicts "$other" &&
    has_field "$deb" Replaces "$other" || return 1
  # The simulated board stands in for the real one: it provides the real package's name.
  if [ "$name" = probe-firmware-simulated-board ]; then
    has_field "$deb" Provides probe-firmware || return 1
  fi
  has_entry usr/libexec/probe-firmware/server &&
    has_entry usr/lib/systemd/system/probe-firmware.service &&
    has_entry "usr/share/doc/$name/copyright" &&
    lacks_entry usr/bin/server && lacks_entry usr/bin/image_maker || return 1
  if [ -x "$dir/tools/image_maker" ]; then
    has_entry usr/bin/probe-image-maker && has_entry usr/share/man/man1/probe-image-maker.1.gz ||
      return 1
  fi

  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  unit=$(cat "$unpacked/usr/lib/systemd/system/probe-firmware.service")
  grep -qx 'ExecStart=/usr/libexec/probe-firmware/server' <<<"$unit" &&
    grep -q '^ExecStartPre=.* /usr/bin/probe-image-maker image_hand.txt' <<<"$unit" ||
    { echo "the unit does not start the installed binaries:"; echo "$unit"; rm -rf "$unpacked"; return 1; }

  # The packaged binaries themselves say which C library they need.
  need=$(glibc_need "$unpacked/usr/libexec/probe-firmware/server" "$unpacked"/usr/bin/*)
  rm -rf "$unpacked"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "C library needed: ${need:-any}; Depends: $depends"
  [ -n "$need" ] || return 0
  grep -qF "libc6 (>= $need)" <<<"$depends" || { echo "Depends lacks libc6 (>= $need)"; return 1; }
  board=${need%.*}.$((${need##*.} - 1))
  refused_by_older_board "$deb" "$board" "$need"
}

# refused_by_older_board DEB VERSION NEED: dpkg, on a stand-in board whose C library is VERSION,
# unpacks the package but refuses to configure it for its Depends on NEED; no maintainer script runs.
refused_by_older_board() {
  local deb=$1 version=$2 need=$3 board output status=0
  board=$(stand_in_board "$version")
  output=$(dpkg --root="$board" --force-not-root --install "$deb" 2>&1) || status=$?
  rm -rf "$board"
  echo "$output"
  [ "$status" -ne 0 ] && grep -qF "depends on libc6 (>= $need)" <<<"$output" &&
    grep -qF "Version of libc6:armhf on system is $version-1" <<<"$output" ||
    { echo "dpkg did not refuse the package on a board with libc6 $version"; return 1; }
}

# stand_in_board LIBC: an empty file tree with a dpkg database of its own that holds only libc6 of
# version LIBC, for dpkg --root; its path.
stand_in_board() {
  local board
  board=$(mktemp -d)
  mkdir -p "$board/var/lib/dpkg/info" "$board/var/lib/dpkg/updates" "$board/var/lib/dpkg/triggers"
  touch "$board/var/lib/dpkg/available" "$board/var/lib/dpkg/info/libc6:armhf.list"
  printf '%s\n' "Package: libc6" "Status: install ok installed" "Maintainer: none <none@example.org>" \
    "Architecture: armhf" "Multi-Arch: same" "Version: $1-1" "Description: the board's C library" \
    >"$board/var/lib/dpkg/status"
  dpkg --root="$board" --add-architecture armhf >&2
  echo "$board"
}

# installed_alternative BOARD: the firmware package installed on BOARD and the owner of the firmware.
installed_alternative() {
  dpkg-query --root="$1" -W -f='${db:Status-Abbrev} ${Package}\n' probe-firmware probe-firmware-simulated-board |
    awk '$1 == "ii" { print $2 }'
  dpkg-query --root="$1" -S /usr/libexec/probe-firmware/server | sed 's/:.*//'
}

# swap_packages SIMULATED REAL: on a stand-in board with a C library new enough for both, dpkg
# installs the real package, then the simulated one, then the real one again. Each takes the
# other's place (dpkg removes it, saying so), and dpkg then lists only the one installed, which
# owns the firmware. A purge of the one replaced leaves the other's state directory alone. The
# board has the host's shell and tools for the maintainer scripts, which run chrooted into it and
# find no init system.
swap_packages() {
  local simulated=$1 real=$2 board deb name other output tool lib
  board=$(stand_in_board 99.0)
  for tool in /bin/dash /bin/rm /usr/bin/dpkg-query; do
    for lib in "$tool" $(ldd "$tool" | grep -o '/[^ ]*'); do
      mkdir -p "$board$(dirname "$lib")" && cp -L "$lib" "$board$lib"
    done
  done
  ln -s dash "$board/bin/sh"
  mkdir -p "$board/dev" "$board/var/lib/probe-firmware"
  echo "made by hand" >"$board/var/lib/probe-firmware/image_hand.txt"
  for deb in "$real" "$simulated" "$real"; do
    name=$(dpkg-deb -f "$deb" Package)
    output=$(dpkg --root="$board" --install "$deb" 2>&1) || { echo "$output"; rm -rf "$board"; return 1; }
    echo "$output"
    if [ -n "${other:-}" ] && ! grep -qF "Removing $other:armhf" <<<"$output"; then
      echo "dpkg did not say that it removes $other"; rm -rf "$board"; return 1
    fi
    dpkg --root="$board" -l | tail -n +6
    if [ "$(installed_alternative "$board" | sort -u)" != "$name" ]; then
      echo "after installing $name, installed and owning the firmware: $(installed_alternative "$board" | xargs)"
      rm -rf "$board"; return 1
    fi
    other=$name
  done
  output=$(dpkg --root="$board" --purge probe-firmware-simulated-board 2>&1) || { echo "$output"; rm -rf "$board"; return 1; }
  echo "$output"
  grep -qx "made by hand" "$board/var/lib/probe-firmware/image_hand.txt" ||
    { echo "the swaps or the purge lost /var/lib/probe-firmware/image_hand.txt"; rm -rf "$board"; return 1; }
  rm -rf "$board"
}

# lint_package DIR: lintian's errors and warnings on the .deb in DIR fail the step. The maintainer
# address is a placeholder until the team names one (PROBE_PACKAGE_MAINTAINER, packaging/changelog).
lint_package() {
  lint_debs "$1"/*.deb
}
lint_debs() {
  lintian --fail-on error,warning --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$@"
}

# client_package_checks DIR: the probe-client package of the ARM build: probe_client, its page
# and its unit probe-view.service (starting the view on the board's firmware, after it, listening
# on the network, the page computing the envelope), none of the firmware's files (nor the
# firmware's package any of these), and a Depends naming exactly the packages that hold the
# libraries the binary needs (NEEDED), as found in the armhf tree it was built on (with the Python
# module: its libraries too, and the interpreter and numpy).
client_package_checks() {
  local dir=$1 deb unpacked unit wanted got soname
  rm -f "$dir"/probe-client_*.deb
  (cd "$dir" && cpack --config CPackClientConfig.cmake) || return 1
  deb=$(ls "$dir"/probe-client_*_armhf.deb) || return 1
  dpkg-deb -I "$deb"
  package_files=$(dpkg-deb -c "$deb")
  echo "$package_files"
  has_field "$deb" Package probe-client && has_field "$deb" Architecture armhf &&
    has_field "$deb" Recommends probe-firmware || return 1
  has_entry usr/bin/probe_client && has_entry usr/lib/systemd/system/probe-view.service &&
    has_entry usr/share/probe_client/web/index.html && has_entry usr/share/probe_client/web/raw_lines.js &&
    has_entry usr/share/man/man1/probe_client.1.gz && has_entry usr/share/doc/probe-client/copyright &&
    has_entry usr/share/doc/probe-client/changelog.gz && lacks_entry usr/libexec/probe-firmware/server || return 1
  package_files=$(dpkg-deb -c "$(ls "$dir"/probe-firmware*.deb)")
  lacks_entry usr/bin/probe_client && lacks_entry usr/share/probe_client/web/index.html || return 1
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  unit=$(cat "$unpacked/usr/lib/systemd/system/probe-view.service")
  if ! grep -q '^ExecStart=/usr/bin/probe_client view --host 127.0.0.1 --listen 0.0.0.0:8080 --page-envelope ' <<<"$unit" ||
    ! grep -q '^After=.*probe-firmware.service' <<<"$unit" || ! grep -qx 'WantedBy=multi-user.target' <<<"$unit"; then
    echo "the unit does not start the packaged view on the board's firmware, after it, on the network:"
    echo "$unit"
    rm -rf "$unpacked"
    return 1
  fi
  # With the Python module, the interpreter it is for and numpy are named besides its libraries.
  local binaries=("$unpacked/usr/bin/probe_client") named=""
  if [ -x "$dir/target_python3" ]; then
    binaries+=("$unpacked"/usr/lib/python3/dist-packages/probe/_probe.*.so)
    [ -f "$unpacked/usr/lib/python3/dist-packages/probe/__init__.py" ] && [ -f "${binaries[1]}" ] ||
      { echo "the build has the Python module, the package not"; rm -rf "$unpacked"; return 1; }
    named=$'python3\npython3-numpy'
  fi
  wanted=$(for binary in "${binaries[@]}"; do arm-linux-gnueabihf-readelf -d "$binary"; done |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u |
    while read -r soname; do
      find "$dir"/sysroot/packages/*/ -name "$soname" | sed "s|^$dir/sysroot/packages/||; s|/.*||"
    done | { cat; [ -z "$named" ] || echo "$named"; } | sort -u)
  rm -rf "$unpacked"
  got=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
  echo "libraries needed come from: $(xargs <<<"$wanted"); Depends names: $(xargs <<<"$got")"
  [ -n "$wanted" ] && [ "$wanted" = "$got" ] || { echo "Depends does not name the packages of the libraries it needs"; return 1; }
}

# packaged_module_imports DIR: the package's Python module imports on Debian's armhf python3.11
# (of the armhf tree, under qemu-arm) from where the package puts it, the directory that
# interpreter searches.
packaged_module_imports() {
  local dir=$1 unpacked status=0
  unpacked=$(mktemp -d)
  dpkg-deb -x "$(ls "$dir"/probe-client_*_armhf.deb)" "$unpacked"
  PYTHONPATH=$unpacked/usr/lib/python3/dist-packages "$dir/target_python3" -c '
import sys, probe
packaged = sys.argv[1] + "/usr/lib/python3/dist-packages"
assert probe.__file__ == packaged + "/probe/__init__.py", probe.__file__
assert sys.prefix + "/lib/python3/dist-packages" in sys.path, sys.path
print("imported", probe._probe.__file__, "on", sys.version.split()[0])
print(probe.Scan.__doc__)
' "$unpacked" || status=1
  rm -rf "$unpacked"
  return "$status"
}

# packaged_view_serves DIR: the packaged probe_client, run from where the package puts it (on the
# armhf tree, through qemu-arm, no firmware there), serves its page from the package's files.
packaged_view_serves() {
  local dir=$1 unpacked status=0
  unpacked=$(mktemp -d)
  dpkg-deb -x "$(ls "$dir"/probe-client_*_armhf.deb)" "$unpacked"
  "${isolation[@]}" bash -c '
    err=$(mktemp)
    qemu-arm -L "$2" "$1/usr/bin/probe_client" view --listen 127.0.0.1:18080 --record-dir "$1" 2>"$err" &
    view=$!
    for _ in $(seq 300); do grep -q "^open " "$err" && break; sleep 0.1; done
    cat "$err"
    exec 3<>/dev/tcp/127.0.0.1/18080 || exit 1
    printf "GET /raw_lines.js HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n" >&3
    reply=$(cat <&3)
    kill -INT "$view"
    wait "$view"
    head -n 1 <<<"$reply"
    grep -q "^HTTP/1.1 200" <<<"$reply" && grep -q "export function expandRawLines" <<<"$reply"
  ' packaged "$unpacked" "$dir/sysroot" || status=1
  rm -rf "$unpacked"
  return "$status"
}

# The package of a build, its Depends line and lintian; LABEL names the build on the console.
package_and_lint() {
  local label=$1 dir=$2
  shift 2
  check arm "package ($label build)" package_checks "$dir" "$@" &&
    say "$(printf '%-7s   %s: Depends: %s' arm "$(basename "$dir"/*.deb)" "$(dpkg-deb -f "$dir"/*.deb Depends)")"
  check arm "lintian ($label package)" lint_package "$dir" || true
}

stage_arm() {
  local dir=$root/$prefix-arm tmp real=$root/$prefix-arm-real need
  # Debian's armhf libraries that probe_client links and runs on, unpacked beside the build.
  check arm "Debian's armhf libraries for probe_client (scripts/armhf_sysroot.sh)" \
    "$root/scripts/armhf_sysroot.sh" "$dir/sysroot" || true
  if configure_and_build arm "$dir" --toolchain "$toolchain" -DPROBE_ARMHF_SYSROOT="$dir/sysroot"; then
    check arm "probe_client in the ARM build" has_targets "$dir" image_maker probe_client || true
    emulator=(qemu-arm -L /usr/arm-linux-gnueabihf)
    run_ctest arm "$dir"
    emulator=()
    package_and_lint "simulated board" "$dir" probe-firmware-simulated-board probe-firmware
  fi
  tmp=$(mktemp -d)
  if check arm "real-board link against librp.so (older and current board library)" real_board_link "$tmp" "$real"; then
    # The oldest C library on the board that can run the cross-built firmware.
    need=$(glibc_need "$real/srcbin/server")
    say "$(printf '%-7s   %s needs glibc %s or newer (its highest GLIBC_ symbol version)' arm \
      "${real#"$root"/}/srcbin/server" "${need:-of any version}")"
    package_and_lint "real-board" "$real" probe-firmware probe-firmware-simulated-board
    if compgen -G "$dir/*.deb" >/dev/null && compgen -G "$real/*.deb" >/dev/null; then
      check arm "each package replaces the other on a stand-in board" \
        swap_packages "$(ls "$dir"/*.deb)" "$(ls "$real"/*.deb)" || true
    fi
  fi
  rm -rf "$tmp"
  # After the firmware's: its steps take every .deb of the directory for theirs.
  if [ -x "$dir/tools/probe_client" ] && compgen -G "$dir/probe-firmware*.deb" >/dev/null &&
    check arm "package (probe-client)" client_package_checks "$dir"; then
    say "$(printf '%-7s   %s: Depends: %s' arm "$(basename "$dir"/probe-client_*.deb)" \
      "$(dpkg-deb -f "$dir"/probe-client_*.deb Depends)")" | indented 0
    check arm "lintian (probe-client package)" lint_debs "$dir"/probe-client_*.deb || true
    if [ -x "$dir/target_python3" ]; then
      check arm "the packaged Python module imports under qemu-arm" packaged_module_imports "$dir" || true
    fi
    if [ ${#isolation[@]} -gt 0 ]; then
      check arm "the packaged view serves its page from the package's files" packaged_view_serves "$dir" || true
    else
      skip_step arm "the packaged view serves its page from the package's files" \
        "needs a network namespace of its own (root, PROBE_TEST_ISOLATION not 0)"
    fi
  fi
}
