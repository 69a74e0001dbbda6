#include "cmd/velmoro-quist-host/options.h"

#include <string_view>

namespace vq::entry {
namespace {

ParseResult failed(std::string message) {
  ParseResult r;
  r.action = ParseResult::Action::fail;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string Usage() {
  return "usage: velmoro-quist-host [--invite PATH | --code CODE]\n"
         "\n"
         "  --invite PATH   path to invite.json\n"
         "  --code CODE     one-time vq1: invitation code\n"
         "  -h, --help      show this summary\n"
         "\n"
         "Options take one or two dashes; a value follows \"=\" or comes as the next "
         "argument.\n";
}

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a positional argument
    if (arg == "--") break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failed("bad option syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
      has_value = true;
    }
    std::string* target = nullptr;
    if (name == "invite") {
      target = &result.options.invite;
    } else if (name == "code") {
      target = &result.options.code;
    } else if (name == "h" || name == "help") {
      result.action = ParseResult::Action::help;
      return result;
    } else {
      return failed("unknown option: " + std::string(arg.substr(0, dashes + name.size())));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return failed("option needs a value: " + std::string(arg));
      }
      value = args[++i];
    }
    *target = std::move(value);
  }
  return result;
}

}  // namespace vq::entry
