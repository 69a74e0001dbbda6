# The relay tunnel: the HTTP upgrade over a pinned TLS connection, its retry policy
# and the connection it hands to the SSH server.
vq_library(sshtunnel
  SOURCES tunnel.cpp buffered_conn.cpp
  DEPS vq::base vq::tlscfg vq::httpc vq::proto)

# Against the test relay, a POSIX program of the build machine: not built for Windows.
if(NOT WIN32)
  vq_test(sshtunnel_test
    SOURCES tunnel_test.cpp
    DEPS vq::sshtunnel vq::sshcore vq::sshclient vq::testrelay
    LABEL integration)
endif()
