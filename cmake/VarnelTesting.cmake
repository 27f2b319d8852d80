# varnel_add_test(<name> SOURCES ... [LIBS ...] [GUI] [TIMEOUT s] [SHARDS n]
#                  [TIMES <seconds> <pattern> ...] [COST c])
#   One GoogleTest executable, registered with ctest as one test, or with
#   SHARDS as n tests <name>/0 ... <name>/n-1, each running its share of the
#   program's tests, so that ctest -j spreads a large parameterised suite
#   over the cores, or a program of long tests (whole-program journeys, demo
#   renders) into pieces that keep every core busy to the end of the run.
#   Without TIMES the shards take the tests in turn (GoogleTest's own
#   sharding). With TIMES they are dealt by time (TestSupport/ShardDeal.h):
#   the longest first, each to the shard with the least seconds so far. TIMES
#   lists the seconds of the program's long tests, each followed by the full
#   name of a test ("Suite.Name", "Prefix/Suite.Name/Parameter") or a pattern
#   of them with '*' and '?'; the first that matches counts, a test none
#   matches counts 1 s, and a last "<seconds> *" gives every other test its
#   seconds. The seconds are those of a full run (scripts/dev.sh test, every
#   core busy): a test's "[       OK ] <name> (<ms> ms)" line in
#   <build>/Testing/Temporary/LastTest.log. A new long test (above about
#   4 s) of a program with TIMES is one line there, placed by its seconds
#   above the "*" line, e.g. "12 LargeSong.AnOpenShows*" or, for all of a
#   suite, "12 LargeSong.*"; until then it counts the "*" line's seconds.
#   One that alone takes most of a shard makes the program a shard more;
#   one longer than about a minute is split instead, e.g. its table's rows
#   made parameters, which are dealt apart. A program with long tests and
#   no shards names its COST.
#   COST orders the run: ctest starts the costliest entries first, so that
#   the short programs fill the end. It is about the seconds an entry takes
#   in a full run. With TIMES, a shard costs the listed seconds (the "*"
#   line aside) over the shards, at least the longest listed test; a
#   program whose unlisted tests add much names its own. Other shards and
#   XVFB programs default to 10; a long program of neither kind names its
#   own.
#   GUI selects a test main with a QGuiApplication on the offscreen platform;
#   WIDGETS one with a QApplication there (tests that make widgets);
#   otherwise the main creates a QCoreApplication.
#   XVFB (with GUI or WIDGETS) runs the program on a real X server instead:
#   under cmake/run-on-xvfb.sh (a fresh Xvfb with a 1280x1024x24 screen at
#   96 dpi, whose display number the server picks, so such tests run side
#   by side) on the xcb platform, with Mesa's software OpenGL, so that Qt
#   Quick renders as on a desktop and tools such as xdotool can type and
#   click. XVFB_SCREEN WxH gives the screen another size (windows larger
#   than the default screen).
#   Every test may save screenshots (TestSupport/Screenshots.h): they go to
#   <build>/artifacts/screenshots, which CI keeps as artefacts.
#   TIMEOUT (default 300 s; 900 s with XVFB, whose whole-program journeys a
#   machine with every core busy slows four- to fivefold) is for the plain
#   build; under a sanitizer a test gets three times as long. It only bounds
#   a failure: a passing test ends as soon as it is done.
#   AGAIN <suffix> <VAR=value;...> registers every entry once more as
#   <name>/<suffix>[/shard] with that environment added (the same program run
#   another way, e.g. with a library build masked); empty arguments add none.
#   The sources of a test compile as one unity file (VarnelOptions.cmake):
#   helpers in the anonymous namespaces of two test files must not share a
#   name. Tests compile without optimisation: the code under test is in the
#   libraries (optimised), and optimising GoogleTest's expansions cost a
#   third of the tests' compile time while the whole suite ran no faster.
#   With clang, every test program parses the headers they all share
#   (GoogleTest, the standard library, Qt's strings) from one precompiled
#   header (varnel_test_prefix below).
function(varnel_add_test name)
    if(NOT VARNEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "GUI;WIDGETS;XVFB" "TIMEOUT;SHARDS;COST;XVFB_SCREEN" "SOURCES;LIBS;AGAIN;TIMES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    varnel_test_compile_options(${name})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        varnel_test_prefix()
        target_precompile_headers(${name} REUSE_FROM VarnelTestPrefix)
    endif()
    if(T_WIDGETS)
        set(T_GUI ON)
        target_link_libraries(${name} PRIVATE VarnelTestMainWidgets)
    elseif(T_GUI)
        target_link_libraries(${name} PRIVATE VarnelTestMainGui)
    else()
        target_link_libraries(${name} PRIVATE VarnelTestMain)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Qt5::Test)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    set(prefixes ${name})
    set(again_tests "")
    list(LENGTH T_AGAIN again_count)
    if(again_count GREATER 1)
        list(GET T_AGAIN 0 again_suffix)
        list(SUBLIST T_AGAIN 1 -1 again_environment)
        list(APPEND prefixes ${name}/${again_suffix})
    endif()
    set(tests "")
    foreach(prefix ${prefixes})
        set(made ${prefix})
        if(T_SHARDS GREATER 1)
            set(made "")
            math(EXPR last "${T_SHARDS} - 1")
            foreach(shard RANGE ${last})
                list(APPEND made ${prefix}/${shard})
            endforeach()
        endif()
        foreach(test ${made})
            if(T_XVFB)
                find_program(VARNEL_XVFB Xvfb REQUIRED)
                find_program(VARNEL_XAUTH xauth REQUIRED)
                set(screen "")
                if(T_XVFB_SCREEN)
                    set(screen -screen ${T_XVFB_SCREEN})
                endif()
                add_test(NAME ${test} COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/run-on-xvfb.sh ${screen}
                    $<TARGET_FILE:${name}>)
            else()
                add_test(NAME ${test} COMMAND ${name})
            endif()
        endforeach()
        list(APPEND tests ${made})
        if(NOT prefix STREQUAL name)
            list(APPEND again_tests ${made})
        endif()
    endforeach()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
        if(T_XVFB)
            set(T_TIMEOUT 900)
        endif()
    endif()
    if(VARNEL_SANITIZE)
        # The sanitizers run a test 5 to 15 times slower (the effect suite:
        # about 8 s plain, 70 to 120 s under the thread sanitizer alone).
        math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    endif()
    set(platform "QT_QPA_PLATFORM=offscreen")
    if(T_XVFB)
        # Mesa's rasterizer draws in the thread that renders rather than
        # handing each frame to a thread per core: with every core running a
        # test, the hand-overs cost a sixth of an X test's time and draw the
        # same pixels.
        set(platform "QT_QPA_PLATFORM=xcb;LIBGL_ALWAYS_SOFTWARE=1;LP_NUM_THREADS=0")
    endif()
    # The heap of the program's own start (platform/heaptuning): on 4 KiB
    # pages a test that reads a gibibyte spent three quarters of its time in
    # page faults. The programs the tests start inherit it, as the program's
    # own children do; a test that sets GLIBC_TUNABLES itself sets it whole.
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${platform};QML_DISABLE_DISK_CACHE=1;LC_ALL=C.UTF-8;GLIBC_TUNABLES=glibc.malloc.hugetlb=1;VARNEL_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/artifacts/screenshots")
    set(listed 0)
    set(longest 0)
    if(T_TIMES)
        list(LENGTH T_TIMES count)
        math(EXPR odd "${count} % 2")
        if(odd)
            message(FATAL_ERROR "${name}: TIMES takes pairs of seconds and a test's name or pattern")
        endif()
        if(NOT T_SHARDS GREATER 1)
            message(FATAL_ERROR "${name}: TIMES deals the tests to shards: it needs SHARDS above 1")
        endif()
        set(lines "# The seconds of ${name}'s long tests (TIMES in its CMakeLists.txt).\n")
        math(EXPR last "${count} - 1")
        foreach(i RANGE 0 ${last} 2)
            math(EXPR j "${i} + 1")
            list(GET T_TIMES ${i} seconds)
            list(GET T_TIMES ${j} pattern)
            if(NOT seconds MATCHES "^[1-9][0-9]*$")
                message(FATAL_ERROR "${name}: TIMES: \"${seconds}\" before ${pattern} is no whole number of seconds")
            endif()
            string(APPEND lines "${seconds} ${pattern}\n")
            if(NOT pattern STREQUAL "*")
                math(EXPR listed "${listed} + ${seconds}")
                if(seconds GREATER longest)
                    set(longest ${seconds})
                endif()
            endif()
        endforeach()
        set(times_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.times)
        file(CONFIGURE OUTPUT ${times_file} CONTENT "${lines}" @ONLY)
    endif()
    if(T_SHARDS GREATER 1)
        foreach(test ${tests})
            string(REGEX MATCH "[0-9]+$" shard ${test})
            if(T_TIMES)
                set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                    "VARNEL_TEST_SHARD=${shard}/${T_SHARDS}" "VARNEL_TEST_TIMES=${times_file}")
            else()
                set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                    "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
            endif()
        endforeach()
    endif()
    if(NOT T_COST)
        if(T_TIMES)
            math(EXPR T_COST "(${listed} + ${T_SHARDS} - 1) / ${T_SHARDS}")
            if(longest GREATER T_COST)
                set(T_COST ${longest})
            endif()
        elseif(T_SHARDS GREATER 1 OR T_XVFB)
            set(T_COST 10)
        endif()
    endif()
    if(T_COST)
        set_tests_properties(${tests} PROPERTIES COST ${T_COST})
    endif()
    if(again_tests)
        set_property(TEST ${again_tests} APPEND PROPERTY ENVIRONMENT ${again_environment})
    endif()
    if(VARNEL_SANITIZE MATCHES "thread")
        # Qt is not built for the sanitizer: what its own code reads, writes,
        # allocates and frees through the C library (on its threads and ours)
        # is left out, while its locks, condition variables and thread starts
        # still count. See qt-internal.tsan.supp.
        set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/qt-internal.tsan.supp:ignore_noninstrumented_modules=1")
    endif()
    if(T_XVFB AND VARNEL_SANITIZE MATCHES "address")
        # Mesa's software renderer compiles its shaders with LLVM, which
        # allocates while it holds the unwinder's lock: the slow unwinding
        # the offscreen tests use would deadlock there, and the fast one
        # cannot tell Mesa's and the X libraries' own leaks apart. Leaks are
        # checked by the offscreen tests of the same code.
        set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    elseif(T_GUI AND VARNEL_SANITIZE MATCHES "address")
        # Full stacks, so that the suppression finds Qt's own start-up frame.
        set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/qt-offscreen.lsan.supp"
            "ASAN_OPTIONS=fast_unwind_on_malloc=0")
    endif()
