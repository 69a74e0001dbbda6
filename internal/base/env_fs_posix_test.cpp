// The environment and path helpers as POSIX systems see them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "internal/base/env.h"
#include "internal/base/fs.h"
#include "testing/env/env_guard.h"

namespace vq {
namespace {

TEST(Env, VariablesAndTheHomeDirectory) {
  {
    testing::EnvGuard v("VQ_ENV_TEST", "a b\xe5\x8d\x8f");
    EXPECT_EQ(env::Get("VQ_ENV_TEST"), "a b\xe5\x8d\x8f");
  }
  EXPECT_EQ(env::Get("VQ_ENV_TEST"), "");
  {
    testing::EnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(*env::UserHomeDir(), "/home/someone");
  }
  // Without $HOME the password database answers.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    testing::EnvGuard home("HOME", value);
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    auto dir = env::UserHomeDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_EQ(*dir, pw->pw_dir);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/srv/vq", "peer-0001", "/srv/vq/peer-0001"},
      {"/srv/vq/", "peer-0001", "/srv/vq/peer-0001"},
      {"/h//a/../b", ".config", "/h/b/.config"},
      {"rel/./dir", "x", "rel/dir/x"},
      {"/x", "y/", "/x/y"},
      {"/x", "/abs", "/abs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

// The relay's and the operator tool's state folders and key paths, as given on a
// command line, become absolute before they are kept.
TEST(AbsolutePath, JoinsTheWorkingDirectoryInFrontOfARelativePath) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/srv/vq/state", "/srv/vq/state"},
      {"", cwd},
      {".", cwd},
      {"state", cwd + "/state"},
      {"op key/id_ed25519", cwd + "/op key/id_ed25519"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::AbsolutePath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vq
