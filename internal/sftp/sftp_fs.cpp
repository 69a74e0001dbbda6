#include "internal/sftp/sftp_fs.h"

#include <fmt/format.h>

namespace vq::sftp {
namespace {

// File type bits of the permissions field (POSIX values, which the wire uses on
// every platform).
constexpr std::uint32_t kTypeMask = 0170000;

// "drwxr-xr-x" plus the blank where ls puts its ACL marker.
std::string modeString(std::uint32_t m) {
  std::string s(11, '-');
  switch (m & kTypeMask) {
    case 0040000:
      s[0] = 'd';
      break;
    case 0020000:
      s[0] = 'c';
      break;
    case 0060000:
      s[0] = 'b';
      break;
    case 0120000:
      s[0] = 'l';
      break;
    case 0140000:
      s[0] = 's';
      break;
    case 0010000:
      s[0] = 'p';
      break;
    default:
      break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (m & (0400u >> i)) s[1 + i] = rwx[i];
  }
  auto special = [&](std::uint32_t bit, int pos, char set, char unset) {
    if (m & bit) s[pos] = s[pos] == '-' ? unset : set;
  };
  special(04000, 3, 's', 'S');
  special(02000, 6, 's', 'S');
  special(01000, 9, 't', 'T');
  s[10] = ' ';
  return s;
}

}  // namespace

std::uint32_t StatusOf(const Error& e) {
  const FsStatus* s = errors::As<FsStatus>(e);
  return s != nullptr ? s->code : SSH_FX_FAILURE;
}

Error FsError(std::uint32_t code, std::string message) {
  return Error::WithDetail(FsStatus{code}, std::move(message),
                           code == SSH_FX_NO_SUCH_FILE ? ErrorKind::not_found : ErrorKind::other);
}

std::string LongName(const DirEntry& e, std::int64_t now) {
  const Attrs& a = e.attrs;
  std::string owner = e.owner, group = e.group;
  if (owner.empty()) owner = a.Has(SSH_FILEXFER_ATTR_UIDGID) ? std::to_string(a.uid) : "-";
  if (group.empty()) group = a.Has(SSH_FILEXFER_ATTR_UIDGID) ? std::to_string(a.gid) : "-";

  // Like ls: the time of day for files changed within about half a year, else the year.
  // The fields are put together here rather than by strftime: Windows' C runtime has
  // no %e (it calls the invalid-parameter handler and writes nothing), and %b would
  // follow the process's locale where ls in the C locale prints English months.
  constexpr std::int64_t kHalfYear = 365 * 24 * 60 * 60 / 2;
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t mtime = a.mtime;
  std::tm tm = LocalTime(mtime);
  const char* month = kMonths[static_cast<unsigned>(tm.tm_mon) % 12];
  std::string when =
      (mtime > now - kHalfYear && mtime < now + kHalfYear)
          ? fmt::format("{} {:>2} {:02}:{:02}", month, tm.tm_mday, tm.tm_hour, tm.tm_min)
          : fmt::format("{} {:>2}  {}", month, tm.tm_mday, tm.tm_year + 1900);

  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {} {}", modeString(a.permissions), e.nlink, owner,
                     group, a.size, when, e.name);
}

}  // namespace vq::sftp
