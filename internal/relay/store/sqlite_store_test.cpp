// What belongs to the SQLite engine alone: its file (modes, damage, what is no
// database), another process's write lock, and a writer process killed at any
// moment.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/store/store.h"
#include "testing/relayserver/store_records.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.good()) << path;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    auto st = OpenSQLite(path_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }

  testing::TempDir tmp_{"vq-relay-store-"};
  std::string path_ = tmp_.Join("relay.db");
};

// A relay acts on its own writes as it makes them: its feed tells only of what
// another store committed, so a relay that writes all the time does not read every
// peer back each time its feed looks.
TEST_F(SqliteStoreTest, AFeedTellsOfOtherStoresCommitsOnly) {
  auto own = Open();
  auto other = Open();
  ASSERT_TRUE(own && other);
  auto feed = own->WatchPeers();
  ASSERT_TRUE(feed) << feed.error().message();
  // A Wait that is already past its deadline still compares the version once.
  auto look = [&] {
    auto ch = (*feed)->Wait(std::chrono::steady_clock::now());
    EXPECT_TRUE(ch) << ch.error().message();
    return ch ? *ch : PeerChanges{};
  };
  const auto exp = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(own->AddPeer(NewPeer("own", 1)));
  ASSERT_TRUE(own->StartSession("own", "s-own", 1, "c", exp).value_or(false));
  ASSERT_TRUE(own->EndSession("own", "s-own", "stopped_by_operator").value_or(false));
  ASSERT_TRUE(own->RevokePeer("own").value_or(false));
  EXPECT_TRUE(look().empty()) << "the store's own commits woke its feed";

  ASSERT_TRUE(other->AddPeer(NewPeer("other", 1)));
  EXPECT_TRUE(look().all) << "another store's commit did not";
  EXPECT_TRUE(look().empty()) << "told twice";
}

// Another process in the middle of a write (the relay's own commands): reads go on
// and see what was committed; a write waits for the other to end.
TEST_F(SqliteStoreTest, ReadsGoOnWhileAnotherProcessWrites) {
  auto st = Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->AddPeer(NewPeer("before", 1)));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                other, "BEGIN IMMEDIATE; UPDATE peers SET revoked = TRUE WHERE peer_id = 'before'",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto read = st->GetPeer("before");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_FALSE((*read)->revoked) << "a write not committed yet is seen";

  Status added = Error("not run");
  std::thread writer([&] { added = st->AddPeer(NewPeer("after", 1)); });
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  sqlite3_close(other);
  EXPECT_TRUE(added) << added.error().message();
  auto both = st->ListPeers(std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_THAT(PeerIds(*both), ElementsAre("after", "before"));
  auto revoked = st->GetPeer("before");
  ASSERT_TRUE(revoked && revoked->has_value());
  EXPECT_TRUE((*revoked)->revoked);
}

TEST_F(SqliteStoreTest, FilesThatAreNoRelayDatabaseAreRefused) {
  std::string random(8192, '\0');
  std::mt19937 gen(7);
  for (char& c : random) c = static_cast<char>(gen());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"text", [](const std::string& p) { WriteFile(p, std::string(600, 'x') + "\n"); },
       "not a database"},
      {"random bytes", [&](const std::string& p) { WriteFile(p, random); }, "not a database"},
      {"a header and garbage",
       [&](const std::string& p) { WriteFile(p, std::string("SQLite format 3", 16) + random); },
       "not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.Join(std::string("case-") + c.name + ".db");
    c.make(path);
    auto st = OpenSQLite(path);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.says));
    EXPECT_THAT(st.error().message(), HasSubstr(path));
  }
}

