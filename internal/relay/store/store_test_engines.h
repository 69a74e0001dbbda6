// The database engines the store's tests run against, each with a fresh database
// per test and a way to reach it without the store (as another program, or an
// older or newer relay, would).
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/relay/store/store.h"
#include "testing/postgres/postgres.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay::store {

class SqliteEngine {
 public:
  static constexpr const char* kName = "SQLite";
  // A text may hold any byte.
  static constexpr bool kKeepsNul = true;

  std::string Unavailable() const { return {}; }
  void SetUp() {}
  Result<std::unique_ptr<Store>> Open() const { return OpenSQLite(path_); }
  // What an error about the database names.
  std::string Where() const { return path_; }

  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  // The first column of the first row, or -1.
  std::int64_t Int(const std::string& sql) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t out = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
    }
    EXPECT_NE(out, -1) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  // The query that counts the tables whose names are in `list` ("'a', 'b'").
  static std::string CountTables(const std::string& list) {
    return "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN (" + list + ")";
  }

  const std::string& path() const { return path_; }

 private:
  testing::TempDir tmp_{"vq-relay-store-"};
  std::string path_ = tmp_.Join("relay.db");
};

class PostgresEngine {
 public:
  static constexpr const char* kName = "PostgreSQL";
  // Its text type holds no NUL byte.
  static constexpr bool kKeepsNul = false;

  std::string Unavailable() const { return testpg::Server::Unavailable(); }
  void SetUp() {
    auto pg = testpg::Server::Start();
    ASSERT_TRUE(pg) << pg.error().message();
    server_ = std::move(*pg);
    Status db = server_->CreateDatabase("relay");
    ASSERT_TRUE(db) << db.error().message();
  }
  Result<std::unique_ptr<Store>> Open() const { return OpenPostgres(ConnInfo()); }
  std::string Where() const { return "127.0.0.1:" + std::to_string(server_->port()) + "/relay"; }
  std::string ConnInfo() const { return server_->ConnInfo("relay"); }

  void Exec(const std::string& sql) const {
    PGconn* c = PQconnectdb(ConnInfo().c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string msg = PQresultErrorMessage(r);
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    PQfinish(c);
    ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << msg;
  }
  std::int64_t Int(const std::string& sql) const {
    PGconn* c = PQconnectdb(ConnInfo().c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::int64_t out = -1;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = std::stoll(PQgetvalue(r, 0, 0));
    }
    EXPECT_NE(out, -1) << sql << ": " << PQresultErrorMessage(r) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return out;
  }
  static std::string CountTables(const std::string& list) {
    return "SELECT COUNT(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
           "tablename IN (" +
           list + ")";
  }

  testpg::Server& server() const { return *server_; }

 private:
  std::unique_ptr<testpg::Server> server_;
};

struct EngineNames {
  template <typename E>
  static std::string GetName(int) {
    return E::kName;
  }
};

using Engines = ::testing::Types<SqliteEngine, PostgresEngine>;

// A fresh database of engine E per test; skipped where E cannot run.
template <typename E>
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = engine_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
    engine_.SetUp();
  }

  std::unique_ptr<Store> Open() {
    auto st = engine_.Open();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }

  E engine_;
};

}  // namespace vq::relay::store
