// The server over a socket pair, spoken to packet by packet: what the real client
// cannot be made to do (pipelining on purpose, bad packets, abrupt ends).
#include "internal/sftp/sftp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/sftp/sftp_packet.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::sftp {
namespace {

namespace fs = std::filesystem;

struct Reply {
  std::uint8_t type = 0;
  std::string body;  // after the type byte
  std::uint32_t U32(std::size_t at) const { return LoadU32(body.data() + at); }
  std::uint32_t id() const { return U32(0); }
  std::uint32_t status() const { return U32(4); }
  std::string Str(std::size_t at) const { return body.substr(at + 4, U32(at)); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair.has_value());
    client_ = pair->first;
    server_end_ = pair->second;
  }
  void TearDown() override {
    if (client_) (void)client_->CloseWrite();
    if (thread_.joinable()) thread_.join();
  }

  void Start(SFTPOptions opts = {}) {
    auto s = SFTPServer::Create(*server_end_, home_.string(), opts);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  // Waits for Serve to return and gives its outcome.
  Status Finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  void Send(const std::string& packet) { ASSERT_TRUE(client_->Write(packet).has_value()); }
  Reply Recv() {
    char len[4];
    Reply r;
    if (!ReadFull(*client_, len, 4)) return r;
    std::string body(LoadU32(len), '\0');
    if (!ReadFull(*client_, body.data(), body.size())) return r;
    r.type = static_cast<std::uint8_t>(body[0]);
    r.body = body.substr(1);
    return r;
  }
  Reply Call(const std::string& packet) {
    Send(packet);
    return Recv();
  }
  Reply Init() {
    Send(PacketWriter(SSH_FXP_INIT).U32(3).Finish());
    return Recv();
  }
  std::string Open(const std::string& path, std::uint32_t pflags) {
    Reply r = Call(PacketWriter(SSH_FXP_OPEN).U32(1).Str(path).U32(pflags).U32(0).Finish());
    EXPECT_EQ(r.type, SSH_FXP_HANDLE) << "open " << path;
    return r.type == SSH_FXP_HANDLE ? r.Str(4) : "";
  }

  vq::testing::TempDir tmp_{"vq-sftp-server-"};
  fs::path home_ = tmp_.Root();
  std::shared_ptr<Conn> client_, server_end_;
  std::unique_ptr<SFTPServer> server_;
  std::thread thread_;
  Status result_;
};

TEST_F(SftpServerTest, VersionAdvertisesExtensionsAndLimits) {
  Start();
  Reply v = Init();
  ASSERT_EQ(v.type, SSH_FXP_VERSION);
  EXPECT_EQ(v.U32(0), 3u);
  std::map<std::string, std::string> ext;
  for (std::size_t at = 4; at < v.body.size();) {
    std::string name = v.Str(at);
    at += 4 + name.size();
    std::string data = v.Str(at);
    at += 4 + data.size();
    ext[name] = data;
  }
  EXPECT_EQ(ext, (std::map<std::string, std::string>{{"posix-rename@openssh.com", "1"},
                                                     {"statvfs@openssh.com", "2"},
                                                     {"fstatvfs@openssh.com", "2"},
                                                     {"hardlink@openssh.com", "1"},
                                                     {"fsync@openssh.com", "1"},
                                                     {"limits@openssh.com", "1"},
                                                     {"expand-path@openssh.com", "1"}}));

  Reply l = Call(PacketWriter(SSH_FXP_EXTENDED).U32(9).Str("limits@openssh.com").Finish());
  ASSERT_EQ(l.type, SSH_FXP_EXTENDED_REPLY);
  EXPECT_EQ(l.id(), 9u);
  ASSERT_EQ(l.body.size(), 4u + 32u);
  EXPECT_EQ(l.U32(8), kMaxPacketLength);
  EXPECT_EQ(l.U32(16), kMaxDataLength);
  EXPECT_EQ(l.U32(24), kMaxDataLength);

  ASSERT_TRUE(client_->CloseWrite().has_value());
  EXPECT_TRUE(Finish().has_value());
  EXPECT_EQ(SFTPExitStatus(result_), 0);
}

TEST_F(SftpServerTest, RefusedRequestsKeepTheSessionGoing) {
  Start();
  Init();
  struct Case {
    const char* name;
    std::string packet;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"malformed", PacketWriter(SSH_FXP_OPEN).U32(21).Str("x").Finish(), SSH_FX_BAD_MESSAGE},
      {"unknown type", PacketWriter(77).U32(22).Finish(), SSH_FX_OP_UNSUPPORTED},
      {"unknown extension", PacketWriter(SSH_FXP_EXTENDED).U32(23).Str("nope@example.com").Finish(),
       SSH_FX_OP_UNSUPPORTED},
      {"missing file", PacketWriter(SSH_FXP_STAT).U32(24).Str("missing").Finish(),
       SSH_FX_NO_SUCH_FILE},
      {"unknown handle", PacketWriter(SSH_FXP_READ).U32(25).Str("999").U64(0).U32(10).Finish(),
       SSH_FX_FAILURE},
      {"remove a directory", PacketWriter(SSH_FXP_REMOVE).U32(26).Str(".").Finish(),
       SSH_FX_FAILURE},
      {"rename onto an existing file",
       PacketWriter(SSH_FXP_RENAME).U32(27).Str("a").Str("b").Finish(), SSH_FX_FAILURE},
      {"write to a FIFO nobody reads",
       PacketWriter(SSH_FXP_OPEN).U32(28).Str("fifo").U32(SSH_FXF_WRITE).U32(0).Finish(),
       SSH_FX_FAILURE},
  };
  std::ofstream(home_ / "a") << "a";
  std::ofstream(home_ / "b") << "b";
  ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    Reply r = Call(c.packet);
    ASSERT_EQ(r.type, SSH_FXP_STATUS) << c.name;
    EXPECT_EQ(r.id(), LoadU32(c.packet.data() + 5)) << c.name;
    EXPECT_EQ(r.status(), c.status) << c.name;
  }
  EXPECT_EQ(slurp(home_ / "b"), "b");  // the plain rename did not replace it
  // A FIFO nobody writes opens at once, and reading it fails rather than waits.
  std::string fifo = Open("fifo", SSH_FXF_READ);
  Reply rd = Call(PacketWriter(SSH_FXP_READ).U32(29).Str(fifo).U64(0).U32(10).Finish());
  ASSERT_EQ(rd.type, SSH_FXP_STATUS);
  EXPECT_EQ(rd.status(), SSH_FX_FAILURE);
  Reply r = Call(PacketWriter(SSH_FXP_EXTENDED)
                     .U32(30)
                     .Str("posix-rename@openssh.com")
                     .Str("a")
                     .Str("b")
                     .Finish());
  EXPECT_EQ(r.status(), SSH_FX_OK);
  EXPECT_EQ(slurp(home_ / "b"), "a");
}

