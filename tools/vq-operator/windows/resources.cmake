# vq-operator.exe's manifest and version information. The manifest makes UTF-8 the
# program's code page, so that the narrow C library calls (a path given to fopen, what
# printf writes) take Chinese names as the rest of the tool does.
enable_language(RC)
set(VQ_OPERATOR_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," VQ_OPERATOR_VERSION_COMMAS ${VQ_OPERATOR_VERSION4})
set(VQ_OPERATOR_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/vq-operator.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vq-operator.manifest ${VQ_OPERATOR_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vq-operator.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vq-operator.rc
               @ONLY)
target_sources(vq-operator PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/vq-operator.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/vq-operator.rc APPEND PROPERTY
             OBJECT_DEPENDS ${VQ_OPERATOR_MANIFEST})
target_link_options(vq-operator PRIVATE -Wl,--gc-sections)

vq_test(operator_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  DEPS vq::testwinresources
  LABEL unit)
if(TARGET operator_resources_test)
  target_compile_definitions(operator_resources_test PRIVATE
    VQ_OPERATOR_EXE="$<TARGET_FILE:vq-operator>" VQ_VERSION="${PROJECT_VERSION}")
  add_dependencies(operator_resources_test vq-operator)
endif()
