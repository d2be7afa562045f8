# Run by `cmake --install` after the extension's program is in place: writes
# the first-party manifest naming the installed program and the list of
# trusted executables with its SHA-256, as the build does for its own tree.
# Given: zul_private_libdir (the private library folder, relative to the
# prefix or absolute), zul_manifest_template, zul_maker_id. DESTDIR stages
# the files; the paths written are the final ones.
if(IS_ABSOLUTE "${zul_private_libdir}")
  set(zul_framework_dir "${zul_private_libdir}")
else()
  set(zul_framework_dir "${CMAKE_INSTALL_PREFIX}/${zul_private_libdir}")
endif()
set(zul_program "${zul_framework_dir}/libexec/zulwebrtcredirextension")
set(zul_staged "$ENV{DESTDIR}")
if(zul_staged STREQUAL "")
  # The host compares the program's real path with the listed one.
  file(REAL_PATH "${zul_program}" zul_program)
  file(REAL_PATH "${zul_framework_dir}" zul_framework_dir)
endif()
file(SHA256 "${zul_staged}${zul_program}" zul_digest)

string(REPLACE "\\" "\\\\" ZUL_WEBRTC_EXTENSION_PATH "${zul_program}")
string(REPLACE "\"" "\\\"" ZUL_WEBRTC_EXTENSION_PATH "${ZUL_WEBRTC_EXTENSION_PATH}")
set(ZUL_MAKER_ID "${zul_maker_id}")
file(READ "${zul_manifest_template}" zul_text)
string(CONFIGURE "${zul_text}" zul_text @ONLY)

set(zul_manifest "${zul_staged}${zul_framework_dir}/share/extensions/zulwebrtcredirextension.json")
set(zul_trusted "${zul_staged}${zul_framework_dir}/share/trusted-executables")
message(STATUS "Installing: ${zul_manifest}")
file(WRITE "${zul_manifest}" "${zul_text}")
message(STATUS "Installing: ${zul_trusted}")
file(WRITE "${zul_trusted}" "${zul_digest}  ${zul_program}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zul_manifest}" "${zul_trusted}")