TEST_F(SftpServerTest, PipelinedRequestsGiveTheSequentialOutcome) {
  Start(SFTPOptions{.workers = 4});
  Init();
  std::string h = Open("f", SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_CREAT);
  // Overlapping writes sent back to back must land in order; a read sent after
  // them sees all of them. Repeat so a reordering would show.
  constexpr int kRounds = 200;
  std::string expect;
  for (int i = 0; i < kRounds; ++i) {
    std::uint64_t base = static_cast<std::uint64_t>(i) * 64;
    Send(PacketWriter(SSH_FXP_WRITE)
             .U32(1000 + 3 * i)
             .Str(h)
             .U64(base)
             .Str(std::string(64, 'a'))
             .Finish());
    Send(PacketWriter(SSH_FXP_WRITE)
             .U32(1001 + 3 * i)
             .Str(h)
             .U64(base + 16)
             .Str(std::string(32, 'b'))
             .Finish());
    Send(PacketWriter(SSH_FXP_READ).U32(1002 + 3 * i).Str(h).U64(base).U32(64).Finish());
    expect += std::string(16, 'a') + std::string(32, 'b') + std::string(16, 'a');
  }
  std::map<std::uint32_t, Reply> replies;
  for (int i = 0; i < 3 * kRounds; ++i) {
    Reply r = Recv();
    ASSERT_NE(r.type, 0);
    replies[r.id()] = r;
  }
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(replies[1000 + 3 * i].status(), SSH_FX_OK);
    const Reply& d = replies[1002 + 3 * i];
    ASSERT_EQ(d.type, SSH_FXP_DATA) << i;
    EXPECT_EQ(d.Str(4), expect.substr(i * 64, 64)) << i;
  }

  // Appends keep their order too, whatever offsets they name.
  std::string a = Open("log", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_APPEND);
  std::string log;
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    log += line;
    Send(PacketWriter(SSH_FXP_WRITE).U32(5000 + i).Str(a).U64(0).Str(line).Finish());
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Recv().status(), SSH_FX_OK);
  EXPECT_EQ(slurp(home_ / "log"), log);
}

