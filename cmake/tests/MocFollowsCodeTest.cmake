# A Q_OBJECT class added to a library that had none builds at the next
# `ninja`, without a configure by hand (VarnelAutomoc.cmake).
#
#     cmake -DMODULES=<cmake folder> -DWORK=<scratch folder> -DCOMPILER=<c++>
#           -DNINJA=<ninja> -DQT5_DIR=<Qt5 config folder> -P MocFollowsCodeTest.cmake
#
# A tiny project, the module's own way: two static libraries with nothing
# for moc (so their AUTOMOC goes off) and a program that links them. Built
# once; then a QObject class goes into one library's source (its moc output
# included there) and another into a new header beside the other library's
# source, and `ninja` alone must build both: the program prints the class
# names their meta-objects give, which only moc's output provides.
foreach(var MODULES WORK COMPILER NINJA QT5_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "${var} not given")
    endif()
endforeach()
set(src ${WORK}/src)
set(bin ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${src})

file(WRITE ${src}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.18)
project(MocFollows CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Qt5 REQUIRED COMPONENTS Core)
set(CMAKE_AUTOMOC ON)
list(APPEND CMAKE_MODULE_PATH ${VARNEL_MODULES})
include(VarnelAutomoc)
add_library(plain STATIC plain.cpp)
add_library(other STATIC other.cpp)
target_link_libraries(plain PUBLIC Qt5::Core)
target_link_libraries(other PUBLIC Qt5::Core)
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE plain other)
varnel_skip_needless_automoc()
]=])
file(WRITE ${src}/plain.cpp "const char* plainName() { return \"plain\"; }\n")
file(WRITE ${src}/other.cpp "const char* otherName() { return \"other\"; }\n")
file(WRITE ${src}/probe.cpp [=[
#include <cstdio>
const char* plainName();
const char* otherName();
int main() { std::printf("%s %s\n", plainName(), otherName()); }
]=])

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

# $1: what the probe must print.
function(build_and_probe expected)
    run("ninja" ${NINJA} -C ${bin})
    run("the probe" ${bin}/probe)
    string(STRIP "${output}" printed)
    if(NOT printed STREQUAL expected)
        message(FATAL_ERROR "the probe printed \"${printed}\", not \"${expected}\"")
    endif()
endfunction()

run("configure" ${CMAKE_COMMAND} -S ${src} -B ${bin} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
    -DCMAKE_CXX_COMPILER=${COMPILER} -DQt5_DIR=${QT5_DIR} -DVARNEL_MODULES=${MODULES})
build_and_probe("plain other")
foreach(library plain other)
    if(EXISTS ${bin}/${library}_autogen)
        message(FATAL_ERROR "moc ran for ${library}, which has nothing for it")
    endif()
endforeach()

# A class in one library's source, its moc output included at the end.
file(WRITE ${src}/plain.cpp [=[
#include <QObject>
class Plain : public QObject
{
    Q_OBJECT
};
const char* plainName()
{
    static Plain plain;
    return plain.metaObject()->className();
}
#include "plain.moc"
]=])

# And one in a header that did not exist, beside the other library's source,
# which now includes it.
file(WRITE ${src}/other.h [=[
#pragma once
#include <QObject>
class Other : public QObject
{
    Q_OBJECT
};
]=])
file(WRITE ${src}/other.cpp [=[
#include "other.h"
const char* otherName()
{
    static Other other;
    return other.metaObject()->className();
}
]=])
build_and_probe("Plain Other")
