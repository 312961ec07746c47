# RNNoise with its default model, built from the published WebAssembly module:
# npm pack -> checked wasm -> wasm2c -> native C. Nothing generated is committed.
set(QUORLANE_RNNOISE_PACKAGE "@jitsi/rnnoise-wasm@0.2.1")
set(QUORLANE_RNNOISE_SHA256 "677147b9248aedc0a00de79dc090d1ecead37c08c8bb773a790da16109d2c487")

set(_rn_dir "${CMAKE_BINARY_DIR}/rnnoise")
set(_rn_wasm "${_rn_dir}/package/dist/rnnoise.wasm")

function(_quorlane_rnnoise_hash_ok out)
    set(${out} FALSE PARENT_SCOPE)
    if(EXISTS "${_rn_wasm}")
        file(SHA256 "${_rn_wasm}" _hash)
        if(_hash STREQUAL QUORLANE_RNNOISE_SHA256)
            set(${out} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

_quorlane_rnnoise_hash_ok(_rn_ok)
if(NOT _rn_ok)
    find_program(NPM_PROGRAM npm)
    if(NOT NPM_PROGRAM)
        message(FATAL_ERROR "RNNoise: npm is needed to fetch ${QUORLANE_RNNOISE_PACKAGE}")
    endif()
    file(REMOVE_RECURSE "${_rn_dir}")
    file(MAKE_DIRECTORY "${_rn_dir}")
    execute_process(
        COMMAND "${NPM_PROGRAM}" pack "${QUORLANE_RNNOISE_PACKAGE}" --silent --pack-destination "${_rn_dir}"
        WORKING_DIRECTORY "${_rn_dir}"
        RESULT_VARIABLE _rn_result
        OUTPUT_VARIABLE _rn_tarball
        ERROR_VARIABLE _rn_error
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rn_result EQUAL 0 OR NOT EXISTS "${_rn_dir}/${_rn_tarball}")
        message(FATAL_ERROR "RNNoise: could not download ${QUORLANE_RNNOISE_PACKAGE} (npm pack: ${_rn_result}). ${_rn_error}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${_rn_dir}/${_rn_tarball}" DESTINATION "${_rn_dir}")
    _quorlane_rnnoise_hash_ok(_rn_ok)
    if(NOT _rn_ok)
        file(REMOVE_RECURSE "${_rn_dir}")
        message(FATAL_ERROR "RNNoise: rnnoise.wasm from ${QUORLANE_RNNOISE_PACKAGE} does not have the expected SHA-256 ${QUORLANE_RNNOISE_SHA256}; refusing to build it")
    endif()
endif()

find_program(WASM2C_PROGRAM wasm2c REQUIRED)
find_path(WASM_RT_INCLUDE_DIR wasm-rt.h REQUIRED)
find_file(WASM_RT_IMPL wasm-rt-impl.c PATHS /usr/share/wabt/wasm2c REQUIRED NO_DEFAULT_PATH)
get_filename_component(WASM_RT_IMPL_DIR "${WASM_RT_IMPL}" DIRECTORY)

add_custom_command(
    OUTPUT "${_rn_dir}/rnnoise_wasm.c" "${_rn_dir}/rnnoise_wasm.h"
    COMMAND "${WASM2C_PROGRAM}" "${_rn_wasm}" -n rnnoise -o "${_rn_dir}/rnnoise_wasm.c"
    DEPENDS "${_rn_wasm}"
    COMMENT "Translating rnnoise.wasm to C"
    VERBATIM)

# Bounds checks are explicit (no SIGSEGV handler in the process) and no global call-depth
# counter is kept, so separate instances may run on separate threads.
add_library(quorlane_rnnoise_wasm STATIC
    "${_rn_dir}/rnnoise_wasm.c"
    "${WASM_RT_IMPL}"
    "${CMAKE_SOURCE_DIR}/audio/rnnoise/rnnoise_host.c")
target_include_directories(quorlane_rnnoise_wasm PUBLIC "${_rn_dir}" "${WASM_RT_INCLUDE_DIR}" "${WASM_RT_IMPL_DIR}")
target_compile_definitions(quorlane_rnnoise_wasm PUBLIC WASM_RT_MEMCHECK_SIGNAL_HANDLER=0 WASM_RT_USE_STACK_DEPTH_COUNT=0)
target_compile_definitions(quorlane_rnnoise_wasm PRIVATE WASM_RT_TRAP_HANDLER=quorlane_rnnoise_trap)
# Translated third-party code: fuzz builds leave it uninstrumented, like the system libraries.
set_target_properties(quorlane_rnnoise_wasm PROPERTIES QUORLANE_UNINSTRUMENTED ON)
target_compile_options(quorlane_rnnoise_wasm PRIVATE -w -O2
    "SHELL:-include ${CMAKE_SOURCE_DIR}/audio/rnnoise/rnnoise_trap.h")
