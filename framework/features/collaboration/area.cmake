# The collaboration component (the collaborator rows, their events and
# notices, the owner's disconnect requests) on the main channel.
set(ZUL_COLLABORATION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/collaboration)
zul_feature_library(collaboration SOURCES src)

if(ZUL_BUILD_TESTS)
  zul_add_test(zul_collaboration_tests
    SOURCES ${ZUL_COLLABORATION_DIR}/tests/collaboration_test.cc
    LIBS zul_features zul_test_server zul_test_support zul_test_headers LABELS collaboration TIMEOUT 60)
endif()
