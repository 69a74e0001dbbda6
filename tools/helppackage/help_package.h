// The help package: the zip an operator sends the user for one invitation. It holds
// the Windows program, the invitation beside it (where the program looks first) and
// a short readme in Chinese.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"

namespace vq::helppackage {

inline constexpr char kProgramName[] = "velmoro-quist-host.exe";
inline constexpr char kInvitationName[] = "invite.json";
inline constexpr char kReadmeName[] = "先读我.txt";

// The readme for this invitation, as Notepad shows it right: UTF-8 with a byte order
// mark, lines ended by CR LF.
std::string Readme(const proto::Invitation& inv);

struct ZipEntry {
  std::string name;  // UTF-8; no folders
  std::string data;
};

// A zip archive of the entries, each compressed with deflate (stored where that
// would not be smaller), with UTF-8 names flagged as such and the given modification
// time (local time, as zip keeps it; two-second steps).
Result<std::string> MakeZip(const std::vector<ZipEntry>& entries, std::int64_t unix_time);

// The whole package: the program's bytes, the invitation's JSON as written for the
// user, and the readme.
Result<std::string> MakeHelpPackage(const proto::Invitation& inv, std::string_view invite_json,
                                    std::string_view program, std::int64_t unix_time);

}  // namespace vq::helppackage
