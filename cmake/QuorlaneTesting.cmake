# One QtTest executable per unit, registered with CTest and labelled by its folder.
#   quorlane_add_test(tst_name SOURCES a.cpp [LIBS lib...] [LABELS extra...] [TIMEOUT seconds]
#                     [LOCKS name...] [LAUNCHER command...])
# LOCKS serialises tests that share something global, e.g. "pulse" for the null sink.
# LABELS devices marks a test that plays or records through the audio server: scripts/test runs
# those once more on PipeWire.
# LAUNCHER runs the test through another program, e.g. dbus-run-session for a private bus.
# LABELS sanitize puts a test of another folder in the sanitizer stage, NO_SANITIZE keeps one of
# these folders out of it (see below).

# The ASan+UBSan stage runs the tests that reach the engine's threads and its readers of outside
# input (network, files, media): every test of these folders, and those labelled "sanitize"
# elsewhere, none of which needs the desktop layer, so that stage never builds it. The desktop's
# own readers of outside input (page actions and messages, settings, media requests) run
# instrumented in the fuzz stage.
set(QUORLANE_SANITIZE_FOLDERS app audio chat music platform session support video)
add_custom_target(quorlane_tests_sanitize)

function(quorlane_add_test name)
    cmake_parse_arguments(ARG "NO_SANITIZE" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS;LAUNCHER" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # Instrumented builds run several times slower, and a sanitizer's exit checks add to that.
    if(QUORLANE_SANITIZE OR QUORLANE_TSAN)
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test quorlane_test_support ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    if(folder IN_LIST QUORLANE_SANITIZE_FOLDERS AND NOT ARG_NO_SANITIZE)
        list(APPEND ARG_LABELS sanitize)
    endif()
    if("sanitize" IN_LIST ARG_LABELS)
        add_dependencies(quorlane_tests_sanitize ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${folder};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
    # One target per folder builds just its tests, for the stages that run only some folders.
    if(NOT TARGET quorlane_tests_${folder})
        add_custom_target(quorlane_tests_${folder})
    endif()
    add_dependencies(quorlane_tests_${folder} ${name})
endfunction()

# libFuzzer targets: quorlane_add_fuzzer in tests/fuzz/CMakeLists.txt.
