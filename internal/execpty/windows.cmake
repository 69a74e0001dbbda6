# Shared code that the Windows layer of execpty needs.
set(VQ_WINDOWS_SHARED
  internal/execpty/terminal.cpp internal/execpty/command.cpp internal/execpty/builders.cpp
  internal/execpty/workers.cpp)
