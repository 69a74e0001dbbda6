// A PostgreSQL server of the machine's own installation, started for a test in a
// scratch folder: a new cluster, listening on a free loopback port and on a unix
// socket in that folder, trusting every local connection. Stopped and removed with
// the object.
//
// PostgreSQL refuses to run as root: under root the cluster belongs to the system
// user `postgres` (the package makes it) and its programs run as that user.
//
//   if (std::string why = testpg::Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto pg = testpg::Server::Start();
//   ASSERT_TRUE(pg) << pg.error().message();
//   ASSERT_TRUE((*pg)->CreateDatabase("relay"));
//   auto st = store::OpenPostgres((*pg)->ConnInfo("relay"));
//
// The server is a child of the thread that started it and gets SIGQUIT (its
// immediate shutdown) when that thread ends, so a test that crashes leaves no
// server behind: start it from the thread that runs the test. Not for several
// threads at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::testpg {

struct Options {
  // Off by default: a test's data need not survive the machine, and syncing costs
  // every test time. On for measurements against engines that do sync.
  bool fsync = false;
};

class Server {
 public:
  // Why no server can be started here (no PostgreSQL 15 binaries; root without a
  // `postgres` user), or empty when one can. The binaries' folder is
  // $VQ_POSTGRES_BIN, or Debian's /usr/lib/postgresql/15/bin.
  static std::string Unavailable();

  static Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // libpq's conninfo for a database of this server, over loopback TCP.
  std::string ConnInfo(std::string_view dbname) const;
  // A new, empty database (the name: lower-case letters, digits, '_').
  Status CreateDatabase(std::string_view name);

  // Stops the server as an administrator would (a fast shutdown: clients are cut
  // off, committed data kept); Resume starts it again on the same data and port.
  Status Stop();
  // Ends the server at once (its immediate shutdown: no checkpoint, so the next
  // start recovers from the log, as after a crash); committed data is kept.
  Status Kill();
  Status Resume();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // The scratch folder: the cluster in data/, the server's log in server.log.
  const std::string& dir() const { return dir_.path(); }

 private:
  Server(Options options, testing::TempDir dir);
  Status launch();
  Status waitExit();

  const Options options_;
  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vq::testpg
