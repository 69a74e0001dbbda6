#include "tools/helppackage/help_package.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace vq::helppackage {
namespace {

// The readme's text, with "\n" for its line breaks; {alias}, {peer_id} and
// {expires} are filled in.
constexpr std::string_view kReadme = R"(临时远程协助 · 先读我

一、这是什么
这个协助包里的 velmoro-quist-host.exe 是一个临时远程协助程序，由协助者专为这台电脑的这一次协助准备。它无需安装，不会开机自启，也不会在后台常驻。
请先把整个协助包解压到一个文件夹（在压缩包上点右键，选“全部解压缩”），再双击运行 velmoro-quist-host.exe：邀请文件 invite.json 要和程序放在同一个文件夹里。
这个程序没有数字签名，双击后 Windows 可能先显示“Windows 已保护你的电脑”：请点击“更多信息”，再点击“仍要运行”。

二、您同意之前，什么都不会发生
程序打开后只显示一个窗口，上面写着{alias_line}核对 ID“{peer_id}”，请先与协助者核对一致。
在您点击「允许并开始本次协助」之前，程序不会连接任何服务器，也不会在本机写入任何文件。不想接受协助，直接关闭窗口即可。

三、协助持续多久
允许后，协助者可以使用命令行（PowerShell）、与本机互传文件，并可按需截取单张屏幕截图；每次截图后，窗口下方会显示一行状态。
每次协助默认限时 2 小时，到期自动断开。这份邀请的有效期至 {expires}，过期后不能再开始新的协助。

四、如何停止
协助过程中，随时点击「停止协助并断开」或直接关闭窗口，都会立即断开所有连接并关闭终端。

五、本地状态目录在哪里
点击允许后，程序会为这份邀请建立一个本地状态目录，里面只有本机登记记录 host_state.json 和单实例锁 session.lock：
    %AppData%\velmoro-quist-host\{peer_id}
（通常就是 C:\Users\您的用户名\AppData\Roaming\velmoro-quist-host\{peer_id}）
如果设置了环境变量 VELMORO_QUIST_HOST_HOME，这个目录就是该变量所指文件夹下的 {peer_id}。

六、如何删除
1. 关闭程序窗口。
2. 按 Win+R，输入 %AppData%\velmoro-quist-host 后回车，删除其中名为 {peer_id} 的文件夹；以后不再使用本工具时，可以删除整个 velmoro-quist-host 文件夹。
3. 删除解压出来的协助包文件夹（程序、invite.json 和这份说明）。
删除客户端即可彻底停止使用。删除本地状态目录会清除本机登记记录，这份邀请在这台电脑上也就不能再用了；如需再次协助，请联系协助者重新发送新的协助包。
删除这两个文件夹，一切就都结束了：本机不再留有本程序的任何内容（协助者通过文件传输放到您电脑上的文件除外，请按需自行查看）。
)";

std::string replaceAll(std::string s, std::string_view key, std::string_view value) {
  for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
    s.replace(at, key.size(), value);
  }
  return s;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

Result<std::string> rawDeflate(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("deflate failed");
  return out;
}

}  // namespace

std::string Readme(const proto::Invitation& inv) {
  std::string text(kReadme);
  text = replaceAll(text, "{alias_line}",
                    inv.Alias.empty() ? std::string() : "客户备注“" + inv.Alias + "”和");
  text = replaceAll(text, "{peer_id}", inv.PeerID);
  std::string expires = proto::FormatBeijingTime(inv.ExpiresAt);
  text = replaceAll(text, "{expires}", expires.empty() ? inv.ExpiresAt : expires);
  std::string out = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<std::string> MakeZip(const std::vector<ZipEntry>& entries, std::int64_t unix_time) {
  std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return Error("time before 1980");
  const std::uint32_t dosTime =
      static_cast<std::uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const std::uint32_t dosDate =
      static_cast<std::uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  constexpr std::uint32_t kUTF8Names = 1u << 11;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

  std::string out, central;
  for (const ZipEntry& e : entries) {
    if (e.data.size() >= kLimit || e.name.empty() || e.name.size() > 0xffff) {
      return Error("zip entry " + e.name + ": too large or badly named");
    }
    VQ_ASSIGN_OR_RETURN(std::string packed, rawDeflate(e.data));
    const bool deflated = packed.size() < e.data.size();
    const std::string& body = deflated ? packed : e.data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint64_t offset = out.size();
    if (offset >= kLimit) return Error("zip archive too large");

    auto common = [&](std::string& to) {
      put16(to, 20);  // version needed: deflate
      put16(to, kUTF8Names);
      put16(to, deflated ? 8 : 0);
      put16(to, dosTime);
      put16(to, dosDate);
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(body.size()));
      put32(to, static_cast<std::uint32_t>(e.data.size()));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);  // no extra field
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;

    put32(central, 0x02014b50);
    // Made by: Unix attributes (a plain file, rw-r--r--). With MS-DOS attributes
    // Info-ZIP's unzip reads the names as an OEM code page despite the UTF-8 flag;
    // Windows reads the flag either way.
    put16(central, (3 << 8) | 20);
    common(central);
    put16(central, 0);  // no comment
    put16(central, 0);  // disk 0
    put16(central, 0);  // internal attributes
    put32(central, 0100644u << 16);
    put32(central, static_cast<std::uint32_t>(offset));
    central += e.name;
  }
  const std::uint64_t centralAt = out.size();
  if (centralAt + central.size() >= kLimit || entries.size() > 0xffff) {
    return Error("zip archive too large");
  }
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(centralAt));
  put16(out, 0);  // no comment
  return out;
}

Result<std::string> MakeHelpPackage(const proto::Invitation& inv, std::string_view invite_json,
                                    std::string_view program, std::int64_t unix_time) {
  return MakeZip({{kProgramName, std::string(program)},
                  {kInvitationName, std::string(invite_json)},
                  {kReadmeName, Readme(inv)}},
                 unix_time);
}

}  // namespace vq::helppackage
