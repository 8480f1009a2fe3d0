#!/usr/bin/env bash
# The library as users get it: installed into a temporary prefix from the build tree (static)
# and from a shared build of its own, then a consumer program built against it with
# find_package(vardane) and with pkg-config, and as a subproject, each run against the private
# test server. Also: the README's library-use example compiles as written, the library links
# no curses library, and the shared library carries its SONAME.
# Arguments: the build tree, the source tree.
set -euo pipefail
build=$1
src=$2
: "${VARDANE_PORT:?the private test server is not running}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

fail() { echo "package test: $*" >&2; exit 1; }
no_curses() {  # files...
    if grep -lE "curses|tinfo" "$@" 2>/dev/null; then fail "curses named in the files above"; fi
}
no_curses_linked() {  # binaries...
    local b
    for b in "$@"; do
        if ldd "$b" | grep -E "curses|tinfo"; then fail "$b loads a curses library"; fi
    done
}
run_consumer() {  # binary
    local out
    out=$("$1") || fail "$1 failed: $out"
    [[ "$out" == "rows 3, sum 6" ]] || fail "$1 said: $out"
}
consumer() {  # prefix name [extra cmake args] -- builds with find_package and with pkg-config
    local prefix=$1 name=$2
    shift 2
    cp -r "$src/tests/package/consumer" "$work/src-$name"
    cmake -S "$work/src-$name" -B "$work/cmake-$name" -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
    cmake --build "$work/cmake-$name" -j"$jobs" >/dev/null
    run_consumer "$work/cmake-$name/consumer"
    # A program built with a later standard takes the package as it is.
    cmake -S "$work/src-$name" -B "$work/cmake23-$name" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD=23 "$@" >/dev/null
    cmake --build "$work/cmake23-$name" -j"$jobs" >/dev/null
    run_consumer "$work/cmake23-$name/consumer"
    local pc="$prefix/lib/pkgconfig"
    [[ -d "$pc" ]] || pc=$(dirname "$(find "$prefix" -name vardane.pc | head -n1)")
    # The flags name no standard: the program's own choice holds (C++20 or later).
    local std
    if grep -H "^Cflags:.*-std=" "$pc"/*.pc; then fail "a pkg-config file forces a standard"; fi
    for std in c++20 c++23; do
        # shellcheck disable=SC2046
        g++ -std=$std -O1 -o "$work/pc-$name-$std" "$work/src-$name/main.cpp" \
            $(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs vardane)
        LD_LIBRARY_PATH="$prefix/lib:$(dirname "$pc")" run_consumer "$work/pc-$name-$std"
    done
    # An older standard stops at the headers with the message that says what they need.
    local older
    # shellcheck disable=SC2046
    if older=$(g++ -std=c++17 -fsyntax-only "$work/src-$name/main.cpp" $(PKG_CONFIG_PATH="$pc" pkg-config --cflags vardane) 2>&1); then
        fail "a C++17 build of the consumer compiled"
    fi
    [[ "$older" == *"vardane needs C++20 or later"* ]] || fail "a C++17 build failed without saying why: $older"
    LD_LIBRARY_PATH="$prefix/lib:$(dirname "$pc")" no_curses_linked "$work/cmake-$name/consumer" "$work/pc-$name-c++20"
    echo "consumer on $name: find_package (C++20 and C++23) and pkg-config (-std=c++20 and -std=c++23) builds work"
}

# 1. The static library of this build tree.
cmake --install "$build" --prefix "$work/static" >/dev/null
[[ -f "$work/static/include/vardane/server.h" ]] || fail "headers not installed"
no_curses "$work"/static/lib*/cmake/vardane/*.cmake "$(find "$work/static" -name vardane.pc)"
consumer "$work/static" static

# 2. A shared build of its own, with nothing but the library (warnings as errors when the
# build tree has them so).
werror=$(sed -n 's/^VARDANE_WERROR:BOOL=//p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$work/shared-build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release \
    -DVARDANE_LOADER=OFF -DVARDANE_TESTS=OFF -DVARDANE_EXAMPLES=OFF -DVARDANE_BENCH=OFF \
    -DVARDANE_WERROR="${werror:-OFF}" >/dev/null
cmake --build "$work/shared-build" -j"$jobs" >/dev/null
cmake --install "$work/shared-build" --prefix "$work/shared" >/dev/null
lib=$(find "$work/shared" -name 'libvardane.so.*.*.*' | head -n1)
[[ -n "$lib" ]] || fail "no versioned shared library installed"
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[[ "$soname" == libvardane.so.* ]] || fail "shared library without SONAME ($soname)"
no_curses_linked "$lib"
no_curses "$work"/shared/lib*/cmake/vardane/*.cmake
consumer "$work/shared" shared

# 3. As a subproject: only the library is built, and it works the same.
cp -r "$src/tests/package/consumer" "$work/src-sub"
cmake -S "$work/src-sub" -B "$work/sub" -DVARDANE_SUBPROJECT="$src" >/dev/null
cmake --build "$work/sub" -j"$jobs" >/dev/null
[[ ! -e "$work/sub/vardane/loader/vardane-loader" ]] || fail "the subproject built the loader"
run_consumer "$work/sub/consumer"
echo "consumer as a subproject works; the loader, tests and benchmarks were left out"

# 4. The README's examples compile as written: the first cpp block of each section named.
for section in "Library use" "Prepared statements" "NULL" "Bulk loading" "Transactions"; do
    example="$work/readme_example_${section// /_}.cpp"
    awk -v head="## $section" '$0 == head {on=1; next} on && /^## / {exit} on && /^```cpp/ {grab=1; next}
        grab && /^```/ {exit} grab {print}' "$src/README.md" >"$example"
    [[ -s "$example" ]] || fail "no example found in the README section \"$section\""
    # shellcheck disable=SC2046
    g++ -std=c++20 -o "${example%.cpp}" "$example" \
        $(PKG_CONFIG_PATH="$(dirname "$(find "$work/static" -name vardane.pc | head -n1)")" pkg-config --cflags --libs vardane) \
        || fail "the README's example in \"$section\" does not compile"
    echo "the README's example in \"$section\" compiles"
done

# 5. Every whole program in the README (a cpp block with a main) compiles as written.
awk -v dir="$work" '/^```cpp/ {n++; file=dir "/readme_block_" n ".cpp"; grab=1; next}
    grab && /^```/ {grab=0; next} grab {print > file}' "$src/README.md"
programs=0
for block in "$work"/readme_block_*.cpp; do
    grep -q "int main(" "$block" || continue
    programs=$((programs + 1))
    # shellcheck disable=SC2046
    g++ -std=c++20 -o "${block%.cpp}" "$block" \
        $(PKG_CONFIG_PATH="$(dirname "$(find "$work/static" -name vardane.pc | head -n1)")" pkg-config --cflags --libs vardane) \
        || fail "a README example does not compile: $(head -n3 "$block")"
done
[[ $programs -gt 1 ]] || fail "no whole programs found in README.md"
echo "the README's $programs whole programs compile"
