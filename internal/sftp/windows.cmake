# Shared sources that the SFTP server's Windows file layer needs in the Windows build.
set(VQ_WINDOWS_SHARED internal/sftp/sftp_fs.cpp internal/sftp/sftp_packet.cpp
    internal/sftp/sftp_server.cpp)
