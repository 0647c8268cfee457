# seq_relay_component(<folder> [DEPS <targets>...] [DEFINITIONS <defs>...])
# Builds the internal static library sr_<folder> from every .cpp in the calling folder. Sources
# are globbed so that a new file pair needs no CMake edit. Include paths are rooted at the
# project, so code includes "common/...", "bam/..." and so on.
function(seq_relay_component folder)
  cmake_parse_arguments(ARG "" "" "DEPS;DEFINITIONS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_target sr_${folder})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    set(_scope PUBLIC)
  else()
    add_library(${_target} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${_target} ${_scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_link_libraries(${_target} ${_scope} ${ARG_DEPS})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${_target} ${_scope} ${ARG_DEFINITIONS})
  endif()
endfunction()
