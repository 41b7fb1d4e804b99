# Shared build settings of the project's own targets.

if(CORVANE_SANITIZE AND CORVANE_TSAN)
    message(FATAL_ERROR "CORVANE_SANITIZE and CORVANE_TSAN cannot be combined")
endif()
if(CORVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "CORVANE_FUZZ needs clang: CC=clang CXX=clang++")
    endif()
    # Everything is instrumented for coverage; only the fuzz programs link libFuzzer's main.
    # Undefined behaviour stops the run, as a crash does: the fuzzer keeps what caused it.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# Our own code builds warning-free; library headers come in as system headers.
function(corvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    # GCC 12 reports these falsely inside the standard library once it inlines at -O2.
    target_compile_options(${target} PRIVATE
        $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds>)
    # With AddressSanitizer it also takes moved variants and std::regex's states for uninitialised
    # (GCC's manual advises against -Werror with sanitizers for this one); the builds without the
    # sanitizer keep it an error.
    if(CORVANE_SANITIZE)
        target_compile_options(${target} PRIVATE
            $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=maybe-uninitialized>)
    endif()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder; DEPS are the arrows the folder may follow.
function(corvane_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    corvane_warnings(${name})
endfunction()
