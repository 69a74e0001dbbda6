# The relay tunnel: the HTTP upgrade over a pinned TLS connection, its retry policy
# and the connection it hands to the SSH server.
vq_library(sshtunnel
  SOURCES tunnel.cpp buffered_conn.cpp
  DEPS vq::base vq::tlscfg vq::httpc vq::proto)

vq_test(sshtunnel_test
  SOURCES tunnel_test.cpp
  DEPS vq::sshtunnel vq::testrelay
  LABEL integration)
