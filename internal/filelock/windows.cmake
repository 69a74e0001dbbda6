# Shared code that the Windows layer of filelock needs.
set(VQ_WINDOWS_SHARED internal/filelock/filelock.cpp)
