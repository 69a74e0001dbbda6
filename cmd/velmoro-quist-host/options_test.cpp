#include "cmd/velmoro-quist-host/options.h"

#include <gtest/gtest.h>

namespace vq::entry {
namespace {

using Action = ParseResult::Action;

struct Case {
  const char* name;
  std::vector<std::string> args;
  Action action;
  std::string invite;
  std::string code;
  std::string message;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, Parses) {
  const Case& c = GetParam();
  ParseResult r = ParseCommandLine(c.args);
  EXPECT_EQ(r.action, c.action);
  EXPECT_EQ(r.options.invite, c.invite);
  EXPECT_EQ(r.options.code, c.code);
  EXPECT_EQ(r.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTest,
    ::testing::Values(
        Case{"none", {}, Action::run, "", "", ""},
        Case{"one_dash_next_argument", {"-invite", "a.json"}, Action::run, "a.json", "", ""},
        Case{"two_dashes_equals", {"--code=vq1:x.y"}, Action::run, "", "vq1:x.y", ""},
        Case{"value_kept_untrimmed", {"--code", "  vq1:x \n"}, Action::run, "", "  vq1:x \n", ""},
        Case{"empty_value_after_equals", {"--invite=", "--code", ""}, Action::run, "", "", ""},
        Case{"value_with_equals_and_dashes",
             {"-invite=--a=b.json"},
             Action::run,
             "--a=b.json",
             "",
             ""},
        Case{"next_argument_taken_whatever_it_is",
             {"--invite", "--code"},
             Action::run,
             "--code",
             "",
             ""},
        Case{"both", {"--invite", "a.json", "-code=vq1:c"}, Action::run, "a.json", "vq1:c", ""},
        Case{"last_wins", {"--code=one", "--code=two"}, Action::run, "", "two", ""},
        Case{"stops_at_positional", {"file.txt", "--unknown"}, Action::run, "", "", ""},
        Case{"stops_after_positional", {"--code=c", "x", "--invite=i"}, Action::run, "", "c", ""},
        Case{"stops_at_single_dash", {"-", "--unknown"}, Action::run, "", "", ""},
        Case{"stops_at_double_dash", {"--", "--unknown"}, Action::run, "", "", ""},
        Case{"help_short", {"-h"}, Action::help, "", "", ""},
        Case{"help_long", {"--help"}, Action::help, "", "", ""},
        Case{"help_after_option", {"--code=c", "-help"}, Action::help, "", "c", ""},
        Case{"unknown", {"--inv=x"}, Action::fail, "", "", "unknown option: --inv"},
        Case{"case_matters", {"-Invite", "a"}, Action::fail, "", "", "unknown option: -Invite"},
        Case{"missing_value", {"--invite"}, Action::fail, "", "", "option needs a value: --invite"},
        Case{"three_dashes", {"---code=x"}, Action::fail, "", "", "bad option syntax: ---code=x"},
        Case{"no_name", {"-=x"}, Action::fail, "", "", "bad option syntax: -=x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageTest, NamesBothOptionsWithTheirHelpTexts) {
  std::string u = Usage();
  EXPECT_NE(u.find("--invite PATH   path to invite.json\n"), std::string::npos);
  EXPECT_NE(u.find("--code CODE     one-time vq1: invitation code\n"), std::string::npos);
}

}  // namespace
}  // namespace vq::entry
