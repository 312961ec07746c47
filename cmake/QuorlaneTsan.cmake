# ThreadSanitizer build (QUORLANE_TSAN). Called once, after every folder is added, so that targets
# added later need nothing of their own:
# - every instrumented program links the hooks that show ThreadSanitizer the hand-offs inside the
#   uninstrumented Qt (tests/support/tsan_qt_hooks.cpp);
# - targets marked QUORLANE_UNINSTRUMENTED (translated third-party code, single-threaded test
#   tools that only draw and compare pictures) are built without it: they have no races to find,
#   and instrumented pixel loops would only make the tests that use them slow.
function(quorlane_tsan_hook_programs)
    add_library(quorlane_tsan_hooks OBJECT ${PROJECT_SOURCE_DIR}/tests/support/tsan_qt_hooks.cpp)
    target_link_libraries(quorlane_tsan_hooks PUBLIC Qt6::Core ${CMAKE_DL_LIBS})
    set(pending ${PROJECT_SOURCE_DIR})
    while(pending)
        list(POP_FRONT pending folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND pending ${subfolders})
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(uninstrumented ${target} QUORLANE_UNINSTRUMENTED)
            if(uninstrumented)
                foreach(kind IN ITEMS COMPILE_OPTIONS LINK_OPTIONS)
                    get_target_property(options ${target} ${kind})
                    if(options)
                        list(REMOVE_ITEM options -fsanitize=thread)
                        set_property(TARGET ${target} PROPERTY ${kind} "${options}")
                    endif()
                endforeach()
            elseif(type STREQUAL "EXECUTABLE")
                target_link_libraries(${target} PRIVATE quorlane_tsan_hooks)
            endif()
        endforeach()
    endwhile()
endfunction()
