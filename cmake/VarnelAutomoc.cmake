# varnel_skip_needless_automoc()
#   CMAKE_AUTOMOC is on for every target, yet most (engine libraries, DSP
#   modules, nearly every test program) have nothing for moc. Each of those
#   still got an autogen step (a compiler run for moc's predefined macros,
#   every source scanned) and an empty mocs_compilation.cpp to compile: about
#   a twentieth of a cold build. Called once every target is known, this
#   turns AUTOMOC off for a target where neither a source nor a header of
#   the same name beside it (where AUTOMOC itself looks) holds a macro moc
#   reads or includes a moc output; a target that gains one gets it back at
#   the next configure.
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
    # AUTOMOC's own macro names, the plug-in metadata moc also reads, and the
    # includes of moc outputs ("moc_x.cpp", "x.moc").
    set(needs_moc "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|#include[ \t]*[\"<](moc_[^\">]*\\.cpp|[^\">]*\\.moc)[\">]")
    set(code "\\.(c|cc|cpp|cxx|c\\+\\+|h|hh|h\\+\\+|hm|hpp|hxx|txx)$")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(automoc ${target} AUTOMOC)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR NOT automoc)
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        set(found FALSE)
        foreach(source IN LISTS sources)
            # Objects of another target come in as a generator expression.
            if(source MATCHES "^\\$<")
                continue()
            endif()
            get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
            if(NOT path MATCHES "${code}")
                continue()
            endif()
            get_filename_component(stem ${path} NAME_WLE)
            get_filename_component(dir ${path} DIRECTORY)
            file(GLOB candidates ${dir}/${stem}.* ${dir}/${stem}_p.*)
            list(FILTER candidates INCLUDE REGEX "${code}")
            foreach(candidate IN LISTS path candidates)
                # Generated sources (resources, forms) are not there yet;
                # moc has nothing to do in them.
                if(NOT EXISTS ${candidate} OR IS_DIRECTORY ${candidate})
                    continue()
                endif()
                file(STRINGS ${candidate} hits REGEX "${needs_moc}" LIMIT_COUNT 1)
                if(hits)
                    set(found TRUE)
                    break()
                endif()
            endforeach()
            if(found)
                break()
            endif()
        endforeach()
        if(NOT found)
            set_target_properties(${target} PROPERTIES AUTOMOC OFF)
        endif()
    endforeach()
endfunction()
