// A scratch directory for a test, removed with everything in it when the object goes.
//
//   vq::testing::TempDir tmp("vq-intake-");
//   WriteSomething(tmp.Join("states/invite.json"));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::testing {

class TempDir {
 public:
  // A new directory, readable only by its owner, under the system's temporary
  // directory, named `prefix` and random letters. A test cannot go on without it, so
  // failing to make one ends the process with the reason.
  explicit TempDir(std::string_view prefix = "vq-test-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path in UTF-8, and as a path object.
  const std::string& path() const { return path_; }
  std::filesystem::path Root() const;
  // A path inside it (the name may hold several components); nothing is created.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vq::testing
