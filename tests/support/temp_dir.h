// A fresh folder per test, removed with everything in it.
#pragma once

#include <string>

namespace tv::test {

// Made under $TMPDIR (or /tmp); a folder that cannot be made aborts the test
// run, since nothing after it could mean anything.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tv::test