endfunction()

# varnel_add_tests_apart(<name> <suffix> <pattern> [SCREEN WxH] [COST c]
#                        [ENVIRONMENT VAR=value ...])
#   The tests of the sharded program <name> whose full names match <pattern>
#   (as --gtest_filter takes it) run as an entry of their own, <name>/<suffix>,
#   on a fresh Xvfb (cmake/run-on-xvfb.sh; SCREEN its size), with the shards'
#   environment and time and ENVIRONMENT added; the shards leave them out.
#   For tests that need an X server of another kind than the rest (one
#   without OpenGL), or at all (real keys for a program the test starts).
function(varnel_add_tests_apart name suffix pattern)
    cmake_parse_arguments(A "" "SCREEN;COST" "ENVIRONMENT" ${ARGN})
    set(screen "")
    if(A_SCREEN)
        set(screen -screen ${A_SCREEN})
    endif()
    if(NOT A_COST)
        set(A_COST 10)
    endif()
    set(test ${name}/${suffix})
    add_test(NAME ${test} COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/run-on-xvfb.sh ${screen}
        $<TARGET_FILE:${name}> --gtest_filter=${pattern})
    get_test_property(${name}/0 ENVIRONMENT environment)
    list(FILTER environment EXCLUDE REGEX "^VARNEL_TEST_(SHARD|TIMES)=")
    if(VARNEL_SANITIZE MATCHES "address")
        # Mesa's software renderer draws there: as for XVFB programs above.
        list(FILTER environment EXCLUDE REGEX "^ASAN_OPTIONS=")
        list(APPEND environment "ASAN_OPTIONS=detect_leaks=0")
    endif()
    get_test_property(${name}/0 TIMEOUT timeout)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} COST ${A_COST}
        ENVIRONMENT "${environment};${A_ENVIRONMENT}")
    foreach(shard RANGE 999)
        if(NOT TEST ${name}/${shard})
            break()
        endif()
        set_property(TEST ${name}/${shard} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${pattern}")
    endforeach()
endfunction()

# varnel_test_compile_options(<target>)
#   The options of a test program's own sources (see varnel_add_test), which
#   its precompiled header shares.
function(varnel_test_compile_options target)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
    if(NOT VARNEL_SANITIZE)
        # A failure names its file and line without debug information; the
        # line tables of the test sources cost a tenth of their compile time.
        # Sanitizer reports keep them.
        target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g0>)
    endif()
    # In the one unity file every test source is an included file, so GCC
    # takes a fixture in an anonymous namespace for a header-defined type
    # and warns; within one translation unit there is nothing to warn of.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# varnel_test_prefix()
