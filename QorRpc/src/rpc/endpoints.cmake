# The object layer's endpoints: client, server and the servants' dispatch.
target_sources(qorrpc_rpc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/served_connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readable_type_name.cpp)
target_link_libraries(qorrpc_rpc PRIVATE qorrpc_core)
