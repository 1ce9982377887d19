# The object layer's message model: exceptions, argument objects, the argument
# factory, requests and responses.
target_sources(qorrpc_rpc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RpcException.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestException.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageArg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/large_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageArgFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readable_type_name.cpp)
target_link_libraries(qorrpc_rpc PRIVATE qorrpc_core)
