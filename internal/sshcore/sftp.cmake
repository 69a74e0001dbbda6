# The SFTP server: protocol code shared by every platform over a thin file layer
# (sftp_fs_posix.cpp / sftp_fs_windows.cpp).
vq_library(sftp
  SOURCES
    sftp_packet.cpp sftp_server.cpp sftp_fs.cpp sftp_fs_posix.cpp sftp_fs_windows.cpp
  DEPS vq::base fmt::fmt)

vq_fuzz_target(sftp_packet_fuzz
  SOURCES sftp_packet_fuzz.cpp
  DEPS vq::sftp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/sftp_packet_corpus)

if(VQ_BUILD_TESTS AND NOT WIN32)
  # Serves SFTP on stdin/stdout, for the real client's "sftp -D" in tests and benchmarks.
  add_executable(sftp_stdio sftp_stdio_main.cpp)
  target_compile_options(sftp_stdio PRIVATE ${VQ_WARNINGS})
  target_link_libraries(sftp_stdio PRIVATE vq::sftp)

  vq_test(sftp_test
    SOURCES sftp_packet_test.cpp sftp_server_test.cpp sftp_client_test.cpp
    DEPS vq::sftp vq::testtempdir OpenSSL::Crypto
    LABEL integration)
  target_compile_definitions(sftp_test PRIVATE SFTP_STDIO_PATH="$<TARGET_FILE:sftp_stdio>")
  add_dependencies(sftp_test sftp_stdio)
endif()
