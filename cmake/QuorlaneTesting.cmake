# One QtTest executable per unit, registered with CTest and labelled by its folder.
#   quorlane_add_test(tst_name SOURCES a.cpp [LIBS lib...] [LABELS extra...] [TIMEOUT seconds]
#                     [LOCKS name...])
# LOCKS serialises tests that share something global, e.g. "pulse" for the null sink.
function(quorlane_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test quorlane_test_support ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    set_tests_properties(${name} PROPERTIES LABELS "${folder};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LOCKS)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
endfunction()

# A libFuzzer target over one parser of outside input; built only with QUORLANE_FUZZ=ON.
#   quorlane_add_fuzzer(fuzz_name SOURCES a.cpp [LIBS lib...] [INSTRUMENT lib...])
# INSTRUMENT names the project libraries whose code the fuzzer explores: they are compiled with
# coverage and sanitizers (only the code under test, so a run does not pay for codec libraries).
add_custom_target(fuzzers)
function(quorlane_add_fuzzer name)
    if(NOT QUORLANE_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INSTRUMENT" ${ARGN})
    # Undefined behaviour stops the run like a crash instead of printing and going on.
    foreach(lib IN LISTS ARG_INSTRUMENT)
        target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    endforeach()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_dependencies(fuzzers ${name})
endfunction()
