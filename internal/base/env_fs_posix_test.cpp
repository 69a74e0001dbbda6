// The environment and path helpers as POSIX systems see them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/env.h"
#include "internal/base/fs.h"

namespace vq {
namespace {

// Sets or unsets a variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Env, VariablesAndTheHomeDirectory) {
  {
    ScopedEnv v("VQ_ENV_TEST", "a b\xe5\x8d\x8f");
    EXPECT_EQ(env::Get("VQ_ENV_TEST"), "a b\xe5\x8d\x8f");
  }
  EXPECT_EQ(env::Get("VQ_ENV_TEST"), "");
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*env::UserHomeDir(), "/home/someone");
  }
  // Without $HOME the password database answers.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv home("HOME", value);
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

}  // namespace
}  // namespace vq
