# Fails when the command line holds a copy of the module's own code beside the
# module it loads: no function with external linkage that the objects of the
# exchange, the TLS engine, the tunnel, the trust checks or the dialogs define
# may be defined in nimbrook too. The profile store (base/ profile/) may.
#   cmake -DNM=nm -DPROGRAM=nimbrook -DOBJECTS=a.o;b.o;... -P nimbrook_symbols.cmake
cmake_minimum_required(VERSION 3.25)

function(defined_functions file out)
  execute_process(COMMAND "${NM}" --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" lines "${text}")
  list(TRANSFORM lines REPLACE "^[0-9a-f]+ T " "")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

defined_functions("${OBJECTS}" module)
defined_functions("${PROGRAM}" program)
list(LENGTH module count)
if(count LESS 100)
  message(FATAL_ERROR "only ${count} functions found in the module's objects: is OBJECTS right?")
endif()
list(FILTER program INCLUDE REGEX ".")
set(copied "")
foreach(symbol IN LISTS program)
  if(symbol IN_LIST module)
    list(APPEND copied "${symbol}")
  endif()
endforeach()
if(copied)
  list(JOIN copied "\n  " text)
  message(FATAL_ERROR "${PROGRAM} holds the module's own functions:\n  ${text}")
endif()
message(STATUS "${PROGRAM}: none of the module's ${count} functions")
