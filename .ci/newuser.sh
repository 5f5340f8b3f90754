#!/usr/bin/env bash
# What a new user does, checked from a fresh clone:
#  1. clone the repository into a temporary folder (nothing beside it) and run
#     the README's two Quick start commands there exactly as written: the demo
#     command, then the test command;
#  2. install a release build to a temporary prefix and run the installed
#     kestrum-ua demo with no environment variables at all;
#  3. build the examples against that prefix only, with pkg-config and with
#     find_package(kestrum 1), check that none of our warning options (-Werror)
#     reach those builds and that find_package checks the version, and run the
#     example client against the example responder;
#  4. install the same build to /usr/local, run it there, and remove it again;
#  5. build the Debian packages (cpack), install them with apt-get, run
#     kestrum-ua demo from PATH, build and run the examples with plain
#     pkg-config, and purge the packages again.
# Run as root (apt-get). Exits non-zero when any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
repo=$(pwd)
start=$(date +%s)
step() { echo; echo "--- new user: $1 ($(( $(date +%s) - start )) s)"; }
failed=0
check() {  # check <what> <rc>
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed' | grep -qx "$#"; }

step "packages"
needed=(git dpkg-dev file pkg-config cmake ninja-build g++ make libgtest-dev googletest libbenchmark-dev)
if ! installed "${needed[@]}"; then
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${needed[@]}" >/dev/null || exit 1
fi
packages=(libkestrum1 libkestrum-dev kestrum-ua)
apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1  # left over from an earlier run

work=$(mktemp -d /tmp/kestrum-newuser.XXXXXX)
trap 'rm -rf "$work"' EXIT
clone=$work/kestrum
prefix=$work/prefix
pair="$repo/tests/examples/pair.sh"

step "fresh clone into $clone"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  git -c safe.directory='*' clone -q "$repo" "$clone" || exit 1
else  # a checkout without its history: the files as they are, without build trees
  mkdir -p "$clone" && tar -C "$repo" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$clone" -xf - || exit 1
fi
[ ! -e "$work/shared" ]; check "nothing beside the clone" $?
up=..
! grep -rnF --exclude-dir=.git "$up/shared" "$clone"; check "no file names the folder beside the checkout" $?
# The README's two commands, read from its Quick start section.
mapfile -t readme < <(sed -n '/^## Quick start/,/^## /p' "$clone/README.md" | sed -n 's/^    \(.*\)$/\1/p')
if [ "${#readme[@]}" -lt 2 ]; then echo "FAILED: the README's Quick start has no two commands"; exit 1; fi
demo_cmd=${readme[0]}
test_cmd=${readme[1]}

step "README demo command: $demo_cmd"
(cd "$clone" && bash -c "$demo_cmd") >"$work/demo.log" 2>&1
rc=$?
tail -n 3 "$work/demo.log"
[ $rc -eq 0 ] && grep -q 'demo: every step succeeded' "$work/demo.log"; check "README demo command" $?

step "README test command: $test_cmd"
(cd "$clone" && bash -c "$test_cmd") >"$work/test.log" 2>&1
rc=$?
grep -E 'tests passed|tests failed|\(Failed\)|\(Timeout\)' "$work/test.log"
check "README test command" $rc

step "install a release build to $prefix"
(cd "$clone" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target kestrum-comlib kestrum-proto1 kestrum-proto2 kestrum-ua >/dev/null &&
  cmake --install build/release --prefix "$prefix" >/dev/null)
check "release build installed" $?
env -i "$prefix/bin/kestrum-ua" demo >"$work/installed-demo.log" 2>&1
rc=$?
tail -n 1 "$work/installed-demo.log"
check "installed kestrum-ua demo without any environment" $rc
! grep -rqE 'kestrum_options|Werror' "$prefix/lib/cmake/kestrum"; check "the CMake package carries no warning options" $?
! grep -rq -e '-W' "$prefix/lib/pkgconfig"; check "the pkg-config files carry no warning options" $?

step "examples against $prefix with pkg-config"
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
flags=$(pc --cflags --libs kestrum-proto2)
echo "pkg-config --cflags --libs kestrum-proto2: $flags"
case "$flags" in *"$prefix"*) true ;; *) false ;; esac; check "pkg-config points into the prefix" $?
mkdir -p "$work/pc"
for ex in options_responder options_client; do
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$prefix/share/doc/kestrum/examples/$ex/$ex.c" $flags \
    -Wl,-rpath,"$(pc --variable=libdir kestrum-proto2)" -o "$work/pc/$ex"
  check "cc $ex.c \$(pkg-config --cflags --libs kestrum-proto2)" $?
done
cp -r "$prefix/share/doc/kestrum/examples" "$work/make"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$work/make/options_client" >/dev/null
check "the example's Makefile" $?

