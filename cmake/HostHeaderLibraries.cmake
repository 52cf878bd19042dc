# The header-only libraries Debian ships for the build machine (nlohmann-json, CLI11), made
# visible to a cross build. Each gets a directory of its own in the build tree that holds only a
# link to its folder under /usr/include: adding /usr/include itself would put the build
# machine's C library headers in front of the cross compiler's.
function(zorvel_host_header_library target folder)
  if(TARGET ${target})
    return()
  endif()
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing (install the Debian package)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/host-headers/${folder})
  file(MAKE_DIRECTORY ${dir})
  if(NOT EXISTS ${dir}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()

if(CMAKE_CROSSCOMPILING)
  zorvel_host_header_library(nlohmann_json::nlohmann_json nlohmann)
  zorvel_host_header_library(CLI11::CLI11 CLI)
endif()