#   VarnelTestPrefix: the precompiled header every test program reuses
#   (clang only: g++ loads a header image whole for every file, which made
#   its builds slower). It holds what every test program includes or may
#   include without a change of meaning: GoogleTest and Google Mock, the
#   standard headers the tests use most, and the Qt headers that define no
#   keywords (QObject's "signals", "slots" and "emit" would clash with the
#   names of code that does not include it). Its compile options and
#   definitions are those of a test program (the precompiled header is
#   checked against them); a test program may add definitions of its own.
function(varnel_test_prefix)
    if(TARGET VarnelTestPrefix)
        return()
    endif()
    set(source ${PROJECT_BINARY_DIR}/CMakeFiles/VarnelTestPrefix.cpp)
    if(NOT EXISTS ${source})
        file(WRITE ${source} "")
    endif()
    add_library(VarnelTestPrefix OBJECT ${source})
    target_link_libraries(VarnelTestPrefix PRIVATE GTest::gtest GTest::gmock Qt5::Test)
    varnel_test_compile_options(VarnelTestPrefix)
    set_target_properties(VarnelTestPrefix PROPERTIES UNITY_BUILD OFF AUTOMOC OFF)
    target_precompile_headers(VarnelTestPrefix PRIVATE
        <gtest/gtest.h> <gmock/gmock.h>
        <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <map> <memory>
        <mutex> <random> <set> <string> <thread> <utility> <vector>
        <QByteArray> <QString> <QStringList>)
