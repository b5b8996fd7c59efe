#!/usr/bin/env bash
# The packaging checks (see CMakeLists.txt here), one step per ctest test:
#   library-only  configure the libraries alone without the test tools, build, install into
#                 a scratch root with DESTDIR
#   pkg-config    build examples/example_host.c with pkg-config over that root and run it
#                 against the emulator, once per library
#   deb           make the Debian packages, unpack them into another root, do the same
#                 (pkg-config reading that root as a moved tree, the host loading each
#                 library through its device entry), and run lintian
#   abi NAME      compare library NAME's ABI with its description in abi/
# Environment: ORVIK_SOURCE_DIR, ORVIK_PACKAGING_WORK, ORVIK_EMULATOR and ORVIK_LIBRARIES
# ("name|header|host arguments" entries separated by commas).
set -euo pipefail

src="$ORVIK_SOURCE_DIR"
work="$ORVIK_PACKAGING_WORK"
build="$work/build"
root="$work/root"
multiarch="$(gcc -print-multiarch)"
libdir="usr/lib/$multiarch"
IFS=',' read -r -a libraries <<<"$ORVIK_LIBRARIES"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

emulator_pid=""
stop_emulator() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
trap stop_emulator EXIT

# Sets base_url; jobs finish at once (--step-ms 0), so nothing waits on a clock.
start_emulator() {
  coproc EMULATOR { exec "$ORVIK_EMULATOR" --port 0 --step-ms 0 --exit-after 300 --quiet; }
  emulator_pid="$EMULATOR_PID"
  read -r -t 20 base_url <&"${EMULATOR[0]}" || fail "the emulator did not start"
}

# run_host <host> <library> [args...]: a Bell circuit through the library; the histogram must show.
run_host() {
  local host="$1" library="$2"
  shift 2
  local out
  out="$("$host" --base-url "$base_url" --circuit "$src/examples/bell.json" --shots 100 --no-model \
    --library "$library" "$@" 2>&1)" || fail "$host --library $library $*: $out"
  grep -q "Histogram of 100 shots" <<<"$out" || fail "no histogram from $library: $out"
  echo "$library: Bell circuit ran, histogram read"
}

# build_hosts <root> <tag> [sysroot]: example_host.c compiled with each library's pkg-config
# flags, with the root as pkg-config's sysroot or, without "sysroot", as a tree moved
# elsewhere (which only a relocatable .pc file can describe).
build_hosts() {
  local tree="$1" tag="$2" sysroot="" entry name flags
  [ "${3:-}" != sysroot ] || sysroot="$tree"
  for entry in "${libraries[@]}"; do
    IFS='|' read -r name _ _ <<<"$entry"
    flags="$(PKG_CONFIG_LIBDIR="$tree/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
      pkg-config --cflags --libs "$name")" || fail "pkg-config finds no $name.pc under $tree"
    case "$flags" in
    *"-I$tree/"*) ;;
    *) fail "$name.pc points outside $tree: $flags" ;;
    esac
    # shellcheck disable=SC2086 # the flags are words
    cc -std=c11 -Wall -Wextra -Werror -o "$work/host-$tag-$name" "$src/examples/example_host.c" $flags
  done
}

