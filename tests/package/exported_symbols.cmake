# Checks the dynamic symbol table of the shared library: every exported symbol
# belongs to Qor::Rpc, qorrpc::wrap or the standard library (or is a copy of
# the kernel's public Database type information that the setup servants use), or
# is a C function of <qorrpc/qorrpc.h>; nothing of the transport (ipc_*) or the
# RPC core (rpc_*) shows; the public classes are all there, used by the wrapper
# or not, and the C functions are exactly those the header declares.
#
# Expects: LIBRARY, NM, CXXFILT, C_HEADER.
include(${CMAKE_CURRENT_LIST_DIR}/../support/c_api_exports.cmake)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE mangled
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/exported_symbols.txt "${mangled}")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/exported_symbols.txt
  OUTPUT_VARIABLE symbols)
string(REPLACE "\n" ";" lines "${symbols}")

set(strays "")
set(c_functions "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "ADDRESS TYPE NAME": keep the name.
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  if(name MATCHES "^qorrpc_[a-z0-9_]+$")
    list(APPEND c_functions "${name}")
  elseif(name MATCHES "(^|[^A-Za-z0-9_])(ipc|rpc)_[a-z]")
    list(APPEND strays "${name}")
  elseif(NOT name MATCHES "Qor::Rpc::|qorrpc::wrap::|std::|__gnu_cxx::|(^| |<)Database::")
    list(APPEND strays "${name}")
  endif()
endforeach()
if(strays)
  list(JOIN strays "\n  " shown)
  message(FATAL_ERROR "exported but not public:\n  ${shown}")
endif()

foreach(required
    "qorrpc::wrap::Request::addArgString("
    "qorrpc::wrap::Response::getArgArrayInt64(int) const"
    "qorrpc::wrap::Client::makeRemoteCall("
    "qorrpc::wrap::Server::serveOneRequest(int, int)"
    "Qor::Rpc::Client::connect("
    "Qor::Rpc::Server::registerServant("
    "Qor::Rpc::MessageArgFactory::getInstance()"
    "Qor::Rpc::MessageArg<char>::MessageArg()"
    "Qor::Rpc::MessageArrayArg<std::__cxx11::basic_string"
    "typeinfo for Qor::Rpc::IInterfaceServant"
    "typeinfo for Qor::Rpc::ArgumentException"
    "typeinfo for Qor::Rpc::MethodNotFoundException"
    "typeinfo for Qor::Rpc::CommunicationException"
    "typeinfo for Qor::Rpc::Response")
  string(FIND "${symbols}" "${required}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${required}")
  endif()
endforeach()

qorrpc_check_c_exports("${C_HEADER}" "${c_functions}")
