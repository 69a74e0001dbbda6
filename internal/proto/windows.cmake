# Shared code that the Windows layer of proto needs.
set(VQ_WINDOWS_SHARED internal/proto/atomic_file.cpp)
