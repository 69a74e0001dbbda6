// Secret files under Windows' access lists: what vq-operator writes is the user's
// alone, and a file that another account may read is refused by name until it is
// made the user's alone again.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/sys_error.h"
#include "testing/tempdir/temp_dir.h"
#include "tools/cliutil/cliutil.h"

namespace vq::cliutil {
namespace {

// Adds "Everyone may read" to the file's access list, as a folder shared with
// others passes down.
void GrantEveryoneRead(const std::string& path) {
  auto wide = ToWide(path);
  ASSERT_TRUE(wide);
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &old, nullptr, &sd),
            ERROR_SUCCESS);
  unsigned char world[SECURITY_MAX_SID_SIZE];
  DWORD len = sizeof world;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, world, &len));
  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &grant, old, &acl), ERROR_SUCCESS);
  ASSERT_EQ(::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
            ERROR_SUCCESS);
  ::LocalFree(acl);
  ::LocalFree(sd);
}

TEST(SecretFileWindowsTest, WrittenForTheUserAloneAndRefusedWhenOthersMayRead) {
  vq::testing::TempDir dir("vq-cliutil-");
  const std::string path = dir.Join("令牌 token.txt");
  ASSERT_TRUE(WriteSecretFile(path, "secret\n"));
  auto read = ReadSecretFile(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "secret\n");

  GrantEveryoneRead(path);
  auto refused = ReadSecretFile(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("can be read by"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("icacls"), std::string::npos);

  ASSERT_TRUE(MakeOwnerOnly(path));
  EXPECT_TRUE(ReadSecretFile(path)) << "made the user's alone again";
}

}  // namespace
}  // namespace vq::cliutil
