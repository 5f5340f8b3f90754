#!/usr/bin/env bash
# The 32-bit Windows build: installs the MinGW-w64 cross compiler and Wine,
# builds the windows-i686 preset (the three DLLs and the test programs),
# checks the export table of kestrum-proto2.dll, runs the ordinal program and
# then the whole test suite under Wine. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
export WINEDEBUG=-all
build=build/windows-i686
start=$(date +%s)
step() { echo; echo "--- windows: $1 ($(( $(date +%s) - start )) s)"; }

installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed' | grep -qx "$#"; }

step "packages"
if ! installed g++-mingw-w64-i686 mingw-w64-i686-dev googletest cmake ninja-build; then
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends \
    g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 googletest cmake ninja-build >/dev/null || exit 1
fi
if ! installed wine wine32:i386; then
  dpkg --add-architecture i386
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends wine wine32:i386 >/dev/null || exit 1
fi
i686-w64-mingw32-g++-posix --version | head -n 1
wine --version

step "configure and build (cmake --preset windows-i686)"
mkdir -p build
cmake --preset windows-i686 >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build --preset windows-i686 --parallel 8 >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log"; exit 1; }
ls -l "$build"/bin/*.dll

failed=0
step "export table of kestrum-proto2.dll"
bash tests/windows/check_exports.sh "$build/bin/kestrum-proto2.dll" src/ordinals.tsv || failed=1
for dll in kestrum-comlib kestrum-proto1 kestrum-proto2; do
  echo "$dll.dll imports: $(i686-w64-mingw32-objdump -p "$build/bin/$dll.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
done

step "ordinal program under Wine"
mkdir -p "$build/wineprefix"
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
wine wineboot.exe --init >/dev/null 2>&1
wine "$build/bin/kestrum_windows_ordinals.exe" "$PWD/src/ordinals.tsv" || failed=1

step "test suite under Wine (ctest)"
# A test that times out is run again, twice at most, and only then: Wine 8.0 now and then leaves
# a thread of kestrum_tests_reliability_threads waiting for ever on the process heap's critical
# section, which no live thread holds (winedbg: RtlFreeHeap -> RtlEnterCriticalSection from free,
# once in winpthreads' thread exit, the main thread joining it), and other Wine processes may stall
# until it is killed; seen in about one run of four of this suite here, never on Linux. Ending
# the threads one at a time or running the test alone did not avoid it. A test that fails is not
# repeated, and the Linux suites run every test once.
ctest --test-dir "$build" --output-on-failure -j 8 -LE interop --repeat after-timeout:3 || failed=1
wineserver -w 2>/dev/null || true  # let the prefix's server finish before the next stage

step "done"
[ "$failed" -eq 0 ] && echo "windows: passed" || echo "windows: FAILED"
exit "$failed"
