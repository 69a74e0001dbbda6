# Shared code that the Windows layer of tlscfg needs.
set(VQ_WINDOWS_SHARED internal/tlscfg/tcp_dial.cpp)
# Files that need OpenSSL, which Debian does not build for mingw: compiled for Windows
# by the syntax check only, never linked into the Wine build.
set(VQ_WINDOWS_OPENSSL internal/tlscfg/system_roots_windows.cpp internal/tlscfg/tls_conn.cpp internal/tlscfg/tls_config.cpp)
