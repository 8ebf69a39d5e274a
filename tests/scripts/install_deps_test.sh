#!/usr/bin/env bash
# scripts/install_deps.sh, and scripts/test.sh's call of it, on a machine that has none of the
# packages: stand-ins for apt-get, dpkg, dpkg-query, npm and sudo record what would be installed,
# and whether the step's announcement was already on the console when the step began. test.sh runs
# in a copy of the scripts with stand-ins for cmake, ninja and ctest, so its stages take no time.
#   tests/scripts/install_deps_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
# shellcheck source=../support/script_checks.sh
source "$source_dir/tests/support/script_checks.sh" install-deps

# The stand-ins. Each install step writes one line to $STUB_LOG, with "announced" when the
# console ($STUB_CONSOLE) already holds the text the step should have been announced with.
stubs=$work/bin
mkdir -p "$stubs"
cat >"$stubs/apt-get" <<'EOF'
#!/usr/bin/env bash
heard() { grep -qE "$1" "$STUB_CONSOLE" && echo announced || echo silent; }
case $1 in
  update) echo "apt-get update $(heard 'install_deps: reading the package lists')" >>"$STUB_LOG" ;;
  install)
    echo "apt-get install $(heard 'install_deps: installing [0-9]+ packages') ${*:2}" >>"$STUB_LOG"
    [[ " $* " != *" npm "* ]] || cp "$STUB_NPM" "$(dirname "$0")/npm" ;;
esac
EOF
# npm comes with its package: the stand-in is put on the PATH when apt-get installs npm.
cat >"$work/npm" <<'EOF'
#!/usr/bin/env bash
heard() { grep -qE "$1" "$STUB_CONSOLE" && echo announced || echo silent; }
echo "npm $(heard 'install_deps: installing puppeteer-core') $*" >>"$STUB_LOG"
EOF
cat >"$stubs/dpkg" <<'EOF'
#!/usr/bin/env bash
case $1 in
  --print-foreign-architectures) ;;
  --add-architecture) echo "dpkg --add-architecture $2" >>"$STUB_LOG" ;;
esac
EOF
printf '#!/bin/sh\nexit 1\n' >"$stubs/dpkg-query"  # nothing is installed
printf '#!/bin/sh\nexec "$@"\n' >"$stubs/sudo"
printf '#!/bin/sh\n' >"$stubs/systemctl"
# For test.sh's stages: every build step succeeds at once, and the suite is empty.
printf '#!/bin/sh\n' >"$stubs/cmake"
printf '#!/bin/sh\n[ "$3" = -t ] && printf "image_maker: phony\\nprobe_client: phony\\n"\nexit 0\n' >"$stubs/ninja"
printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 0"\n' >"$stubs/ctest"
chmod +x "$stubs"/* "$work/npm"
# The machine's own programs but for those the stand-ins play and node's: a machine without npm.
tools=$work/tools
mkdir -p "$tools"
for program in /usr/local/bin/* /usr/bin/* /bin/* /usr/sbin/* /sbin/*; do
  name=${program##*/}
  case $name in npm | npx | node | nodejs) continue ;; esac
  [ -e "$stubs/$name" ] || [ -e "$tools/$name" ] || ln -s "$program" "$tools/$name"
done

# A checkout of the scripts and the browser test's lock file, without node_modules.
tree=$work/tree
mkdir -p "$tree/tests/browser"
cp -r "$source_dir/scripts" "$tree/"
cp "$source_dir/tests/browser/package.json" "$source_dir/tests/browser/package-lock.json" "$tree/tests/browser/"

# run NAME COMMAND...: runs COMMAND in the tree with the stand-ins first on the PATH; its console
# in $work/NAME.console, what it installed in $work/NAME.log; npm is not there until installed.
run() {
  local name=$1
  shift
  : >"$work/$name.log"
  rm -f "$stubs/npm"
  (cd "$tree" && PATH="$stubs:$tools" STUB_LOG="$work/$name.log" STUB_CONSOLE="$work/$name.console" \
    STUB_NPM="$work/npm" PROBE_TEST_ISOLATION=0 "$@" >"$work/$name.console" 2>&1)
  status=$?
  installed=$(sed -n 's/^apt-get install [a-z]* //p' "$work/$name.log" | tr ' ' '\n')
}
# expect NAME WHAT PACKAGE...: each PACKAGE is (WHAT=has) or is not (WHAT=lacks) among those installed.
expect() {
  local name=$1 what=$2 p
  shift 2
  for p in "$@"; do
    if grep -qx -- "$p" <<<"$installed"; then
      [ "$what" = has ] || fail "$name installs $p"
    else
      [ "$what" = lacks ] || fail "$name does not install $p"
    fi
  done
}
# Every install step of the run was announced before it began.
expect_announced() {
  local name=$1
  if grep -q ' silent' "$work/$name.log"; then
    fail "$name: a step began before its announcement:"
    grep ' silent' "$work/$name.log"
  fi
}