// A file whose pages after the first were overwritten: the open or the first read
// of the damaged tables fails, as an error.
TEST_F(SqliteStoreTest, DamagedTablesGiveErrors) {
  {
    auto st = Open();
    ASSERT_TRUE(st);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(st->AddPeer(NewPeer("p" + std::to_string(i), 1)));
  }
  std::string content;
  {
    std::ifstream f(path_, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_GT(content.size(), 8192u);
  for (std::size_t i = 4096; i < content.size(); ++i) content[i] = static_cast<char>(0xA5);
  WriteFile(path_, content);
  auto st = OpenSQLite(path_);
  if (!st) {
    EXPECT_THAT(st.error().message(), HasSubstr(path_));
    EXPECT_THAT(st.error().message(), HasSubstr("malformed"));
    return;
  }
  auto peers = (*st)->ListPeers(std::nullopt);
  ASSERT_FALSE(peers);
  EXPECT_THAT(peers.error().message(), HasSubstr("malformed"));
}

TEST_F(SqliteStoreTest, FilesAreTheOwnersOnly) {
  mode_t old = ::umask(0);
  auto st = OpenSQLite(path_);
  ::umask(old);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->AddPeer(NewPeer("p", 1)));
  for (const std::string& f : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  st->reset();
  // A file that others can read is made the owner's again.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(Open());
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Reads one line from fd within `timeout_ms`; false at the end of the stream or on a
// time-out (the child hung).
bool ReadLine(int fd, std::string& buf, std::string& line, int timeout_ms) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The child: writes for ever from `base` on and reports each acknowledged write as
// "<kind> <n>" on `out`, until it is killed.
[[noreturn]] void WriteUntilKilled(const std::string& path, int base, int out) {
  auto opened = OpenSQLite(path);
  if (!opened) ::_exit(2);
  Store& st = **opened;
  auto ack = [&](char kind, int n) {
    char line[32];
    int len = std::snprintf(line, sizeof line, "%c %d\n", kind, n);
    if (::write(out, line, static_cast<std::size_t>(len)) != len) ::_exit(3);
  };
  const WallTime exp = At(1'800'000'000);
  for (int n = base;; ++n) {
    std::string id = "p" + std::to_string(n);
    if (!st.AddPeer(NewPeer(id, 1))) ::_exit(4);
    ack('P', n);
    auto c = st.ClaimPeer(id, "host-" + id, "192.0.2.1");
    if (!c || !*c) ::_exit(5);
    ack('C', n);
    auto s = st.StartSession(id, "s-" + id, 1, "cipher", exp);
    if (!s || !*s) ::_exit(6);
    ack('S', n);
    if (n % 2 == 0) {
      auto r = st.EndSession(id, "s-" + id);
      if (!r || !*r) ::_exit(10);
      ack('E', n);
    }
    if (n % 3 == 0) {
      auto r = st.RevokePeer(id);
      if (!r || !*r) ::_exit(7);
      ack('R', n);
    }
    AuditEntry e;
    e.event = "claimed";
    e.peer_id = id;
    e.detail = "ack " + std::to_string(n);
    if (!st.AppendAudit(e)) ::_exit(8);
    ack('A', n);
    if (n % 5 == 0) {
      if (!st.AddOperator("op" + std::to_string(n), "op-digest-" + std::to_string(n), false)) {
        ::_exit(9);
      }
      ack('O', n);
    }
    if (n % 10 == 0) {
      if (!st.RemoveOperator("op" + std::to_string(n))) ::_exit(11);
      ack('X', n);
    }
  }
}

// Writers of many threads share transactions: a call that fails (a taken peer id, an
// operator's name taken) is refused alone, and every other call of its batch keeps
// its change, after a reopen too.
TEST_F(SqliteStoreTest, ConcurrentWritesFailAloneAndTheRestStays) {
  constexpr int kThreads = 8, kEach = 150;
  {
    auto st = Open();
    ASSERT_TRUE(st);
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(st->AddPeer(NewPeer("taken-" + std::to_string(i))));
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Odd threads add peers already there; even ones new peers, each then
          // claimed, and an operator whose name every even thread tries once.
          if (t % 2 == 1) {
            auto r = st->AddPeer(NewPeer("taken-" + std::to_string(i)));
            if (r || !errors::Is(r.error(), ErrExists)) ++wrong;
            continue;
          }
          const std::string id = "new-" + std::to_string(t) + "-" + std::to_string(i);
          if (!st->AddPeer(NewPeer(id))) ++wrong;
          auto c = st->ClaimPeer(id, "host-" + id, "192.0.2.1:1");
          if (!c || !*c) ++wrong;
          if (i == 7) (void)st->AddOperator("shared", "digest-" + std::to_string(t), false);
        }
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  auto st = Open();
  ASSERT_TRUE(st);
  for (int t = 0; t < kThreads; t += 2) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "new-" + std::to_string(t) + "-" + std::to_string(i);
      auto p = st->GetPeer(id);
      ASSERT_TRUE(p && *p) << id;
      EXPECT_EQ((*p)->host_digest, "host-" + id);
    }
  }
  auto ops = st->ListOperators();
  ASSERT_TRUE(ops);
  EXPECT_EQ(
      std::count_if(ops->begin(), ops->end(), [](const Operator& o) { return o.name == "shared"; }),
      1);
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The WAL is copied back into the database file by the store itself once writes
// pause, well before the 1,000 pages at which SQLite would have a commit do it.
TEST_F(SqliteStoreTest, WritesThatPauseAreCheckpointedBesideThem) {
  auto st = Open();
  ASSERT_TRUE(st);
  const off_t before = FileSize(path_);
  for (int i = 0; i < 200; ++i) {
    Peer p = NewPeer("peer-" + std::to_string(i));
    p.ticket_cipher = std::string(300, 't');
    ASSERT_TRUE(st->AddPeer(p));
  }
  // 200 rows of 300 bytes: some 15 pages, all in the WAL until a checkpoint.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileSize(path_) < before + 10 * 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(FileSize(path_), before + 10 * 4096) << "the WAL was not checkpointed";
}

// Writes that never pause still have the WAL copied back as it grows: it keeps to a
// few thousand pages instead of holding every page written.
TEST_F(SqliteStoreTest, TheWalStaysBoundedUnderWritesThatNeverPause) {
  auto st = Open();
  ASSERT_TRUE(st);
  constexpr int kPeers = 8000;  // some 100 MiB of WAL pages without checkpoints
  for (int i = 0; i < kPeers; ++i) {
    Peer p = NewPeer("peer-" + std::to_string(i));
    p.ticket_cipher = std::string(300, 't');
    ASSERT_TRUE(st->AddPeer(p));
  }
  // (The checkpoints' own thread may lag behind the writes on a busy machine.)
  EXPECT_LT(FileSize(path_ + "-wal"), off_t{32} << 20);
  auto peers = st->ListPeers(std::nullopt);
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), static_cast<std::size_t>(kPeers));
}

// What a killed process acknowledged is there after a reopen: the child is
// SIGKILLed after a random number of acknowledgements, at whatever step it is in.
TEST_F(SqliteStoreTest, AcknowledgedWritesSurviveSigkill) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> acks_before_kill(1, 60);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every fifth round kills a writer that is making a new file at once, wherever
    // it is in creating the schema.
    const bool fresh = round % 5 == 0;
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteUntilKilled(path_, round * 100000, fds[1]);
    }
    ::close(fds[1]);
    std::vector<std::string> acked;
    std::string buf;
    std::string line;
    const int kill_after = fresh ? 0 : acks_before_kill(gen);
    while (static_cast<int>(acked.size()) < kill_after && ReadLine(fds[0], buf, line, 30000)) {
      acked.push_back(line);
    }
    ::kill(pid, SIGKILL);
    // What it wrote to the pipe before it died was acknowledged too.
    while (ReadLine(fds[0], buf, line, 30000)) acked.push_back(line);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;
    ASSERT_GE(static_cast<int>(acked.size()), kill_after);

    auto st = Open();
    ASSERT_TRUE(st);
    auto audit = st->ListAudit(1'000'000);
    ASSERT_TRUE(audit);
    std::set<std::string> details;
    for (const AuditEntry& e : *audit) details.insert(e.detail);
    std::set<std::string> removed;
    for (const std::string& a : acked) {
      if (a[0] == 'X') removed.insert(a.substr(2));
    }
    for (const std::string& a : acked) {
      SCOPED_TRACE(a);
      ASSERT_GE(a.size(), 3u);
      const std::string n = a.substr(2);
      const std::string id = "p" + n;
      auto p = st->GetPeer(id);
      ASSERT_TRUE(p);
      switch (a[0]) {
        case 'P':
          EXPECT_TRUE(p->has_value());
          break;
        case 'C':
          ASSERT_TRUE(p->has_value());
          EXPECT_EQ((*p)->host_digest, "host-" + id);
          break;
        case 'S':
          ASSERT_TRUE(p->has_value());
          EXPECT_EQ((*p)->session_id, "s-" + id);
          EXPECT_EQ((*p)->last_seq, 1);
          break;
        case 'E':
          ASSERT_TRUE(p->has_value());
          EXPECT_FALSE((*p)->session_active);
          break;
        case 'R':
          ASSERT_TRUE(p->has_value());
          EXPECT_TRUE((*p)->revoked);
          break;
        case 'A':
          EXPECT_TRUE(details.count("ack " + n));
          break;
        case 'O':
        case 'X': {
          auto op = st->OperatorByTokenDigest("op-digest-" + n);
          ASSERT_TRUE(op);
          if (removed.count(n) != 0) {
            EXPECT_FALSE(op->has_value());
          } else if (std::stoi(n) % 10 != 0) {
            // (One the writer removes next may be gone without that being acknowledged.)
            EXPECT_TRUE(op->has_value());
          }
          break;
        }
        default:
          ADD_FAILURE() << "unknown acknowledgement";
      }
    }
  }
}

}  // namespace
}  // namespace vq::relay::store
