# The layering check (scripts/check-layers, table cmake/layers.txt), run by
# ctest after the build: it reads what the build does, CMake's file API
# (every target's sources, include directories and the targets it depends
# on, INTERFACE links followed) and the compiler's dependency output (Ninja's
# deps log, or -MM for an object not built yet). The query below asks CMake
# for the codemodel on every configure. The second test builds a small
# project with each kind of slip planted and must see every one reported.
if(NOT ZUL_BUILD_TESTS)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(WRITE ${PROJECT_BINARY_DIR}/.cmake/api/v1/query/client-zul-layers/codemodel-v2 "")
set(_layers_table ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_layers_table})
add_test(NAME zul_layering COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers
  --root ${PROJECT_SOURCE_DIR} --build ${PROJECT_BINARY_DIR} --table ${_layers_table})
add_test(NAME zul_layering_self_test COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers --self-test)
set_tests_properties(zul_layering zul_layering_self_test PROPERTIES LABELS layering TIMEOUT 120)
# Every path a README names in backticks exists (files move; their READMEs
# must follow).
add_test(NAME zul_readme_paths COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-readme-paths ${PROJECT_SOURCE_DIR})
add_test(NAME zul_readme_paths_self_test COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-readme-paths --self-test)
set_tests_properties(zul_readme_paths zul_readme_paths_self_test PROPERTIES LABELS layering TIMEOUT 60)
# The alone stage's base: in a clean clone of what landed, the sources since
# the newest merge, not the last commit's alone (small repositories made by
# the test).
add_test(NAME zul_check_alone_self_test COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-alone --self-test)
set_tests_properties(zul_check_alone_self_test PROPERTIES LABELS layering TIMEOUT 60)
# A scripts/test run that is stopped (a cancelled CI job) says it failed,
# never that it passed.
add_test(NAME zul_test_script_stopped COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-test-stop)
set_tests_properties(zul_test_script_stopped PROPERTIES LABELS layering TIMEOUT 120)
