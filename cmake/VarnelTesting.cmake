# varnel_add_test(<name> SOURCES ... [LIBS ...] [GUI])
#   One GoogleTest executable, registered with ctest as one test.
#   GUI selects a test main with a QGuiApplication on the offscreen platform;
#   otherwise the main creates a QCoreApplication.
#   The sources of a test compile as one unity file (VarnelOptions.cmake):
#   helpers in the anonymous namespaces of two test files must not share a
#   name. Tests compile without optimisation: the code under test is in the
#   libraries (optimised), and optimising GoogleTest's expansions cost a
#   third of the tests' compile time while the whole suite ran no faster.
function(varnel_add_test name)
    if(NOT VARNEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_GUI)
        target_link_libraries(${name} PRIVATE VarnelTestMainGui)
    else()
        target_link_libraries(${name} PRIVATE VarnelTestMain)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Qt5::Test)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
    if(NOT VARNEL_SANITIZE)
        # A failure names its file and line without debug information; the
        # line tables of the test sources cost a tenth of their compile time.
        # Sanitizer reports keep them.
        target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g0>)
    endif()
    # In the one unity file every test source is an included file, so GCC
    # takes a fixture in an anonymous namespace for a header-defined type
    # and warns; within one translation unit there is nothing to warn of.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QML_DISABLE_DISK_CACHE=1;LC_ALL=C.UTF-8")
    if(VARNEL_SANITIZE MATCHES "thread")
        # Qt is not built for the sanitizer: what its own code reads, writes,
        # allocates and frees through the C library (on its threads and ours)
        # is left out, while its locks, condition variables and thread starts
        # still count. See qt-internal.tsan.supp.
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/qt-internal.tsan.supp:ignore_noninstrumented_modules=1")
    endif()
    if(T_GUI AND VARNEL_SANITIZE MATCHES "address")
        # Full stacks, so that the suppression finds Qt's own start-up frame.
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/qt-offscreen.lsan.supp"
            "ASAN_OPTIONS=fast_unwind_on_malloc=0")
    endif()
endfunction()

# varnel_add_fuzzer(<name> SOURCES ... [LIBS ...])
#   A libFuzzer target, built only with VARNEL_BUILD_FUZZERS (clang; the whole
#   build then carries address,undefined and fuzzer coverage) and never run by
#   ctest. It links the libraries it drives: compiling their sources in as
#   well would define their symbols twice, which the address sanitizer
#   refuses at start.
#   Run: bin/<name> -max_total_time=60 [corpus folder]
function(varnel_add_fuzzer name)
    if(NOT VARNEL_BUILD_FUZZERS)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# varnel_add_benchmark(<name> SOURCES ... [LIBS ...])
function(varnel_add_benchmark name)
    if(NOT VARNEL_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Qt5::Core)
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
