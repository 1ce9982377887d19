# qorrpc_add_version_resource(<target> <description>): on Windows, gives the DLL
# or program <target> a version resource (the file's properties in Explorer,
# what installers compare) made from cmake/version.rc.in: the project's version,
# the file's own name and <description>. Does nothing elsewhere. The top level
# enables the RC language on Windows.
function(qorrpc_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QORRPC_RC_FILETYPE VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(QORRPC_RC_FILETYPE VFT_DLL)
  else()
    # A static library is no file of its own on the target machine.
    return()
  endif()
  set(QORRPC_RC_TARGET ${target})
  set(QORRPC_RC_DESCRIPTION "${description}")
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  # The version and texts first, then the file's name once the target knows it.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${stem}.in @ONLY)
  file(GENERATE OUTPUT ${stem} INPUT ${stem}.in)
  target_sources(${target} PRIVATE ${stem})
endfunction()
