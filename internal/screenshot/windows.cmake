# Shared code that capture_windows.cpp needs in the Windows layer.
set(VQ_WINDOWS_SHARED internal/screenshot/capture.cpp)
