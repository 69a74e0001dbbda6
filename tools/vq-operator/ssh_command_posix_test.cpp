// The written forms read back by the real OpenSSH client: a path as the client
// resolves the option (ssh -G), and the ProxyCommand as the client and the shell
// start it, a stand-in proxy at an awkward path writing down the arguments it got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"
#include "tools/vq-operator/ssh_command.h"

namespace vq::opclient {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNames = {"plain",
                                         "with blank",
                                         "double\"quote",
                                         "single'quote",
                                         "back\\slash",
                                         "百分%d百",
                                         "中文 用户",
                                         "tab\there",
                                         "#hash",
                                         "$dollar",
                                         std::string(200, 'x') + " long"};

TEST(SshCommandPosixTest, TheClientReadsEveryPathBack) {
  for (const std::string& name : kNames) {
    const std::string path = "/tmp/" + name + "/known_hosts";
    auto value = SshConfigPath(path, SshFlavor::posix);
    ASSERT_TRUE(value) << name << ": " << value.error().message();
    auto out = vq::testing::RunProgram(
        {{"ssh", "-G", "-F", "none", "-o", "UserKnownHostsFile=" + *value, "vq-host"}, {}, ""}, "",
        20s);
    ASSERT_TRUE(out && out->exit_code == 0) << name << ": " << (out ? out->err : "");
    EXPECT_NE(out->out.find("\nuserknownhostsfile " + path + "\n"), std::string::npos)
        << name << " written as " << *value;
  }
}

TEST(SshCommandPosixTest, TheProxyGetsItsPathAndFolderWhole) {
  vq::testing::TempDir dir("vq-ssh-command-");
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string folder = dir.Join(name);
    std::filesystem::create_directories(folder);
    const std::string self = folder + "/vq-operator";
    const std::string args = dir.Join("args");
    std::filesystem::remove(args);
    // The stand-in records its arguments, one a line, and ends: ssh gives up.
    ASSERT_TRUE(vq::testing::WriteFile(
        self, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\n"));
    ASSERT_EQ(::chmod(self.c_str(), 0755), 0);
    auto proxy = ProxyCommand(self, folder, SshFlavor::posix);
    ASSERT_TRUE(proxy) << proxy.error().message();
    auto out = vq::testing::RunProgram({{"ssh", "-F", "none", "-o", "BatchMode=yes", "-o",
                                         "ProxyCommand=" + *proxy, "vq-host", "true"},
                                        {},
                                        ""},
                                       "", 20s);
    ASSERT_TRUE(out);
    auto got = vq::testing::ReadFile(args);
    ASSERT_TRUE(got) << "the proxy did not run: " << out->err;
    EXPECT_EQ(*got, "proxy\n--dir\n" + folder + "\n") << "written as " << *proxy;
  }
}

}  // namespace
}  // namespace vq::opclient
