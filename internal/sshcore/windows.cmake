# Shared sources that sshcore's Windows files need in the Windows layer check, and the
# shared sources that need no library Debian lacks for mingw, built there too.
set(VQ_WINDOWS_SHARED internal/sshcore/channel_io.cpp internal/sshcore/conn_bridge.cpp internal/sshcore/buffered_conn.cpp internal/sshcore/session.cpp)
# Files that need OpenSSL or libssh, which Debian does not build for mingw: compiled
# for Windows by the syntax check only, never linked into the Wine build.
set(VQ_WINDOWS_OPENSSL internal/sshcore/tunnel.cpp)
set(VQ_WINDOWS_LIBSSH internal/sshcore/host_key.cpp internal/sshcore/owner_transport.cpp
    internal/sshcore/server.cpp)
