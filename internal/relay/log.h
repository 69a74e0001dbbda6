// The relay's log: one line per event on stderr, as key=value pairs that journald
// keeps and a grep can take apart.
//
//   relay::Log("claimed", {{"peer", peer_id}, {"from", address}});
//   -> 2027-01-03T18:20:00Z event=claimed peer=p1 from=192.0.2.7
//
// Values come from outside (peer identifiers, addresses, paths): every value is
// escaped so that no byte of it can start a new line, forge a pair or carry a
// terminal control sequence. Tokens are never passed here.
//
// Thread safety: any thread; each line is written with one call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vq::relay {

using LogField = std::pair<std::string_view, std::string_view>;

// A value as it appears in a line: bare when it is made of safe characters, else in
// double quotes with \" \\ \n \r \t and \xNN for every other byte outside printable
// ASCII.
std::string LogValue(std::string_view value);

// The whole line for an event, without the time stamp and the newline.
std::string LogLine(std::string_view event, std::initializer_list<LogField> fields);

void Log(std::string_view event, std::initializer_list<LogField> fields);
// Turns the log off (the --quiet flag, tests).
void SetLogQuiet(bool quiet);

}  // namespace vq::relay
