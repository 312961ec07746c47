# Project code includes headers by their path from the source root ("audio/audio_engine.h") and
# the build settings header from the generated folder. A library states that once, right after
# add_library:
#   quorlane_target(name [ENGINE])
# and everything that links it inherits the same include style. ENGINE marks an engine library
# (app core, platform, audio, video, session, chat): those build alone as `quorlane_engine`, may
# link only engine libraries, and scripts/test fails when one of their files includes a header
# of the desktop layer.
add_custom_target(quorlane_engine)

function(quorlane_target name)
    cmake_parse_arguments(ARG "ENGINE" "" "" ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    if(ARG_ENGINE)
        add_dependencies(quorlane_engine ${name})
        set_property(GLOBAL APPEND PROPERTY QUORLANE_ENGINE_TARGETS ${name})
    else()
        set_property(GLOBAL APPEND PROPERTY QUORLANE_OTHER_TARGETS ${name})
    endif()
endfunction()

# After every folder is added: an engine library that links, directly or not, a library that is
# not one fails configure; the engine library list goes to engine_targets.txt for scripts/test.
function(quorlane_check_engine_links)
    get_property(engine GLOBAL PROPERTY QUORLANE_ENGINE_TARGETS)
    get_property(others GLOBAL PROPERTY QUORLANE_OTHER_TARGETS)
    foreach(target IN LISTS engine)
        set(pending ${target})
        set(seen)
        while(pending)
            list(POP_FRONT pending current)
            if(current IN_LIST seen OR NOT TARGET ${current})
                continue()
            endif()
            list(APPEND seen ${current})
            if(current IN_LIST others)
                message(FATAL_ERROR "engine library ${target} links ${current}, which is not an engine library")
            endif()
            get_target_property(imported ${current} IMPORTED)
            if(NOT imported)
                get_target_property(links ${current} LINK_LIBRARIES)
                if(links)
                    list(APPEND pending ${links})
                endif()
            endif()
        endwhile()
    endforeach()
    list(JOIN engine "\n" lines)
    file(WRITE ${PROJECT_BINARY_DIR}/engine_targets.txt "${lines}\n")
endfunction()
