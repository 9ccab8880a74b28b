/*
 * Checks the Util helpers that split and rewrite path text and that create directory chains. The
 * text helpers are compared by value, largely through tables whose loop prints the failing input;
 * directory creation is judged by asking the file system afterwards. The directory tests build
 * below the current folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "EventCapture.h"
#include "quorcore/PathUtil.h"

namespace {

// A missing path gives false as well: when stat fails, the expression ends before the unset s is
// read.
bool IsDir(const std::string& p)
{
  struct stat s;
  return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

using Pieces = std::vector<std::string>;

}  // namespace

class PathUtilTest : public ::testing::Test {
protected:
  coretest::TestFolder m_folder;
};

TEST_F(PathUtilTest, SplitDropsEmptyPieces)
{
  struct Case {
    std::string text, sep;
    Pieces pieces;
  };
  // In "a::b::::c" two separators meet, and the empty piece between them is dropped. An empty text
  // still gives one empty piece, while separators alone give none.
  const std::vector<Case> cases = {
      {"models//scene/", "/", {"models", "scene"}},
      {"/", "/", {}},
      {"///", "/", {}},
      {"", "/", {""}},
      {"a", "/", {"a"}},
      {"a::b::::c", "::", {"a", "b", "c"}},
      {"a:b", "::", {"a:b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Util::split(c.text, c.sep), c.pieces) << c.text;
  EXPECT_EQ(Util::SplitPath("/x/y"), (Pieces{"x", "y"}));
}

TEST_F(PathUtilTest, SplitWithEmptySeparatorReportsAndKeepsTheText)
{
  testing::internal::CaptureStdout();
  EXPECT_EQ(Util::split("abc", ""), (Pieces{"abc"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR! Util::split: empty separator\n");
}

TEST_F(PathUtilTest, ReplaceAllAndSlashes)
{
  // The scan runs left to right without overlap: the first two letters become b, the third stays.
  EXPECT_EQ(Util::ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Util::ReplaceAll("abcabc", "bc", "X"), "aXaX");
  EXPECT_EQ(Util::ReplaceAll("abc", "", "X"), "abc");
  EXPECT_EQ(Util::ReplaceAll("", "a", "X"), "");
  EXPECT_EQ(Util::NormalizeSlashes("C:\\export\\scene\\mesh.obj"), "C:/export/scene/mesh.obj");
}

TEST_F(PathUtilTest, FileNameAndDirectory)
{
  struct Case {
    std::string path, name, dir;
  };
  // The directory is the path with the last occurrence of its name cut out: out/mesh/mesh leaves
  // out/mesh/, and a/b/ leaves a//.
  const std::vector<Case> cases = {
      {"C:\\export\\scene\\mesh", "mesh", "C:\\export\\scene\\"},
      {"out/mesh/mesh", "mesh", "out/mesh/"},
      {"a/b/", "b", "a//"},
      {"mesh", "mesh", ""},
      {"", "", ""},
      {"/abs/dir/file.ply", "file.ply", "/abs/dir/"},
      {"mixed\\dir/file", "file", "mixed\\dir/"},
      {"///", "", "///"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Util::GetFileName(c.path), c.name) << c.path;
    EXPECT_EQ(Util::GetDirectory(c.path), c.dir) << c.path;
  }
}

TEST_F(PathUtilTest, CreateDirectoriesMakesEveryLevelAndToleratesExistingOnes)
{
  Util::CreateDirectories("lvl1/lvl2\\lvl3");
  EXPECT_TRUE(IsDir("lvl1"));
  EXPECT_TRUE(IsDir("lvl1/lvl2"));
  EXPECT_TRUE(IsDir("lvl1/lvl2/lvl3"));
  Util::CreateDirectories("lvl1/lvl2/lvl3/");
  EXPECT_TRUE(IsDir("lvl1/lvl2/lvl3"));
}

// An absolute path is created where it names, not below the working folder.
TEST_F(PathUtilTest, CreateDirectoriesKeepsAnAbsolutePathAbsolute)
{
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string root = std::string(cwd) + "/absolute_root";
  const std::string cwdText(cwd);
  // Without its leading slash the folder becomes a relative path: /w/t gives /w/t/w/t here.
  const std::string misplaced = cwdText + "/" + cwdText.substr(1);  // where a relative chain would land
  Util::CreateDirectories(root + "/a/b");
  EXPECT_TRUE(IsDir(root + "/a/b"));
  // Without the leading separator the chain would have been built below the working folder.
  EXPECT_FALSE(IsDir(misplaced));
}
