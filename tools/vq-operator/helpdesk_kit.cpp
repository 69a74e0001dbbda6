#include "tools/vq-operator/helpdesk_kit.h"

#include "tools/helppackage/help_package.h"

namespace vq::opclient {
namespace {

// Commands as typed into a Windows terminal opened in the unpacked kit's folder.
constexpr std::string_view kReadme = R"(远程协助 · 帮助台工具包
==========================

本工具包里有两个程序：
  vq-operator.exe          帮助台使用的命令行工具
  velmoro-quist-host.exe   用户运行的协助程序（由 package 命令放进给用户的协助包）

1. 第一次使用
   需要 Windows 10 或 11 自带的 OpenSSH 客户端（设置 > 应用 > 可选功能 > OpenSSH 客户端）。
   在本文件夹打开终端，生成自己的密钥（只做一次）：
     ssh-keygen -t ed25519
   把中继管理员给你的操作员令牌存入配置（令牌不会显示）：
     .\vq-operator.exe profile set --relay https://中继地址:443 --pin 中继指纹 --token -
   配置保存在 %AppData%\vq-operator\profile.json，只有你自己能读。

2. 生成邀请
     .\vq-operator.exe invite --key %USERPROFILE%\.ssh\id_ed25519.pub --alias "客户备注"
   邀请文件保存在 %AppData%\vq-operator\operator（或用 --dir 指定文件夹，每位客户一个）。

3. 发送协助包
     .\vq-operator.exe package
   把生成的 zip 发给用户。里面有领取令牌，请只发给这位用户。

4. 连接
   用户打开协助程序并同意后：
     .\vq-operator.exe ssh              打开用户电脑上的终端
     .\vq-operator.exe ssh -- 命令      运行一条命令
     .\vq-operator.exe sftp             传输文件
     .\vq-operator.exe screenshot       截取一张屏幕图片
     .\vq-operator.exe sessions         查看所有客户的状态

5. 结束与撤销
     .\vq-operator.exe end              结束本次协助
     .\vq-operator.exe revoke 客户编号   永久作废这份协助包

常见提示：找不到 ssh.exe（请安装 OpenSSH 客户端）；私钥权限（工具会改为只有你能读）；
无法连接中继；中继指纹不符；用户尚未上线；会话已结束。


Remote help · helpdesk kit
==========================

The kit holds two programs:
  vq-operator.exe          the helpdesk's command-line tool
  velmoro-quist-host.exe   the user's program (package puts it into the user's help package)

1. First run
   Needs the OpenSSH client that Windows 10 and 11 ship (Settings > Apps > Optional
   features > OpenSSH Client). In a terminal in this folder, make your key once:
     ssh-keygen -t ed25519
   Save the operator token your relay's admin gave you (it is not shown):
     .\vq-operator.exe profile set --relay https://RELAY:443 --pin PIN --token -
   The profile is %AppData%\vq-operator\profile.json, readable by you alone.

2. Minting an invitation
     .\vq-operator.exe invite --key %USERPROFILE%\.ssh\id_ed25519.pub --alias "customer note"
   Its files go to %AppData%\vq-operator\operator (or --dir FOLDER, one per customer).

3. Sending the package
     .\vq-operator.exe package
   Send the zip it prints to the user alone: it holds the claim token.

4. Connecting
   Once the user has started the program and agreed:
     .\vq-operator.exe ssh              a terminal on the user's PC
     .\vq-operator.exe ssh -- COMMAND   one command
     .\vq-operator.exe sftp             files
     .\vq-operator.exe screenshot       one picture of the screen
     .\vq-operator.exe sessions         every customer's state

5. Ending and revoking
     .\vq-operator.exe end              ends this session
     .\vq-operator.exe revoke PEER      withdraws the help package for good

Messages you may meet: no ssh.exe found (install the OpenSSH client); key file
permissions (the tool makes the key yours alone); relay unreachable; pin mismatch;
the user is not online yet; the session has ended.
)";

}  // namespace

std::string KitReadme() {
  std::string out = "\xEF\xBB\xBF";
  for (char c : kReadme) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<std::string> MakeHelpdeskKit(std::string_view operator_exe, std::string_view host_exe,
                                    std::int64_t unix_time) {
  return helppackage::MakeZip({{kOperatorProgramName, std::string(operator_exe)},
                               {helppackage::kProgramName, std::string(host_exe)},
                               {kKitReadmeName, KitReadme()}},
                              unix_time);
}

}  // namespace vq::opclient
