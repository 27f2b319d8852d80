# Whether a target's files hold anything for moc, as AUTOMOC itself would
# find it: a macro moc reads, or the include of a moc output, in a source or
# in a file of the same name beside it (the header of a source).
#
# Included (VarnelAutomoc.cmake), it defines the functions below. Run as a
# script by the build, it looks again at the targets whose AUTOMOC the
# configure turned off:
#     cmake -DWATCH=<folder> -DTARGETS=<file naming them> -P VarnelMocScan.cmake
# For each target the folder holds <target>.sources (its sources, one a
# line), <target>.found (the first file that needs moc, or "none": the
# configure depends on it) and <target>.scanned (touched at each scan). A
# target is scanned again only when one of its files, or a folder they lie
# in, is newer than its .scanned; its .found is written only when its text
# changes, so that a change makes the same build re-run CMake and no change
# costs nothing more.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.18)
endif()

# AUTOMOC's own macro names, the plug-in metadata moc also reads, and the
# includes of moc outputs ("moc_x.cpp", "x.moc").
set(VARNEL_MOC_NEEDED
    "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|#include[ \t]*[\"<](moc_[^\">]*\\.cpp|[^\">]*\\.moc)[\">]")
set(VARNEL_MOC_CODE "\\.(c|cc|cpp|cxx|c\\+\\+|h|hh|h\\+\\+|hm|hpp|hxx|txx)$")

# varnel_moc_files(<out-var> <source>...)
#   The files AUTOMOC reads for these sources: each source that is code and
#   exists (generated ones are not made yet: moc has nothing to do in them)
#   and the code files of the same name beside it.
function(varnel_moc_files out_var)
    set(files "")
    foreach(path IN LISTS ARGN)
        if(NOT path MATCHES "${VARNEL_MOC_CODE}")
            continue()
        endif()
        get_filename_component(stem ${path} NAME_WLE)
        get_filename_component(dir ${path} DIRECTORY)
        file(GLOB candidates ${dir}/${stem}.* ${dir}/${stem}_p.*)
        list(FILTER candidates INCLUDE REGEX "${VARNEL_MOC_CODE}")
        foreach(candidate IN LISTS path candidates)
            if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
                list(APPEND files ${candidate})
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES files)
    set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

# varnel_moc_scan(<found-var> <file>...): the first of the files that needs
# moc, or empty.
function(varnel_moc_scan found_var)
    foreach(file IN LISTS ARGN)
        file(STRINGS ${file} hits REGEX "${VARNEL_MOC_NEEDED}" LIMIT_COUNT 1)
        if(hits)
            set(${found_var} ${file} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${found_var} "" PARENT_SCOPE)
endfunction()

# varnel_moc_write_result(<file> <found>): the result text, written only when
# it differs from what the file holds.
function(varnel_moc_write_result file found)
    set(text "none\n")
    if(found)
        set(text "${found}\n")
    endif()
    set(old "")
    if(EXISTS ${file})
        file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE ${file} "${text}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT WATCH OR NOT TARGETS)
        message(FATAL_ERROR "usage: cmake -DWATCH=<folder> -DTARGETS=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    file(STRINGS ${TARGETS} targets)
    foreach(target IN LISTS targets)
        set(stamp ${WATCH}/${target}.scanned)
        file(STRINGS ${WATCH}/${target}.sources sources)
        varnel_moc_files(files ${sources})
        set(changed FALSE)
        foreach(file IN LISTS files)
            get_filename_component(dir ${file} DIRECTORY)
            # Also true when the stamp is missing or as old.
            if(${file} IS_NEWER_THAN ${stamp} OR ${dir} IS_NEWER_THAN ${stamp})
                set(changed TRUE)
                break()
            endif()
        endforeach()
        if(NOT changed)
            continue()
        endif()
        file(TOUCH ${stamp})
        varnel_moc_scan(found ${files})
        varnel_moc_write_result(${WATCH}/${target}.found "${found}")
        if(found)
            message(STATUS "${found} needs moc now: CMake runs again")
        endif()
    endforeach()
endif()
