// A stand-in host for the tests of what a host's death ends:
//   stand_in_host REPORT COMMAND TERMINAL_INPUT
// runs COMMAND with RunCommand and types TERMINAL_INPUT into a terminal with a kill-on-
// close job, runs a short command (whose job root then waits idle for another), writes
// the terminal shell's id into REPORT, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/execpty/command.h"
#include "internal/execpty/terminal.h"

int main(int argc, char** argv) {
  using namespace vq::execpty;
  if (argc != 4) {
    std::fprintf(stderr, "usage: stand_in_host REPORT COMMAND TERMINAL_INPUT\n");
    return 2;
  }
  std::string report = argv[1], command = argv[2], input = argv[3];
  std::thread([command] { RunCommand(vq::Context(), command, {}, {}, {}); }).detach();
  TerminalOptions o;
  o.shell = "/bin/sh";
  o.env = std::vector<std::string>{"HOME=/tmp", "PATH=/usr/bin:/bin", "TERM=xterm"};
  auto term = NewTerminal(newKillOnCloseJob(), o);
  auto a = term->Attach(30, 120);
  if (!a || !term->Write(input)) return 1;
  if (RunCommand(vq::Context(), "true", {}, {}, {}) != 0) return 1;
  std::ofstream(report + ".tmp") << term->pid() << "\n";
  std::filesystem::rename(report + ".tmp", report);
  for (;;) ::pause();
}
