# HTTP/1.1 parsing: llhttp, compiled from the C sources Debian ships in
# node-llhttp; the server machinery around it is ours.
set(ZUL_LLHTTP_DIR /usr/share/llhttp)
set(ZUL_LLHTTP_INCLUDE /usr/share/include/llhttp)
if(NOT EXISTS ${ZUL_LLHTTP_DIR}/llhttp.c)
  message(FATAL_ERROR "llhttp sources not found (install node-llhttp)")
endif()
add_library(zul_llhttp STATIC ${ZUL_LLHTTP_DIR}/llhttp.c ${ZUL_LLHTTP_DIR}/api.c ${ZUL_LLHTTP_DIR}/http.c)
target_include_directories(zul_llhttp PUBLIC ${ZUL_LLHTTP_INCLUDE})
set_target_properties(zul_llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_link_libraries(zul_transport PRIVATE zul_llhttp)