step_library_only() {
  # A build tree left by an earlier run is reconfigured and brought up to date, not redone.
  rm -rf "$root" "$work/pkgconfig"
  mkdir -p "$work/pkgconfig"
  # The system's .pc files but those of the test tools: the libraries must not need them.
  local dir pc
  IFS=':' read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
  for dir in "${pc_dirs[@]}"; do
    for pc in "$dir"/*.pc; do
      case "$(basename "$pc")" in
      cpp-httplib.pc | gtest*.pc | gmock*.pc | benchmark*.pc | '*.pc') ;;
      *) ln -sf "$pc" "$work/pkgconfig/" ;;
      esac
    done
  done
  # Nor GoogleTest and Google Benchmark through CMake. The source path is mapped out of the
  # debug information so that ABI descriptions do not carry it.
  PKG_CONFIG_LIBDIR="$work/pkgconfig" cmake -S "$src" -B "$build" -G Ninja \
    -DORVIK_LIBRARY_ONLY=ON -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    "-DCMAKE_C_FLAGS=-fdebug-prefix-map=$src=." "-DCMAKE_CXX_FLAGS=-fdebug-prefix-map=$src=." \
    --no-warn-unused-cli
  cmake --build "$build" -j "${ORVIK_JOBS:-$(nproc)}"
  DESTDIR="$root" cmake --install "$build"
  local entry name header
  for entry in "${libraries[@]}"; do
    IFS='|' read -r name header _ <<<"$entry"
    for file in "$libdir/lib$name.so.0" "$libdir/lib$name.so" "$libdir/pkgconfig/$name.pc" \
      "usr/include/$header"; do
      [ -e "$root/$file" ] || fail "not installed: /$file"
    done
  done
  [ -f "$root/usr/share/orvik-qdmi-device/qdmi.json" ] || fail "no qdmi.json installed"
  [ ! -e "$build/tests" ] && [ ! -e "$build/emulator" ] || fail "tests or tools were configured"
}

step_pkg_config() {
  build_hosts "$root" pc sysroot
  start_emulator
  local entry name host_args
  for entry in "${libraries[@]}"; do
    IFS='|' read -r name _ host_args <<<"$entry"
    # shellcheck disable=SC2086 # the arguments are words
    LD_LIBRARY_PATH="$root/$libdir" run_host "$work/host-pc-$name" "lib$name.so" $host_args
  done
}

step_deb() {
  rm -f "$build"/*.deb
  cmake --build "$build" --target package
  local runtime dev
  runtime="$(compgen -G "$build/liborvik-qdmi-device0_*.deb")" || fail "no runtime package"
  dev="$(compgen -G "$build/liborvik-qdmi-device-dev_*.deb")" || fail "no development package"
  ls -l "$runtime" "$dev"
  dpkg-deb -f "$runtime" Depends | grep -q "libcurl" || fail "Depends not computed: $(dpkg-deb -f "$runtime" Depends)"
  local debroot="$work/debroot"
  rm -rf "$debroot"
  dpkg-deb -x "$runtime" "$debroot"
  dpkg-deb -x "$dev" "$debroot"
  local shlibs entry name host_args
  shlibs="$(dpkg-deb -I "$runtime" shlibs)" || fail "no shlibs file"
  for entry in "${libraries[@]}"; do
    IFS='|' read -r name _ _ <<<"$entry"
    grep -q "^lib$name 0 liborvik-qdmi-device0 " <<<"$shlibs" || fail "shlibs lacks lib$name: $shlibs"
  done

  build_hosts "$debroot" deb
  start_emulator
  # Each library loaded by the path and prefix its device entry names, as the QDMI driver does.
  local entries
  entries="$(cmake -DFILE="$debroot/usr/share/orvik-qdmi-device/qdmi.json" \
    -DCOUNT="${#libraries[@]}" -P "$src/tests/packaging/device_entries.cmake")"
  local i=0 library prefix
  while read -r library prefix; do
    IFS='|' read -r name _ host_args <<<"${libraries[$i]}"
    [ "$(basename "$library")" = "lib$name.so.0" ] || fail "entry $i names $library, expected lib$name.so.0"
    # shellcheck disable=SC2086 # the arguments are words
    run_host "$work/host-deb-$name" "$debroot$library" --prefix "$prefix" $host_args
    i=$((i + 1))
  done <<<"$entries"

  local report
  report="$(lintian --fail-on error "$runtime" "$dev" 2>&1)" || {
    echo "$report"
    fail "lintian reports errors"
  }
  echo "lintian:"
  echo "$report"
}

step_abi() {
  local name="$1"
  local library="$root/$libdir/lib$name.so.0" stored="$src/abi/$name.abi" fresh="$work/abi/$name.abi"
  mkdir -p "$work/abi"
  # Only what the exported functions reach, and the library's internal records as opaque.
  abidw --no-show-locs --no-corpus-path --no-comp-dir-path --exported-interfaces-only \
    --drop-private-types --headers-dir "$root/usr/include" --out-file "$fresh" "$library"
  [ -f "$stored" ] || fail "no ABI description $stored; if this is a new library: cp $fresh $stored"
  local report status=0
  report="$(abidiff --no-show-locs "$stored" "$fresh" 2>&1)" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$report"
    fail "lib$name's ABI differs from abi/$name.abi (abidiff $status). If the change is intended," \
      "update the description in the same commit: cp $fresh $stored"
  fi
  echo "lib$name: ABI as described in abi/$name.abi"
}

case "${1:-}" in
library-only) step_library_only ;;
pkg-config) step_pkg_config ;;
deb) step_deb ;;
abi) step_abi "$2" ;;
*) fail "usage: $0 library-only|pkg-config|deb|abi NAME" ;;
esac
