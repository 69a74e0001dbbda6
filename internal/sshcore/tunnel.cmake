# The relay tunnel: the byte stream over the relay's upgraded TLS connection
# (internal/relayproto makes the upgrade) that the SSH server serves.
vq_library(sshtunnel
  SOURCES tunnel.cpp buffered_conn.cpp
  DEPS vq::base vq::tlscfg vq::relayproto)

# Against the test relay, a POSIX program of the build machine: not built for Windows.
if(NOT WIN32)
  vq_test(sshtunnel_test
    SOURCES tunnel_test.cpp
    DEPS vq::sshtunnel vq::sshcore vq::hostui_controller vq::sshclient vq::testrelay
    LABEL integration)
endif()