arm_tools=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user googletest lintian)
fuzz_tools=(clang libclang-rt-14-dev)
suite_tools=(libgtest-dev chromium orthanc python3-pytest iproute2)
build_tools=(cmake ninja-build g++ libcli11-dev libdcmtk-dev)

# The whole test command for the native stage: nothing of the other stages, nor the benchmarks'.
run test-native bash scripts/test.sh native
[ "$status" -eq 0 ] || fail "scripts/test.sh native with stand-ins exited $status: $(cat "$work/test-native.console")"
expect "test.sh native" lacks "${arm_tools[@]}" "${fuzz_tools[@]}" libopencv-dev
expect "test.sh native" has "${build_tools[@]}" "${suite_tools[@]}" npm
grep -q '^dpkg --add-architecture' "$work/test-native.log" && fail "test.sh native adds the armhf architecture"
grep -q '^npm .* ci ' "$work/test-native.log" || fail "test.sh native does not install puppeteer-core"
expect_announced test-native
tail -n 1 "$work/test-native.console" | grep -q ' 0 failed' || fail "test.sh native: $(tail -n 3 "$work/test-native.console")"

# Each set and stage directly: what it needs and nothing else.
# name | arguments | installed | not installed | armhf architecture added
cases=(
  "run|run|${build_tools[*]}|${suite_tools[*]} ${arm_tools[*]} ${fuzz_tools[*]} libopencv-dev npm|no"
  "test arm|test arm|${build_tools[*]} ${suite_tools[*]} ${arm_tools[*]} file dpkg-dev npm|${fuzz_tools[*]} libopencv-dev|yes"
  "test fuzz|test fuzz|${build_tools[*]} ${fuzz_tools[*]}|${suite_tools[*]} ${arm_tools[*]} libopencv-dev npm|no"
  "test asan tsan|test asan tsan|${build_tools[*]} ${suite_tools[*]} npm|${arm_tools[*]} ${fuzz_tools[*]} libopencv-dev|no"
  "test, every stage|test|${build_tools[*]} ${suite_tools[*]} ${arm_tools[*]} ${fuzz_tools[*]} npm|libopencv-dev|yes"
  "bench|bench|${build_tools[*]} libopencv-dev chromium npm|${arm_tools[*]} ${fuzz_tools[*]} orthanc|no"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name words has lacks armhf <<<"$c"
  read -r -a args <<<"$words"
  run case bash scripts/install_deps.sh "${args[@]}"
  [ "$status" -eq 0 ] || fail "$name exited $status: $(cat "$work/case.console")"
  read -r -a packages <<<"$has"
  expect "$name" has "${packages[@]}"
  read -r -a packages <<<"$lacks"
  expect "$name" lacks "${packages[@]}"
  expect_announced case
  if [ "$armhf" = yes ]; then
    grep -qx 'dpkg --add-architecture armhf' "$work/case.log" || fail "$name does not add the armhf architecture"
  elif grep -q '^dpkg --add-architecture' "$work/case.log"; then
    fail "$name adds the armhf architecture"
  fi
  # No console line wider than test.sh's.
  awk -v n="$name" 'length > 120 { print "FAILED: " n ": a line of " length " characters: " $0; bad = 1 } END { exit bad }' \
    "$work/case.console" || failures=$((failures + 1))
done

run unknown bash scripts/install_deps.sh test native nonsense
[ "$status" -eq 2 ] && grep -q "unknown stage 'nonsense'" "$work/unknown.console" && [ ! -s "$work/unknown.log" ] ||
  fail "an unknown stage is not refused before anything is installed: $status $(cat "$work/unknown.console")"

[ "$failures" -eq 0 ] && echo "install_deps: every set installs what it needs, each step announced first"
[ "$failures" -eq 0 ]