step "examples against $prefix with find_package"
cmake -S "$prefix/share/doc/kestrum/examples" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
  cmake --build "$work/cm" -v >"$work/cm.log" 2>&1
rc=$?
[ $rc -ne 0 ] && cat "$work/cm.log"
check "cmake -DCMAKE_PREFIX_PATH=\$prefix on the installed examples" $rc
grep -q 'options_client.c' "$work/cm.log" && ! grep -qE -e '-Werror|-Wpedantic' "$work/cm.log"
check "no -Werror of ours in the find_package build" $?
mkdir -p "$work/version"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES C)\nfind_package(kestrum ${WANT} REQUIRED)\n' \
  >"$work/version/CMakeLists.txt"
cmake -S "$work/version" -B "$work/version/b1" -DWANT=1 -DCMAKE_PREFIX_PATH="$prefix" >"$work/version/b1.log" 2>&1
rc=$?
[ $rc -ne 0 ] && cat "$work/version/b1.log"
check "find_package(kestrum 1) accepts 1.x" $rc
cmake -S "$work/version" -B "$work/version/b2" -DWANT=2 -DCMAKE_PREFIX_PATH="$prefix" >"$work/version/b2.log" 2>&1
[ $? -ne 0 ] && grep -q 'compatible with requested version "2"' "$work/version/b2.log"
check "find_package(kestrum 2) refuses 1.x" $?

step "example client against example responder"
bash "$pair" "$work/cm/options_responder/options_responder" "$work/pc/options_client" | tail -n 1
check "find_package responder, pkg-config client" "${PIPESTATUS[0]}"
bash "$pair" "$work/pc/options_responder" "$work/make/options_client/options_client" | tail -n 1
check "pkg-config responder, Makefile client" "${PIPESTATUS[0]}"

step "install the release build to the default prefix (/usr/local)"
if [ -e /usr/local/bin/kestrum-ua ] || [ -e /usr/local/include/kestrum ]; then
  echo "skipped: a Kestrum is already installed in /usr/local, left alone"
else
  (cd "$clone" && cmake --install build/release >/dev/null)
  check "cmake --install build/release" $?
  env -i /usr/local/bin/kestrum-ua demo >"$work/local-demo.log" 2>&1
  rc=$?
  tail -n 1 "$work/local-demo.log"
  check "/usr/local/bin/kestrum-ua demo without any environment" $rc
  PKG_CONFIG_PATH= pkg-config --exists kestrum-proto2; check "pkg-config finds kestrum-proto2 in /usr/local" $?
  # Remove exactly what was installed, then the folders only it made.
  xargs -d '\n' rm -f <"$clone/build/release/install_manifest.txt"
  rm -rf /usr/local/include/kestrum /usr/local/lib/cmake/kestrum /usr/local/share/doc/kestrum
  rmdir /usr/local/lib/cmake /usr/local/lib/pkgconfig 2>/dev/null  # only when left empty
  [ ! -e /usr/local/bin/kestrum-ua ]; check "the /usr/local install removed again" $?
fi

step "Debian packages (cpack -G DEB)"
(cd "$clone" && cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_INSTALL_RPATH=OFF >/dev/null && cmake --build build/deb >/dev/null &&
  cd build/deb && cpack -G DEB >"$work/cpack.log" 2>&1)
rc=$?
[ $rc -ne 0 ] && cat "$work/cpack.log"
check "cpack -G DEB" $rc
debs=("$clone"/build/deb/*.deb)
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done
[ "${#debs[@]}" -eq 3 ]; check "three packages" $?
(cd "$clone/build/deb" && apt-get install -y -q ./*.deb >"$work/apt.log" 2>&1)
rc=$?
[ $rc -ne 0 ] && cat "$work/apt.log"
check "apt-get install ./*.deb" $rc
[ "$(command -v kestrum-ua)" = /usr/bin/kestrum-ua ]; check "kestrum-ua on PATH" $?
kestrum-ua demo >"$work/deb-demo.log" 2>&1
rc=$?
tail -n 1 "$work/deb-demo.log"
check "kestrum-ua demo from PATH" $rc
mkdir -p "$work/sys"
for ex in options_responder options_client; do
  cc -std=c99 /usr/share/doc/kestrum/examples/$ex/$ex.c $(pkg-config --cflags --libs kestrum-proto2) -o "$work/sys/$ex"
  check "cc $ex.c \$(pkg-config --cflags --libs kestrum-proto2) on the installed packages" $?
done
bash "$pair" "$work/sys/options_responder" "$work/sys/options_client" | tail -n 1
check "examples built on the packages" "${PIPESTATUS[0]}"
apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1
gone=0
for p in "${packages[@]}"; do installed "$p" && gone=1; done
[ $gone -eq 0 ] && [ ! -e /usr/bin/kestrum-ua ] && [ ! -e /usr/include/kestrum ]; check "apt-get purge removed them" $?

step "done"
exit $failed
