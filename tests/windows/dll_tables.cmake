# Reads the DLL's export and import tables (objdump -p):
# - every export belongs to Qor::Rpc, qorrpc::wrap or the standard library (or is
#   type information of the kernel's Database that the setup servants use), or
#   is a C function of <qorrpc/qorrpc.h>, exactly those the header declares;
#   nothing of the transport (ipc_*) or the RPC core (rpc_*) shows; the four
#   exported classes are there;
# - the DLL needs no compiler runtime DLL (libstdc++, libgcc, libwinpthread): it
#   is linked -static, and a host program only has to ship it with Tevo.Kernel.dll;
# - its .def names it on a LIBRARY line, as tools that make import libraries
#   need (its version resource is read by version_resources.py).
#
# Expects: LIBRARY, OBJDUMP, CXXFILT, C_HEADER, DEF_FILE.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/c_api_exports.cmake)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${headers}")

set(exports "")
set(imports "")
set(inNames FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNames TRUE)
  elseif(inNames AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(inNames)
    set(inNames FALSE)
  endif()
  if(line MATCHES "^\tDLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH exports count)
if(count EQUAL 0)
  message(FATAL_ERROR "no export table found in ${LIBRARY}")
endif()

string(REPLACE ";" "\n" mangled "${exports}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/dll_exports.txt "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/dll_exports.txt
  OUTPUT_VARIABLE demangled)
string(REPLACE "\n" ";" names "${demangled}")

set(strays "")
set(c_functions "")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  if(name MATCHES "^qorrpc_[a-z0-9_]+$")
    list(APPEND c_functions "${name}")
  elseif(name MATCHES "(^|[^A-Za-z0-9_])(ipc|rpc)_[a-z]")
    list(APPEND strays "${name}")
  elseif(NOT name MATCHES "Qor::Rpc::|qorrpc::wrap::|std::|__gnu_cxx::|(^| |<)Database::")
    list(APPEND strays "${name}")
  endif()
endforeach()
if(strays)
  string(REPLACE ";" "\n  " shown "${strays}")
  message(FATAL_ERROR "exported but not part of the interface:\n  ${shown}")
endif()

foreach(class Client Server Request Response)
  if(NOT demangled MATCHES "qorrpc::wrap::${class}::${class}\\(")
    message(FATAL_ERROR "qorrpc::wrap::${class} has no exported constructor")
  endif()
endforeach()

qorrpc_check_c_exports("${C_HEADER}" "${c_functions}")

foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "^(libstdc|libgcc|libwinpthread)")
    message(FATAL_ERROR "the DLL needs the compiler runtime ${dll}; it must be linked -static")
  endif()
endforeach()
if(NOT "WS2_32.dll" IN_LIST imports)
  message(FATAL_ERROR "the DLL does not import Windows Sockets (WS2_32.dll): ${imports}")
endif()
message(STATUS "${count} exports; imports: ${imports}")

file(STRINGS ${DEF_FILE} def_lines LIMIT_COUNT 1)
get_filename_component(dll_name ${LIBRARY} NAME)
if(NOT def_lines STREQUAL "LIBRARY ${dll_name}")
  message(FATAL_ERROR "${DEF_FILE} does not open with LIBRARY ${dll_name}: ${def_lines}")
endif()
