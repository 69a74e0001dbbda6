# Shared sources that sshcore's Windows files need in the Windows layer check.
set(VQ_WINDOWS_SHARED internal/sshcore/sftp_fs.cpp internal/sshcore/sftp_packet.cpp internal/sshcore/channel_io.cpp internal/sshcore/conn_bridge.cpp)