// With reads run by the workers, and by the reading thread whenever nothing else
// waits or runs (the client reads its replies while it sends, as over a channel).
class SftpServerReadsTest : public SftpServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SftpServerReadsTest, ManyReadsInFlightComeBackWhole) {
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(home_ / "big", std::ios::binary) << content;
  // A small queue, so the reader blocks on it and the flow control is exercised.
  Start(SFTPOptions{.workers = 3,
                    .max_queued_requests = 8,
                    .max_queued_bytes = 1 << 20,
                    .reads_on_reader = GetParam()});
  Init();
  std::string h = Open("big", SSH_FXF_READ);
  constexpr std::uint32_t kChunk = 32768;
  const std::uint32_t n =
      static_cast<std::uint32_t>(content.size() / kChunk) + 1;  // one past the end
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < n; ++i) {
      Send(PacketWriter(SSH_FXP_READ)
               .U32(i)
               .Str(h)
               .U64(std::uint64_t{i} * kChunk)
               .U32(kChunk)
               .Finish());
    }
  });
  std::string got(content.size(), '\0');
  int eofs = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Reply r = Recv();
    if (r.type == SSH_FXP_STATUS) {
      EXPECT_EQ(r.status(), SSH_FX_EOF);
      EXPECT_EQ(r.id(), n - 1);
      ++eofs;
      continue;
    }
    ASSERT_EQ(r.type, SSH_FXP_DATA);
    std::string d = r.Str(4);
    ASSERT_EQ(d.size(), kChunk);
    got.replace(std::size_t{r.id()} * kChunk, kChunk, d);
  }
  sender.join();
  EXPECT_EQ(eofs, 1);
  EXPECT_TRUE(got == content);
}

INSTANTIATE_TEST_SUITE_P(ReadsOnReader, SftpServerReadsTest, ::testing::Bool());

TEST_F(SftpServerTest, EndOfStreamRunsWhatWasSentAndClosesHandles) {
  Start();
  Init();
  std::string h = Open("out", SSH_FXF_WRITE | SSH_FXF_CREAT);
  for (int i = 0; i < 50; ++i) {
    Send(PacketWriter(SSH_FXP_WRITE)
             .U32(100 + i)
             .Str(h)
             .U64(i * 1000)
             .Str(std::string(1000, 'x'))
             .Finish());
  }
  ASSERT_TRUE(client_->CloseWrite().has_value());  // no CLOSE: the client went away
  EXPECT_TRUE(Finish().has_value());
  EXPECT_EQ(fs::file_size(home_ / "out"), 50000u);
}

TEST_F(SftpServerTest, BrokenFramingEndsTheSessionWithAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    bool init = true;
  };
  std::string oversized = PacketWriter(SSH_FXP_WRITE)
                              .U32(1)
                              .Str("1")
                              .U64(0)
                              .Str(std::string(kMaxPacketLength, 'x'))
                              .Finish();
  const Case cases[] = {
      {"request before INIT", PacketWriter(SSH_FXP_STAT).U32(1).Str(".").Finish(), false},
      {"INIT twice", PacketWriter(SSH_FXP_INIT).U32(3).Finish()},
      {"oversized packet", oversized},
      {"truncated packet", PacketWriter(SSH_FXP_STAT).U32(1).Str(".").Finish().substr(0, 8)},
      {"zero length", std::string(4, '\0')},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (i > 0) SetUp();
    Start();
    if (c.init) Init();
    // The oversized packet is refused from its length alone, so nobody reads the
    // rest of it: write from a thread that the closing of the server's end frees.
    std::thread writer([&] {
      (void)client_->Write(c.bytes);
      (void)client_->CloseWrite();
    });
    Status s = Finish();
    server_end_->ForceClose();
    writer.join();
    EXPECT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(SFTPExitStatus(s), 1) << c.name;
    server_.reset();
    if (i + 1 < std::size(cases)) {  // the next case starts in an empty home
      fs::remove_all(home_);
      fs::create_directory(home_);
    }
  }
}

TEST(SftpServer, CreateRefusesAMissingWorkingDirectory) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto s = SFTPServer::Create(*pair->first, "/nonexistent/sftp/home");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("/nonexistent/sftp/home"), std::string::npos);
  EXPECT_EQ(ServeSFTP(*pair->first, "/nonexistent/sftp/home"), 1);
}

}  // namespace
}  // namespace vq::sftp
