// The program's command line: two string options, `invite` and `code`.
#pragma once

#include <string>
#include <vector>

namespace vq::entry {

struct Options {
  std::string invite;  // "path to invite.json"
  std::string code;    // "one-time vq1: invitation code"
};

struct ParseResult {
  enum class Action {
    run,   // start with `options`
    help,  // -h or -help: print the usage, status 0
    fail,  // malformed: print `message` and the usage, status 2
  };
  Action action = Action::run;
  Options options;
  std::string message;
};

// Parses the arguments after the program name. An option takes one or two dashes
// and its value behind "=" or as the next argument (whatever that looks like).
// Parsing stops at "--" or at the first argument that is not an option; the
// remaining arguments are ignored. A repeated option keeps its last value.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The usage summary, ending in a line break.
std::string Usage();

}  // namespace vq::entry
