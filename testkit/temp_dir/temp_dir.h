// A folder of a test's own under the temporary directory ($TMPDIR, else
// /tmp), made with mkdtemp and removed with what it holds when the object goes.
#ifndef TESTKIT_TEMP_DIR_TEMP_DIR_H_
#define TESTKIT_TEMP_DIR_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

class TempDir {
 public:
  // The folder's name is `stem` and six random characters. path() is empty
  // when the folder could not be made.
  explicit TempDir(std::string_view stem = "parlune_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit

#endif  // TESTKIT_TEMP_DIR_TEMP_DIR_H_
