# QtTest units registered with CTest and labelled by their folder.
#   quorlane_add_test(tst_name SOURCES tst_name.cpp [more...] [LIBS lib...] [LABELS extra...]
#                     [TIMEOUT seconds] [LOCKS name...] [LAUNCHER command...] [DEFINITIONS def...]
#                     [DEPENDS target...] [BROWSER] [STANDALONE] [NO_SANITIZE])
# The units of one folder share one program (tests/support/test_main.h), which CTest starts with
# the unit's name: Qt's headers are compiled through one precompiled header and the libraries
# linked once per folder instead of once per unit, and still one process runs one unit.
# LOCKS serialises tests that share something global, e.g. "pulse" for the null sink.
# LABELS devices marks a test that plays or records through the audio server: scripts/test runs
# those once more on PipeWire.
# LAUNCHER runs the test through another program, e.g. dbus-run-session for a private bus.
# DEFINITIONS are compile definitions of the unit's own sources; DEPENDS names programs it starts.
# BROWSER marks a unit with the browser engine in its process: the engine frees some of its own
# objects with another size than it made them with, which its allocator allows, so the address
# checker does not stop it there.
# STANDALONE gives a unit a program of its own, named after it: one that replaces the allocator,
# links a sanitizer runtime or sets a process-wide sanitizer hook. NO_SANITIZE implies it.
# LABELS sanitize puts a test of another folder in the sanitizer stage, NO_SANITIZE keeps one of
# these folders out of it (see below). LABELS tsan puts one in the ThreadSanitizer stage
# (scripts/lib.sh), which builds its folder's sanitizer program.
# quorlane_test_program(tst_name variable) names the program a unit landed in.

# The ASan+UBSan stage runs the tests that reach the engine's threads and its readers of outside
# input (network, files, media): every test of these folders, and those labelled "sanitize"
# elsewhere, none of which needs the desktop layer, so that stage never builds it. The desktop's
# own readers of outside input (page actions and messages, settings, media requests) run
# instrumented in the fuzz stage.
set(QUORLANE_SANITIZE_FOLDERS app audio chat music platform session support video)
add_custom_target(quorlane_tests_sanitize)

function(quorlane_add_test name)
    cmake_parse_arguments(ARG "NO_SANITIZE;STANDALONE;BROWSER" "TIMEOUT"
        "SOURCES;LIBS;LABELS;LOCKS;LAUNCHER;DEFINITIONS;DEPENDS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # Instrumented builds run several times slower, and a sanitizer's exit checks add to that.
    if(QUORLANE_SANITIZE OR QUORLANE_TSAN)
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    set(folder_sanitized OFF)
    if(folder IN_LIST QUORLANE_SANITIZE_FOLDERS)
        set(folder_sanitized ON)
        if(NOT ARG_NO_SANITIZE)
            list(APPEND ARG_LABELS sanitize)
        endif()
    endif()
    set(sanitized OFF)
    if("sanitize" IN_LIST ARG_LABELS)
        set(sanitized ON)
    endif()

    # The sanitizer stage builds only programs whose every unit it runs.
    if(ARG_STANDALONE OR ARG_NO_SANITIZE)
        set(program ${name})
    elseif(sanitized AND NOT folder_sanitized)
        set(program quorlane_${folder}_sanitize_tests)
    else()
        set(program quorlane_${folder}_tests)
    endif()
    if(NOT TARGET ${program})
        add_executable(${program})
        target_link_libraries(${program} PRIVATE quorlane_test_program_main Qt6::Test quorlane_test_support)
        if(QUORLANE_SANITIZE)
            target_link_libraries(${program} PRIVATE quorlane_gl_driver_pin)
        endif()
        # A program of one unit gains nothing from a precompiled header: it would cost as much.
        if(NOT program STREQUAL name)
            target_precompile_headers(${program} PRIVATE ${QUORLANE_TEST_PRECOMPILED_HEADERS})
        endif()
        # A unit's own code is glue around the libraries under test, which are built as shipped;
        # light optimisation halves what the build spends on it.
        target_compile_options(${program} PRIVATE -O1)
        if(NOT TARGET quorlane_tests_${folder})
            # One target per folder builds just its tests, for the stages that run only some folders.
            add_custom_target(quorlane_tests_${folder})
        endif()
        add_dependencies(quorlane_tests_${folder} ${program})
        if(sanitized)
            add_dependencies(quorlane_tests_sanitize ${program})
        endif()
    endif()
    target_sources(${program} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${program} PRIVATE ${ARG_LIBS})
    if(ARG_DEFINITIONS)
        list(GET ARG_SOURCES 0 main_source)
        set_property(SOURCE ${main_source} APPEND PROPERTY COMPILE_DEFINITIONS ${ARG_DEFINITIONS})
    endif()
    if(ARG_DEPENDS)
        add_dependencies(${program} ${ARG_DEPENDS})
    endif()
    set_property(GLOBAL PROPERTY QUORLANE_TEST_PROGRAM_${name} ${program})

    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${program}> ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${folder};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    # QtTest's watchdog ends a test function after five minutes of its own; the test's bound above
    # is the one that holds, so a slow machine meets one limit, not the shorter of two.
    math(EXPR function_timeout_ms "${ARG_TIMEOUT} * 1000")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION "QTEST_FUNCTION_TIMEOUT=set:${function_timeout_ms}")
    if(ARG_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
    # The others play on the run's side audio server (see tests/support/test_main.cpp).
    if("pulse" IN_LIST ARG_LOCKS)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION "QUORLANE_HOLDS_AUDIO_LOCK=set:1")
    endif()
    if(ARG_BROWSER)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
            "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0")
    endif()
endfunction()

function(quorlane_test_program name variable)
    get_property(program GLOBAL PROPERTY QUORLANE_TEST_PROGRAM_${name})
    set(${variable} ${program} PARENT_SCOPE)
endfunction()

# What nearly every unit includes, compiled once per program; a folder whose units show widgets
# adds QUORLANE_TEST_WIDGET_HEADERS to it.
set(QUORLANE_TEST_PRECOMPILED_HEADERS
    <QByteArray> <QCoreApplication> <QDir> <QElapsedTimer> <QFile> <QHash> <QJsonArray> <QJsonDocument>
    <QJsonObject> <QList> <QMap> <QObject> <QPointer> <QSignalSpy> <QString> <QStringList>
    <QTemporaryDir> <QTest> <QThread> <QTimer> <QVariant>
    <algorithm> <atomic> <functional> <memory> <vector>)
set(QUORLANE_TEST_WIDGET_HEADERS
    <QApplication> <QDialog> <QImage> <QLabel> <QPushButton> <QScreen> <QWidget>)

# libFuzzer targets: quorlane_add_fuzzer in tests/fuzz/CMakeLists.txt.
