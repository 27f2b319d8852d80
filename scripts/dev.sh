#!/usr/bin/env bash
# Set up a Debian 12 machine, build Varnel and run it or its tests.
#   scripts/dev.sh run    install, build the program, start it
#   scripts/dev.sh test   install, build, run every test through ctest
#   scripts/dev.sh build  install and build everything, the benchmarks too
#   scripts/dev.sh fuzz [seconds]
#                         install clang, build the libFuzzer targets into build-fuzz/;
#                         with seconds, then run each that long on its seeds
# Environment: BUILD_DIR (default build), VARNEL_SANITIZE (address,undefined | thread),
#              JOBS (default: number of cores), VARNEL_LINE_TABLES (default OFF).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

# Every Debian package the build, the program and the tests need.
packages=(
    cmake ninja-build clang g++ ccache pkg-config lld
    qtbase5-dev qtbase5-private-dev qtdeclarative5-dev qml-module-qtquick2
    # The personality host reads a document's imports with Qt's QML parser.
    qtdeclarative5-private-dev
    # The main window's QML view (qtdeclarative5-dev holds its headers).
    libqt5quickwidgets5
    # The skin's layer effects (blur, shadow, opacity masks).
    qml-module-qtgraphicaleffects
    # GUI tests on a real X server: Xvfb with Mesa's software OpenGL, a
    # font, and xdotool for real keys and clicks.
    xvfb xauth xdotool libgl1-mesa-dri fonts-dejavu-core
    libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
    libboost-program-options-dev libboost-date-time-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    sox python3-mido locales
    # The sample-load benchmark decodes the same files through it.
    libsndfile1-dev
    # The icon tests write huge pictures as small files.
    zlib1g-dev
    librubberband-dev rubberband-cli
    libasound2-dev
    libudev-dev
    # The web clients: TLS tests make throwaway certificates with openssl;
    # sharing tokens live in the desktop keychain, tried on a real
    # gnome-keyring inside a private D-Bus session; the sign-in page is a
    # web view.
    openssl qtkeychain-qt5-dev gnome-keyring dbus libqt5webkit5-dev qml-module-qtwebkit
    # Media in web pages (tutorials) play through Qt Multimedia.
    qtmultimedia5-dev libqt5multimedia5-plugins
)
# Only the fuzz targets need clang's sanitizer runtimes.
fuzz_packages=(libclang-rt-dev)

install_packages() {
    local missing=() p
    local -A installed=()
    # One query for all of them (each query is a process and a read of the
    # package database).
    while read -r p; do installed[$p]=1; done < <(
        dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null | awk '/ install ok installed$/ { print $1 }')
    for p in "$@"; do
        [ -n "${installed[$p]:-}" ] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages (run as root to install): ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# $1: the fuzz build folder, $2: seconds per target. Runs every target the
# build lists (fuzz-targets.txt) on its seeds, with its dictionary, one after
# the other; what a run finds is kept in <folder>/fuzz-runs/<target>/. New
# inputs go to a scratch corpus there, never into the seed folders. Fails when
# a target fails.
run_fuzz_targets() {
    local dir=$1 seconds=$2 failed=() name seeds dictionary
    while IFS='|' read -r name seeds dictionary; do
        [ -n "$name" ] || continue
        local out=$dir/fuzz-runs/$name
        rm -rf "$out"
        mkdir -p "$out/corpus"
        local args=(-max_total_time="$seconds" -artifact_prefix="$out/")
        [ -z "$dictionary" ] || args+=(-dict="$dictionary")
        local corpora=("$out/corpus")
        [ -z "$seeds" ] || corpora+=("$seeds")
        if "$dir/bin/$name" "${args[@]}" "${corpora[@]}" > "$out/log.txt" 2>&1; then
            echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/log.txt" | tail -1)"
        else
            echo "$name: FAILED (see $out/log.txt)"
            failed+=("$name")
        fi
    done < "$dir/fuzz-targets.txt"
    if [ ${#failed[@]} -ne 0 ]; then
        echo "Failed: ${failed[*]}" >&2
        return 1
    fi
}

# $1: the command. Every command configures the one build folder alike, so
# switching between them recompiles nothing: they differ only in what they
# build (run: the program and what lies beside it; test: that and the tests;
# build: everything, the benchmarks too). The compiler: clang, unless CC and
# CXX name another. With the flags in cmake/VarnelOptions.cmake its program
# plays as fast as g++'s, and it compiles faster. The sanitizer builds keep
# g++, whose runtimes come with it and whose reports the suppressions in
# cmake/ were written against. No line tables: nothing in a test run reads
# them, and they cost 5 to 10 % of a library file's compile time
# (VARNEL_LINE_TABLES=ON brings them back, for every command alike).
configure_and_build() {
    local cc=clang cxx=clang++ targets=()
    if [ -n "${VARNEL_SANITIZE:-}" ]; then cc=gcc; cxx=g++; fi
    case "$1" in
        run) targets=(--target VarnelProgram) ;;
        build) targets=(--target all benchmarks) ;;
    esac
    cmake -S "$here" -B "$build_dir" -G Ninja \
        -DCMAKE_C_COMPILER="${CC:-$cc}" -DCMAKE_CXX_COMPILER="${CXX:-$cxx}" \
        -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
        -DVARNEL_SANITIZE="${VARNEL_SANITIZE:-}" \
        -DVARNEL_BUILD_BENCH=ON -DVARNEL_LINE_TABLES="${VARNEL_LINE_TABLES:-OFF}"
    cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
}

cmd=${1:-test}
if [ "$cmd" = fuzz ]; then
    install_packages "${packages[@]}" "${fuzz_packages[@]}"
    fuzz_dir=${BUILD_DIR:-$here/build-fuzz}
    cmake -S "$here" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVARNEL_BUILD_FUZZERS=ON -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=OFF
    cmake --build "$fuzz_dir" -j "$jobs"
    echo "Fuzz targets are in $fuzz_dir/bin (see README)."
    [ -n "${2:-}" ] || exit 0
    run_fuzz_targets "$fuzz_dir" "$2"
    exit $?
fi
case "$cmd" in
    run | test | build) ;;
    *) echo "usage: $0 run|test|build|fuzz [seconds]" >&2; exit 2 ;;
esac
install_packages "${packages[@]}"
configure_and_build "$cmd"

case "$cmd" in
    build) ;;
    test)
        cd "$build_dir"
        ctest --output-on-failure -j "$jobs" --timeout 600
        ;;
    run)
        # Without a desktop the program still starts, offscreen (Ctrl+C ends
        # it cleanly).
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
            echo "No display: starting Varnel offscreen." >&2
            export QT_QPA_PLATFORM=offscreen
        fi
        exec "$build_dir/bin/Varnel" "${@:2}"
        ;;
    *) echo "usage: $0 run|test|build|fuzz [seconds]" >&2; exit 2 ;;
esac
