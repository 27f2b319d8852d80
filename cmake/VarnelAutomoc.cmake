# varnel_skip_needless_automoc()
#   CMAKE_AUTOMOC is on for every target, yet most (engine libraries, DSP
#   modules, nearly every test program) have nothing for moc. Each of those
#   still got an autogen step (a compiler run for moc's predefined macros,
#   every source scanned, and a wait for every library the target links) and
#   an empty mocs_compilation.cpp to compile. Called once every target is
#   known, this turns AUTOMOC off for a target where neither a source nor a
#   header of the same name beside it (where AUTOMOC itself looks) holds a
#   macro moc reads or includes a moc output (VarnelMocScan.cmake).
#
#   The build keeps watching those targets: one step looks again at the
#   files of each whenever one of them, or a folder they lie in, changes
#   (VarnelMocScan.cmake), and its results are files the configure depends
#   on. Ninja brings build.ninja up to date before anything else, so a
#   Q_OBJECT class added to such a target makes the same `ninja` re-run
#   CMake, which leaves AUTOMOC on for it, and then build it. A result is
#   written only when it changes: an edit that adds nothing for moc costs a
#   look at the files of its target, not a configure.

include(${CMAKE_CURRENT_LIST_DIR}/VarnelMocScan.cmake)
set(VARNEL_MOC_SCAN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VarnelMocScan.cmake)

function(varnel_skip_needless_automoc)
    set(folders ${CMAKE_CURRENT_SOURCE_DIR})
    set(targets "")
    while(folders)
        list(POP_FRONT folders folder)
        get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND targets ${here})
        list(APPEND folders ${below})
    endwhile()
    set(watch ${CMAKE_BINARY_DIR}/CMakeFiles/varnel-moc-watch)
    file(MAKE_DIRECTORY ${watch})
    set(watched "")
    set(results "")
    set(inputs "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(automoc ${target} AUTOMOC)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR NOT automoc)
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        set(paths "")
        foreach(source IN LISTS sources)
            # Objects of another target come in as a generator expression.
            if(NOT source MATCHES "^\\$<")
                get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
                list(APPEND paths ${path})
            endif()
        endforeach()
        varnel_moc_files(files ${paths})
        varnel_moc_scan(found ${files})
        if(found)
            continue()
        endif()
        set_target_properties(${target} PROPERTIES AUTOMOC OFF)

        # What the build's step looks at again: the sources there are now,
        # the files it read and the folders they lie in.
        set(present "")
        foreach(path IN LISTS paths)
            if(EXISTS ${path} AND NOT IS_DIRECTORY ${path})
                list(APPEND present ${path})
            endif()
        endforeach()
        string(REPLACE ";" "\n" text "${present}")
        file(CONFIGURE OUTPUT ${watch}/${target}.sources CONTENT "${text}\n" @ONLY)
        varnel_moc_write_result(${watch}/${target}.found "")
        file(TOUCH ${watch}/${target}.scanned)
        foreach(file IN LISTS files)
            get_filename_component(dir ${file} DIRECTORY)
            list(APPEND inputs ${file} ${dir})
        endforeach()
        list(APPEND inputs ${watch}/${target}.sources)
        list(APPEND watched ${target})
        list(APPEND results ${watch}/${target}.found)
    endforeach()
    if(NOT watched)
        return()
    endif()
    list(REMOVE_DUPLICATES inputs)
    string(REPLACE ";" "\n" text "${watched}")
    file(CONFIGURE OUTPUT ${watch}/targets CONTENT "${text}\n" @ONLY)
    add_custom_command(OUTPUT ${results}
        COMMAND ${CMAKE_COMMAND} -DWATCH=${watch} -DTARGETS=${watch}/targets -P ${VARNEL_MOC_SCAN_SCRIPT}
        DEPENDS ${inputs} ${watch}/targets ${VARNEL_MOC_SCAN_SCRIPT}
        COMMENT "Looking for new classes for moc" VERBATIM)
    add_custom_target(varnel_moc_watch DEPENDS ${results})
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${results})
endfunction()
