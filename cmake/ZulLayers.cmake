# The layering check (scripts/check-layers, table cmake/layers.txt), run by
# ctest: no target includes or links anything above its layer. CMake writes
# each listed target's direct link libraries for it; the second test shows
# that the check catches a planted upward include and link.
if(NOT ZUL_BUILD_TESTS)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_layers_table ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_layers_table})
file(STRINGS ${_layers_table} _layers_lines REGEX "^[0-9]")
set(_layers_links "")
foreach(_line ${_layers_lines})
  string(REGEX REPLACE "^[0-9.]+[ \t]+([^ \t]+).*" "\\1" _target "${_line}")
  if(TARGET ${_target})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      string(APPEND _layers_links "${_target}: $<TARGET_PROPERTY:${_target},LINK_LIBRARIES>\n")
    endif()
  endif()
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layers-links.txt CONTENT "${_layers_links}")
add_test(NAME zul_layering COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers
  --root ${PROJECT_SOURCE_DIR} --table ${_layers_table} --links ${PROJECT_BINARY_DIR}/layers-links.txt)
add_test(NAME zul_layering_self_test COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers --self-test)
set_tests_properties(zul_layering zul_layering_self_test PROPERTIES LABELS layering TIMEOUT 60)
