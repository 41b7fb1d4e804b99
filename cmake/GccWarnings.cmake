# cmake -DCOMMANDS=<compile_commands.json> -DGXX=<g++> -DWORK=<folder> -P GccWarnings.cmake
# Compiles every source of a build that another compiler made once more with GCC, for its diagnostics
# alone (-fsyntax-only: no code, no optimiser), with the flags that build gave it: a warning only GCC
# gives (an if around an expectation macro without braces) fails here, not in a later GCC build.
# Every command must carry the project's warning flags (corvane_warnings): a source without them would
# pass whatever GCC says of it. It writes WORK/build.ninja: ninja runs it (tests/gcc/check), and a later
# run checks only what changed since (GCC's own list of the headers each source read).
foreach(variable COMMANDS GXX WORK)
    if(NOT ${variable})
        message(FATAL_ERROR "GccWarnings.cmake needs -D${variable}=")
    endif()
endforeach()
if(NOT EXISTS "${GXX}")
    message(FATAL_ERROR "no GCC to check with (${GXX}): scripts/setup installs it (build-essential)")
endif()
get_filename_component(gcc_folder "${GXX}" DIRECTORY)
get_filename_component(gxx_name "${GXX}" NAME)
string(REPLACE "g++" "gcc" gcc_name "${gxx_name}")
set(GCC "${gcc_folder}/${gcc_name}")

file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
set(rules "rule check\n  command = $command\n  description = GCC $file\n  depfile = $out.d\n  deps = gcc\n\n")
set(unchecked "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
    string(JSON folder GET "${json}" ${index} directory)
    string(JSON file GET "${json}" ${index} file)
    string(JSON command GET "${json}" ${index} command)
    if(NOT command MATCHES " -Werror( |$)")
        string(APPEND unchecked "  ${file}\n")
        continue()
    endif()
    # The compiler is the first word; clang's own instrumentation is no concern of a syntax check.
    string(FIND "${command}" " " space)
    math(EXPR space "${space} + 1")
    string(SUBSTRING "${command}" ${space} -1 arguments)
    string(REGEX REPLACE "fuzzer(-no-link)?,?" "" arguments "${arguments}")
    # Nothing is written: not the build's object.
    string(REGEX REPLACE " -o [^ ]+" "" arguments "${arguments}")
    string(REPLACE "-fsanitize= " "" arguments "${arguments}")
    set(compiler "${GXX}")
    if(file MATCHES "\\.c$")
        set(compiler "${GCC}")
    endif()
    # A source checked once is checked again when it, a header it reads, its flags or GCC change.
    string(MD5 stamp "${file}")
    string(CONCAT line "cd '${folder}' && '${compiler}' ${arguments} -fsyntax-only -MD -MF '${WORK}/${stamp}.d' "
                  "-MT ${stamp} && touch '${WORK}/${stamp}'")
    string(REPLACE "$" "$$" line "${line}")
    string(REGEX REPLACE "([ :$])" "$\\1" input "${compiler}")
    string(APPEND rules "build ${stamp}: check | ${input}\n  command = ${line}\n  file = ${file}\n")
endforeach()
if(unchecked)
    message(FATAL_ERROR "sources built without the project's warning flags (corvane_warnings):\n${unchecked}")
endif()
file(MAKE_DIRECTORY "${WORK}")
# Written only when it changed, so that ninja's record of what it checked stays.
set(manifest "${WORK}/build.ninja")
set(current "")
if(EXISTS "${manifest}")
    file(READ "${manifest}" current)
endif()
if(NOT current STREQUAL rules)
    file(WRITE "${manifest}" "${rules}")
endif()
message(STATUS "GCC checks ${count} compiler runs")
