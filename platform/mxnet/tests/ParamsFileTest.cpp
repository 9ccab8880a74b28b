// The NDArray list format: what we write reads back, the older array records read too, and every
// truncation is refused (never read past the end).
#include <gtest/gtest.h>

#include <cstring>

#include "MXNetFiles.h"

namespace {

template <class T>
void Put(std::string& s, T v)
{
  s.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

TEST(ParamsFile, RoundTripAndEveryTruncationRefused)
{
  quormx::NamedArrays arrays = {{"arg:w", {{2, 3}, {1, 2, 3, 4, 5, 6}}}, {"aux:m", {{4}, {0.5f, -1, 2, 8}}}};
  const std::string bytes = quormx::WriteParams(arrays);
  quormx::NamedArrays back;
  std::string error;
  ASSERT_TRUE(quormx::ReadParams(bytes.data(), bytes.size(), back, error)) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, "arg:w");
  EXPECT_EQ(back[0].second.shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(back[1].second.data, arrays[1].second.data);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<char> copy(bytes.begin(), bytes.begin() + cut);  // exact-size heap block: ASan sees overreads
    EXPECT_FALSE(quormx::ReadParams(copy.data(), copy.size(), back, error)) << "cut at " << cut;
  }
}

TEST(ParamsFile, OlderRecordsAndElementTypes)
{
  // Oldest record: 32-bit shape, no magic; then a version 1 record of float64; then float16.
  std::string s;
  Put<uint64_t>(s, 0x112);
  Put<uint64_t>(s, 0);
  Put<uint64_t>(s, 3);
  Put<uint32_t>(s, 1);
  Put<uint32_t>(s, 2);
  Put<int32_t>(s, 1), Put<int32_t>(s, 0), Put<int32_t>(s, 0);
  Put<float>(s, 1.5f), Put<float>(s, -2.f);
  Put<uint32_t>(s, 0xF993FAC8u);
  Put<uint32_t>(s, 1);
  Put<int64_t>(s, 1);
  Put<int32_t>(s, 1), Put<int32_t>(s, 0), Put<int32_t>(s, 1);
  Put<double>(s, 0.25);
  Put<uint32_t>(s, 0xF993FAC9u);
  Put<int32_t>(s, 0);
  Put<uint32_t>(s, 1);
  Put<int64_t>(s, 2);
  Put<int32_t>(s, 1), Put<int32_t>(s, 0);
  const size_t flag = s.size();
  Put<int32_t>(s, 2);
  Put<uint16_t>(s, 0x3C00), Put<uint16_t>(s, 0xC000);  // 1.0, -2.0
  Put<uint64_t>(s, 3);
  for (const char* n : {"arg:a", "arg:b", "arg:c"}) {
    Put<uint64_t>(s, std::strlen(n));
    s += n;
  }
  quormx::NamedArrays back;
  std::string error;
  ASSERT_TRUE(quormx::ReadParams(s.data(), s.size(), back, error)) << error;
  EXPECT_EQ(back[0].second.data, (std::vector<float>{1.5f, -2.f}));
  EXPECT_EQ(back[1].second.data, (std::vector<float>{0.25f}));
  EXPECT_EQ(back[2].second.data, (std::vector<float>{1.f, -2.f}));

  // An element type we do not read (int8 is 5) is refused by name.
  std::string bad = s;
  bad[flag] = 5;
  EXPECT_FALSE(quormx::ReadParams(bad.data(), bad.size(), back, error));
  EXPECT_NE(error.find("element type 5"), std::string::npos) << error;
}

}  // namespace

namespace {

// A list that declares more arrays than any network has, each of the smallest record (an empty array of
// the oldest kind, 4 bytes), is refused before anything is allocated for them; up to the limit it reads.
TEST(ParamsFile, ArrayCountBeyondAnyNetworkIsRefused)
{
  for (const uint64_t count : {uint64_t(1) << 20, (uint64_t(1) << 20) + 1}) {
    std::string bytes;
    Put<uint64_t>(bytes, 0x112);
    Put<uint64_t>(bytes, 0);
    Put<uint64_t>(bytes, count);
    bytes.append(count * 4, '\0');  // ndim 0: no shape, no data
    Put<uint64_t>(bytes, count);
    bytes.append(count * 8, '\0');  // empty names
    quormx::NamedArrays back;
    std::string error;
    const bool read = quormx::ReadParams(bytes.data(), bytes.size(), back, error);
    EXPECT_EQ(read, count <= (uint64_t(1) << 20)) << count << ": " << error;
    EXPECT_EQ(error, read ? std::string() : "array count out of range");
  }
}

}  // namespace
