# A newcomer's configure without the resource compiler stops at once with one
# line naming the package to install, instead of generating a build that
# cannot make the dialogs (or failing at the generate step).
#   cmake -DSOURCE=DIR -DWORK=DIR -P configure_without_windres.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja
                        "-DNBK_WINDRES=${WORK}/uninstalled/x86_64-w64-mingw32-windres"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
if(status EQUAL 0)
  message(FATAL_ERROR "configure went on without a resource compiler:\n${out}${err}")
endif()
string(FIND "${err}" "  No resource compiler: install binutils-mingw-w64-x86-64\n" named)
if(named EQUAL -1)
  message(FATAL_ERROR "the package to install is not named:\n${err}")
endif()
string(FIND "${err}" "Generating done" generated)
string(FIND "${out}" "Generating done" generatedOut)
if(NOT generated EQUAL -1 OR NOT generatedOut EQUAL -1)
  message(FATAL_ERROR "a build was generated:\n${out}")
endif()
message(STATUS "configure stops and names binutils-mingw-w64-x86-64")