endfunction()

# varnel_add_fuzzer(<name> SOURCES ... [LIBS ...])
#   A libFuzzer target, built only with VARNEL_BUILD_FUZZERS (clang; the whole
#   build then carries address,undefined and fuzzer coverage) and never run by
#   ctest. It links the libraries it drives: compiling their sources in as
#   well would define their symbols twice, which the address sanitizer
#   refuses at start.
#   Run: bin/<name> -max_total_time=60 [corpus folder]
#   Its seeds are the files of corpus/<name> and its dictionary <name>.dict,
#   both beside its first source, where they exist; the build lists every
#   target with them in fuzz-targets.txt (one "name|seeds|dictionary" line
#   each, empty where there is none), which scripts/dev.sh fuzz runs from.
function(varnel_add_fuzzer name)
    if(NOT VARNEL_BUILD_FUZZERS)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    list(GET F_SOURCES 0 first)
    get_filename_component(folder ${first} DIRECTORY)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(seeds "")
    set(dictionary "")
    if(IS_DIRECTORY ${folder}/corpus/${name})
        set(seeds ${folder}/corpus/${name})
    endif()
    if(EXISTS ${folder}/${name}.dict)
        set(dictionary ${folder}/${name}.dict)
    endif()
    set_property(GLOBAL APPEND PROPERTY VARNEL_FUZZ_TARGETS "${name}|${seeds}|${dictionary}")
endfunction()

# Writes fuzz-targets.txt (see varnel_add_fuzzer); called once every
# target is known.
function(varnel_write_fuzz_targets)
    if(NOT VARNEL_BUILD_FUZZERS)
        return()
    endif()
    get_property(targets GLOBAL PROPERTY VARNEL_FUZZ_TARGETS)
    list(SORT targets)
    string(REPLACE ";" "\n" lines "${targets}")
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()

# varnel_add_benchmark(<name> SOURCES ... [LIBS ...])
function(varnel_add_benchmark name)
    if(NOT VARNEL_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    # Built by the "benchmarks" target, not by "all": the test command and
    # the program share one configured build, and neither needs them.
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Qt5::Core)
    if(NOT TARGET benchmarks)
        add_custom_target(benchmarks)
    endif()
    add_dependencies(benchmarks ${name})
endfunction()

# varnel_add_bench_program(<name> SOURCES ... [LIBS ...])
#   A throughput program with its own main that a bench/*.sh script drives
#   (no Google Benchmark): built with the benchmarks, and with the tests as
#   well, since the test command runs every script on its smallest setting.
function(varnel_add_bench_program name)
    if(NOT VARNEL_BUILD_BENCH AND NOT VARNEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} Qt5::Core)
endfunction()

# varnel_test_comma_locale(<test>)
#   Gives a test a comma-decimal locale: de_DE.UTF-8 is generated into the
#   build tree once (Debian ships none until one is generated) and the test's
#   sources see its folder as VARNEL_TEST_LOCPATH (TestSupport/CommaLocale.h).
function(varnel_test_comma_locale name)
    if(NOT TARGET ${name})
        return()
    endif()
    set(locpath ${PROJECT_BINARY_DIR}/test-locale)
    find_program(VARNEL_LOCALEDEF localedef)
    if(VARNEL_LOCALEDEF AND NOT EXISTS ${locpath}/de_DE.UTF-8/LC_NUMERIC)
        file(MAKE_DIRECTORY ${locpath})
        # localedef may warn about the source and still write the locale; the
        # test's own check tells whether it is usable.
        execute_process(COMMAND ${VARNEL_LOCALEDEF} -i de_DE -f UTF-8 ${locpath}/de_DE.UTF-8
                        OUTPUT_QUIET ERROR_QUIET)
    endif()
    target_compile_definitions(${name} PRIVATE VARNEL_TEST_LOCPATH="${locpath}")
endfunction()
