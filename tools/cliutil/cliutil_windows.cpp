// Secrets on Windows: permission bits mean nothing there, so a secret file gets an
// access list that names the user alone and inherits nothing from its folder, as the
// system's OpenSSH client insists for a private key.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/base/sys_error.h"
#include "tools/cliutil/cliutil.h"

namespace vq::cliutil {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The user this process runs as, as a SID in a buffer of its own.
Result<std::vector<unsigned char>> currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return WinError("OpenProcessToken", ::GetLastError());
  }
  std::unique_ptr<void, decltype(&::CloseHandle)> own(token, &::CloseHandle);
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  if (len == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    return WinError("GetTokenInformation", ::GetLastError());
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) {
    return WinError("CopySid", ::GetLastError());
  }
  return out;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// "DOMAIN\name" of an account, else its SID's text.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nlen = 256, dlen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nlen, domain, &dlen, &use)) {
    return (dlen > 0 ? FromWide(domain) + "\\" : std::string()) + FromWide(name);
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    std::unique_ptr<wchar_t, LocalFreer> own(text);
    return FromWide(text);
  }
  return "another account";
}

std::string fixHint(const std::string& path) {
  return " (make it yours alone: icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\")";
}

}  // namespace

Status CheckOwnerOnly(const std::string& path) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    return Error("cannot read " + path + ": no such file", ErrorKind::not_found);
  }
  if (rc != ERROR_SUCCESS) return WinPathError("reading the access list of", path, rc);
  std::unique_ptr<void, LocalFreer> own(sd);
  if (dacl == nullptr) {
    return Error(path + " can be read by everyone (it has no access list); it holds a secret" +
                 fixHint(path));
  }
  VQ_ASSIGN_OR_RETURN(std::vector<unsigned char> user, currentUserSid());
  constexpr DWORD kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kReading) == 0 || ::EqualSid(sid, user.data()) ||
        isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return Error(path + " can be read by " + accountName(sid) + "; it holds a secret" +
                 fixHint(path));
  }
  return Ok();
}

Status MakeOwnerOnly(const std::string& path) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  VQ_ASSIGN_OR_RETURN(std::vector<unsigned char> user, currentUserSid());
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(user.data(), &sid_text)) {
    return WinError("ConvertSidToStringSid", ::GetLastError());
  }
  std::wstring sid(sid_text);
  ::LocalFree(sid_text);
  // Full access for the user alone; "P": protected, so what the folder passes down
  // no longer applies.
  const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return WinError("ConvertStringSecurityDescriptorToSecurityDescriptor", ::GetLastError());
  }
  std::unique_ptr<void, LocalFreer> own(sd);
  if (!::SetFileSecurityW(wide.c_str(),
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd)) {
    return WinPathError("restricting the access list of", path, ::GetLastError());
  }
  return Ok();
}

}  // namespace vq::cliutil
