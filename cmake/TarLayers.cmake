# The layers of the code base. Every folder is one library that names the
# folders it builds on; nothing may include or call a folder that is not
# among them, directly or through them. The declarations are the one
# statement of the order: the link dependencies follow from them, and
# cmake/check_layers.py, run before anything is compiled and again by
# `make check`, rejects an include against them.

set_property(GLOBAL PROPERTY TAR_LAYER_RULES "")
# Every library waits for the check (tar_check_layers fills it in).
add_custom_target(tar_layers)

# Record that folder DIR may use the folders of the layers it depends on.
function(tar_layer_rule name dir)
  set(rule "${name} ${dir}")
  foreach(dep ${ARGN})
    string(APPEND rule " ${dep}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAR_LAYER_RULES "${rule}")
endfunction()

# tar_subsystem(NAME [DIR folder] DEPENDS layer...)
# One library, tar_NAME, of the folder's .cpp files (src/NAME unless DIR is
# given; a program's main.cpp stays out). A folder with no sources yet is
# an interface library, so a new subsystem only has to put its files there.
function(tar_subsystem name)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR src/${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(deps "")
  foreach(dep ${ARG_DEPENDS})
    list(APPEND deps tar_${dep})
  endforeach()
  if(sources)
    add_library(tar_${name} STATIC ${sources})
    target_link_libraries(tar_${name} PUBLIC ${deps})
    target_include_directories(tar_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    add_dependencies(tar_${name} tar_layers)
  else()
    add_library(tar_${name} INTERFACE)
    target_link_libraries(tar_${name} INTERFACE ${deps})
  endif()
  tar_layer_rule(${name} ${ARG_DIR} ${ARG_DEPENDS})
endfunction()

# After the last declaration: write the rules down and check every source
# against them before the libraries are compiled.
function(tar_check_layers)
  get_property(rules GLOBAL PROPERTY TAR_LAYER_RULES)
  string(REPLACE ";" "\n" text "${rules}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layers.txt CONTENT "${text}\n")
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/util/*.cpp ${PROJECT_SOURCE_DIR}/util/*.h
    ${PROJECT_SOURCE_DIR}/lib/*.cpp ${PROJECT_SOURCE_DIR}/lib/*.h
    ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
    ${PROJECT_SOURCE_DIR}/deck/*.cpp ${PROJECT_SOURCE_DIR}/deck/*.h)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.py)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/layers.ok
    COMMAND ${Python3_EXECUTABLE} ${script} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/layers.txt
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/layers.ok
    DEPENDS ${script} ${PROJECT_BINARY_DIR}/layers.txt ${checked}
    COMMENT "Checking the layer order of the includes"
    VERBATIM)
  add_custom_target(tar_layers_check DEPENDS ${PROJECT_BINARY_DIR}/layers.ok)
  add_dependencies(tar_layers tar_layers_check)
endfunction()
