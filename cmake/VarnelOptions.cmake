# Build-wide options: warnings, sanitizers, compiler cache, build speed.

option(VARNEL_BUILD_TESTS "Build the unit tests" ON)
option(VARNEL_BUILD_BENCH "Build the benchmarks under bench/" ON)
option(VARNEL_BUILD_FUZZERS "Build the libFuzzer targets (clang only, not run by ctest)" OFF)
set(VARNEL_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, 'address,undefined' or 'thread'")

find_program(VARNEL_CCACHE ccache)
if(VARNEL_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${VARNEL_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VARNEL_CCACHE})
endif()

# Build speed (CI builds cold on two cores). A unity build compiles the
# sources of a target in batches, so the Qt, GoogleTest and standard headers
# are parsed once per batch. Measured on two cores, cold: 277 s before, 121 s
# with unity builds, line-table debug info and tests at -O1. As the engine,
# effects and devices landed it reached 356 s, most of it generating the
# test programs' code; tests compiled at -O0 without debug information (see
# VarnelTesting.cmake), the test command building no benchmarks, and lld
# brought it to 226 s. Precompiled headers made g++'s build slower: it
# reloads a 100-170 MB header image for every file; with clang the test
# programs share one of the headers they all use (VarnelTesting.cmake). clang
# (scripts/dev.sh) compiles the test programs in half g++'s time and the
# libraries in four fifths: a cold build on two pinned cores of a shared
# machine took 639 s against g++'s 742 s, side by side. Line tables in
# DWARF 4 without clang's full debug information, none at all in the test
# build, and the test programs' shared precompiled header then took it from
# 1046 s to 868 s (two pinned cores each, the same minutes): the libraries'
# compile steps 782 s to 656 s, the test programs' 919 s to 691 s.
# A source that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
option(VARNEL_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(CMAKE_UNITY_BUILD ${VARNEL_UNITY_BUILD})
# Batches of 16 rather than CMake's 8: the libraries of many sources
# (the MIDI modules, the state tree, the program) parse their headers
# half as often, which took about a fifth off their compile time; a change
# to one source recompiles a batch of 16. The playback library and the
# controllers, which everything above them waits for, take smaller batches
# (their CMakeLists.txt).
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
# Line tables are enough for backtraces, sanitizer reports and profiles;
# full variable information doubled the object files and cost about a fifth
# of the compile time. g++ takes the last -g level it is given. The test
# command (scripts/dev.sh) turns them off: nothing in a test run reads them,
# and they cost 5 to 10 % of a library file's compile time with clang.
option(VARNEL_LINE_TABLES "Line tables in RelWithDebInfo builds" ON)
if(VARNEL_LINE_TABLES)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
else()
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g0>)
endif()

# lld links the libraries and test programs in a fraction of ld.bfd's time.
find_program(VARNEL_LLD ld.lld)
if(VARNEL_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# Products and sums are rounded as written: a fused multiply-add where the
# code is built for processors that have one (clang fuses by default) would
# make the effects' wide, staged and frame-by-frame paths differ in the last
# bit.
add_compile_options(-ffp-contract=off)
# valgrind (the benchmark scripts' instruction counts) cannot read the DWARF 5
# forms clang writes. Only the version: -gdwarf-4 also turns on clang's full
# debug information, whatever -g level came before it, which made the
# library objects three times as large and their compile a third longer.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fdebug-default-version=4)
endif()

# clang's program played the synth's voices 1.3 to 1.5 times slower than
# g++'s (PlexaBench, FactoryPatch and Analog32Held). Two of its optimisations
# cost the voices' per-sample loops: the SLP vectoriser packs pairs of a
# voice's scalar state into vectors and back, and branch folding computes
# both sides of a branch every sample. Without them clang's program plays at
# g++'s speed: the 32-voice factory patch in 1.05 of g++'s time, the median
# row of the synth's effects 0.92, of the instruments 0.97, of the effects
# 1.00 (the spreads are in bench/README.md). Options of clang 14's optimiser: checked by the test
# build, which uses them too.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-slp-vectorize
        "SHELL:-mllvm -phi-node-folding-threshold=0"
        "SHELL:-mllvm -two-entry-phi-node-folding-threshold=0"
        "SHELL:-mllvm -speculate-one-expensive-inst=false")
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
# Qt 5.15 headers trip this one all over with g++ 12.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-copy>)
# Qt's logging macros (qCDebug and kin) are used without arguments; and a
# few classes name a function as a base's virtual of another signature does
# (QObject::event, QGraphicsItem::type, a voice's release), which g++'s
# -Wall lets pass too.
add_compile_options($<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-zero-variadic-macro-arguments>
                    $<$<CXX_COMPILER_ID:Clang>:-Wno-overloaded-virtual>)

if(VARNEL_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "VARNEL_BUILD_FUZZERS needs clang: "
                            "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
    endif()
    # The fuzz targets find memory and undefined-behaviour faults in the
    # libraries they drive, so the libraries carry those sanitizers too.
    if(NOT VARNEL_SANITIZE)
        set(VARNEL_SANITIZE "address,undefined")
    elseif(VARNEL_SANITIZE MATCHES "thread")
        message(FATAL_ERROR "VARNEL_BUILD_FUZZERS: use address,undefined, not thread")
    endif()
    # Coverage feedback from every library, not only from the target's own
    # source; varnel_add_fuzzer links the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VARNEL_SANITIZE)
    if(VARNEL_SANITIZE MATCHES "thread" AND VARNEL_SANITIZE MATCHES "address")
        message(FATAL_ERROR "VARNEL_SANITIZE: thread cannot be combined with address")
    endif()
    add_compile_options(-fsanitize=${VARNEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${VARNEL_SANITIZE})
endif()
