# Writes the DLL's .def (the linker's export list behind a LIBRARY line naming
# the DLL, which tools that make import libraries read) and, with llvm-dlltool,
# the import library for MSVC-style linkers made from it.
#
# Expects: RAW_DEF, DLL_NAME, DEF_FILE, IMPORT_LIB, DLLTOOL (may be empty).
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${RAW_DEF} lines)
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(LIBRARY|NAME)[ \t]")
    continue()
  endif()
  string(APPEND body "${line}\n")
endforeach()
file(WRITE ${DEF_FILE} "LIBRARY ${DLL_NAME}\n${body}")
if(DLLTOOL)
  execute_process(COMMAND ${DLLTOOL} -m i386:x86-64 -d ${DEF_FILE} -l ${IMPORT_LIB}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "llvm-dlltool failed on ${DEF_FILE}:\n${errors}")
  endif()
endif()
