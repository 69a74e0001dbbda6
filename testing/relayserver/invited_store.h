// A relay's store as a test starts it: one operator and one invitation of theirs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/relay/files.h"
#include "internal/relay/store/store.h"

namespace vq::relay::testing {

// A SQLite store in `path` holding one operator, "helpdesk" (token "operator-token"),
// and its invitation `peer_id`, not yet claimed, with claim token "claim-token" and an
// hour to run; nullptr (with the failure reported) when the store could not be made.
inline std::shared_ptr<store::Store> StoreWithInvitation(const std::string& path,
                                                         const std::string& peer_id) {
  auto opened = store::OpenSQLite(path);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  std::shared_ptr<store::Store> st = std::move(*opened);
  auto op = st->AddOperator("helpdesk", TokenDigest("operator-token"), false);
  EXPECT_TRUE(op);
  if (!op) return nullptr;
  store::Peer p;
  p.peer_id = peer_id;
  p.operator_id = op->id;
  p.claim_digest = TokenDigest("claim-token");
  p.invite_expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto added = st->AddPeer(p);
  EXPECT_TRUE(added);
  if (!added) return nullptr;
  return st;
}

}  // namespace vq::relay::testing
