# The SSH connection server and its session channels (vq::sshcore), over libssh.
# The tunnel's library holds ForceCloseConn, the one way its connection is stopped.
set(vq_sshcore_deps vq::base vq::sshtunnel vq::libssh OpenSSL::Crypto)

vq_library(sshcore
  SOURCES
    host_key.cpp conn_bridge.cpp owner_transport.cpp channel_io.cpp session.cpp server.cpp
    conn_bridge_posix.cpp conn_bridge_windows.cpp owner_waker_posix.cpp owner_waker_windows.cpp
    heap_posix.cpp heap_windows.cpp
  DEPS ${vq_sshcore_deps})

# The check on a bridged stream, for the bridge tests here and the tunnel's.
if(VQ_BUILD_TESTS)
  vq_library(sshbridgetesting SOURCES bridge_testing.cpp DEPS vq::sshcore GTest::gtest)
endif()

# Drives the real OpenSSH client of the build machine: not built for Windows.
if(NOT WIN32)
  vq_test(sshcore_server_test
    SOURCES server_test.cpp conn_bridge_test.cpp
    DEPS vq::sshcore vq::hostui_controller vq::sshbridgetesting vq::sshclient vq::testports OpenSSL::Crypto nlohmann_json::nlohmann_json
    LABEL integration)
endif()

vq_test(sshcore_channel_io_test
  SOURCES channel_io_test.cpp
  DEPS vq::sshcore)

vq_fuzz_target(operator_key_fuzz
  SOURCES operator_key_fuzz.cpp
  DEPS vq::sshcore vq::proto
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/operator_key)
