# Helpers that give our own targets the same warnings, sanitizers and staging locations.

if(RAVEL_SANITIZE)
    add_compile_options(-fsanitize=${RAVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${RAVEL_SANITIZE})
endif()

# Warnings on, and as errors, for code of ours (not for third-party headers, which are -isystem).
function(ravel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2
                                             -Wno-missing-field-initializers -Werror)
endfunction()

# A library of ours (static, linked into programs).
function(ravel_library target)
    add_library(${target} STATIC ${ARGN})
    ravel_warnings(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A program of ours, placed in the staging folder.
function(ravel_program target)
    add_executable(${target} ${ARGN})
    ravel_warnings(${target})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${RAVEL_STAGE_DIR}")
endfunction()

# A loadable module of ours ("X.so", no "lib" prefix), placed in the staging folder.
function(ravel_module target)
    add_library(${target} MODULE ${ARGN})
    ravel_warnings(${target})
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
                                               LIBRARY_OUTPUT_DIRECTORY "${RAVEL_STAGE_DIR}"
                                               C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
endfunction()

if(RAVEL_FUZZ)
    # Everything is instrumented for coverage; only the fuzz targets link the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
