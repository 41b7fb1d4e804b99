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

# Each target compiles its sources in batches of up to 16 files, one compiler run per batch: the headers
# and the library templates the files share are compiled once per batch, not once per file, which
# halves a build from scratch. Off, every file is its own compiler run (quicker to rebuild one file).
option(CORVANE_UNITY_BUILD "Compile each target's sources in batches" ON)
if(CORVANE_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

# How much debug information the build keeps: full, or lines (the line tables alone, which is all a
# sanitizer's report or a stack trace reads; the continuous-integration build keeps no more).
set(CORVANE_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE CORVANE_DEBUG_INFO PROPERTY STRINGS full lines)
if(CORVANE_DEBUG_INFO STREQUAL "lines")
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT CORVANE_DEBUG_INFO STREQUAL "full")
    message(FATAL_ERROR "CORVANE_DEBUG_INFO is full or lines, not ${CORVANE_DEBUG_INFO}")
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

# The fastest linker the machine has (scripts/setup installs mold): with the sanitizers every test
# program carries the instrumented libraries, and the default linker spends longer on them than the
# compiler. mold runs in the build's own process (--no-fork), so the build's CPU time counts it.
option(CORVANE_FAST_LINKER "Link with mold, or lld, when one is installed" ON)
if(CORVANE_FAST_LINKER)
    find_program(CORVANE_MOLD mold)
    find_program(CORVANE_LLD ld.lld)
    if(CORVANE_MOLD)
        add_link_options(-fuse-ld=mold LINKER:--no-fork)
    elseif(CORVANE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# Programs that are never installed (tests, benchmarks, the demo world) link at a fixed address: a
# position-independent program relocates every pointer of the sanitizers' metadata at each start,
# which costs a test process more than many of its tests.
function(corvane_fixed_address_programs)
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endfunction()

# Where the test processes of the build keep the certificates they share (tests/support/HttpsFixtureServer.cpp):
# a test CA's private key among them, so below the build folder, never in the shared temporary folder. Every
# test is given it as ENVIRONMENT_MODIFICATION: gtest_discover_tests takes its properties as one flat list,
# in which a second ENVIRONMENT entry would be read as a property's name.
set(CORVANE_TEST_CERTIFICATES "CORVANE_TEST_CERTIFICATES=set:${PROJECT_BINARY_DIR}/test-certificates")

# corvane_test_places(<test>...): the tests (and whatever they start) run with a home and XDG folders
# below the build folder, never the user's own, and with the build's shared certificates. The programs of
# the tests give each process folders of its own as well (tests/support/TestMain.cpp).
function(corvane_test_places)
    foreach(test ${ARGN})
        set(root ${PROJECT_BINARY_DIR}/test-places/${test})
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT HOME=${root}/home XDG_CONFIG_HOME=${root}/config
            XDG_DATA_HOME=${root}/data XDG_CACHE_HOME=${root}/cache XDG_STATE_HOME=${root}/state
            XDG_RUNTIME_DIR=${root}/runtime)
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${CORVANE_TEST_CERTIFICATES})
        if(CORVANE_GCC_CHECK AND NOT test MATCHES "^gcc_warnings")
            set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED gcc_warnings)
        endif()
    endforeach()
endfunction()

# A build with another compiler has GCC read every source for its warnings (tests/gcc/check): it begins
# before every other test, in the background, and is waited for after them. Each test takes
# CORVANE_AFTER_GCC_START among its properties (corvane_test_places does it for those it names).
set(CORVANE_GCC_CHECK OFF)
set(CORVANE_AFTER_GCC_START "")
if(CORVANE_TESTS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(CORVANE_GCC_CHECK ON)
    set(CORVANE_AFTER_GCC_START FIXTURES_REQUIRED gcc_warnings)
endif()

# corvane_test_cost(<seconds> <test>...): about how long the tests take on a loaded machine. CTest starts
# the costliest first; a build from scratch (as in CI) has no times of its own yet, and a long test
# started last would run on alone at the end. Only the order counts: a rough figure is enough.
function(corvane_test_cost seconds)
    set_tests_properties(${ARGN} PROPERTIES COST ${seconds})
endfunction()
