// Test support: dataset folders in the reader's layout, written into a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace recontest {

class TempFolder {
public:
  TempFolder()
  {
    std::string pattern = ::testing::TempDir() + "quor_dataset_XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempFolder() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Writes an image under a name of any extension: encoded as PNG, then renamed.
inline void WritePng(const std::string& path, const cv::Mat& image)
{
  const std::string png = path + ".tmp.png";
  ASSERT_TRUE(cv::imwrite(png, image)) << png;
  ASSERT_EQ(std::rename(png.c_str(), path.c_str()), 0) << path;
}

inline void WriteText(const std::string& path, const std::string& text)
{
  std::ofstream out(path);
  out << text;
}

}  // namespace recontest
