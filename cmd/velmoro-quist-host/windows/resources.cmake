# The Windows program's icon, manifest and version information, and a link that
# drops the code nobody calls (the libraries are built with a section per function).
enable_language(RC)
set(VQ_RC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set(VQ_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," VQ_VERSION_COMMAS ${VQ_VERSION4})
set(VQ_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/velmoro-quist-host.manifest)
configure_file(windows/velmoro-quist-host.manifest ${VQ_MANIFEST} @ONLY)
configure_file(windows/velmoro-quist-host.rc.in ${CMAKE_CURRENT_BINARY_DIR}/velmoro-quist-host.rc
               @ONLY)
target_sources(velmoro-quist-host PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/velmoro-quist-host.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/velmoro-quist-host.rc APPEND PROPERTY
             OBJECT_DEPENDS ${VQ_RC_DIR}/velmoro-quist-host.ico ${VQ_MANIFEST})
target_link_options(velmoro-quist-host PRIVATE -Wl,--gc-sections)

vq_test(program_resources_test
  SOURCES windows/resources_test.cpp
  DEPS vq::testwinresources
  LABEL unit)
if(TARGET program_resources_test)
  target_compile_definitions(program_resources_test PRIVATE
    VQ_HOST_EXE="$<TARGET_FILE:velmoro-quist-host>" VQ_VERSION="${PROJECT_VERSION}")
  add_dependencies(program_resources_test velmoro-quist-host)
endif()
