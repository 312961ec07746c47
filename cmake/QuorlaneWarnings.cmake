# Warnings for the project's own C++; generated and third-party code opts out per target.
add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wnon-virtual-dtor;-Woverloaded-virtual>"
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>"
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wshadow-uncaptured-local>"
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${QUORLANE_WERROR}>>:-Werror>")
