# Files that need OpenSSL (through the TLS dialer), which Debian does not build for
# mingw: compiled for Windows by the syntax check only, never linked into the Wine build.
set(VQ_WINDOWS_OPENSSL internal/relayproto/tunnel_upgrade.cpp internal/relayproto/http.cpp)
