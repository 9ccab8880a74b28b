/*
 * Checks that ReadRegularFile returns the whole content of a regular file within a size limit and
 * refuses everything else with a status and an empty buffer. The settings reader of Serializer is
 * then put before the same kinds of file, to show that a refusal there becomes two warnings and
 * leaves the fields as they were. The files are made in the test's own folder, and one name is
 * reused from case to case.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "EventCapture.h"
#include "HostileFiles.h"
#include "quorcore/FileRead.h"
#include "quorcore/Serializer.h"

using namespace coretest;
using quortest::HostileKind;

namespace {

class FileReadTest : public EventTest {};

TEST_F(FileReadTest, RegularFilesUpToTheLimitAreReadWhole)
{
  struct Case {
    std::string content;
    size_t limit;
    Quor::FileReadStatus status;
  };
  // The limit is inclusive: with a limit of 16, 16 bytes are read and 17 are refused. An empty
  // file counts as read.
  const Case cases[] = {
      {"", 16, Quor::FileReadStatus::Read},
      {"abc\n", 16, Quor::FileReadStatus::Read},
      {std::string(16, 'x'), 16, Quor::FileReadStatus::Read},  // exactly the limit
      {std::string(17, 'x'), 16, Quor::FileReadStatus::TooLarge},
      {std::string(100000, 'y'), 100000, Quor::FileReadStatus::Read},  // more than one read's chunk
      {std::string(100001, 'y'), 100000, Quor::FileReadStatus::TooLarge},
  };
  for (const Case& c : cases) {
    WriteFile("f.txt", c.content);
    // The old content must go in both outcomes: replaced after a read, emptied after a refusal.
    std::string bytes = "left over";
    EXPECT_EQ(Quor::ReadRegularFile("f.txt", c.limit, bytes), c.status) << c.content.size();
    EXPECT_EQ(bytes, c.status == Quor::FileReadStatus::Read ? c.content : std::string());
  }
}

TEST_F(FileReadTest, SpecialFilesAreRefusedWithoutReading)
{
  // Links are judged by what they lead to, so a link to a FIFO is not regular, while a link to
  // nothing cannot be opened. A plain blocking open of a FIFO waits for a writer, so a reader that
  // did this would hang here rather than fail.
  const struct {
    HostileKind kind;
    Quor::FileReadStatus status;
  } cases[] = {
      {HostileKind::LinkToZero, Quor::FileReadStatus::NotRegular},
      {HostileKind::LinkToRandom, Quor::FileReadStatus::NotRegular},
      {HostileKind::Fifo, Quor::FileReadStatus::NotRegular},
      {HostileKind::LinkToFifo, Quor::FileReadStatus::NotRegular},
      {HostileKind::Directory, Quor::FileReadStatus::NotRegular},
      {HostileKind::DanglingLink, Quor::FileReadStatus::CannotOpen},
      {HostileKind::Oversized, Quor::FileReadStatus::TooLarge},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(quortest::MakeHostile("f", c.kind, 64)) << quortest::HostileName(c.kind);
    std::string bytes;
    EXPECT_EQ(Quor::ReadRegularFile("f", 64, bytes), c.status) << quortest::HostileName(c.kind);
    EXPECT_TRUE(bytes.empty());
  }
  std::string bytes;
  EXPECT_EQ(Quor::ReadRegularFile("absent", 64, bytes), Quor::FileReadStatus::CannotOpen);
  EXPECT_EQ(Quor::FileReadReason(Quor::FileReadStatus::TooLarge, 64), "is larger than 64 bytes");
  EXPECT_EQ(Quor::FileReadReason(Quor::FileReadStatus::NotRegular, 64), "is not a regular file");
}

struct Settings : Quor::Serializer {
  int value = 7;
  // The field is registered by its address, so a successful read changes the member itself.
  Settings() { _AddField(&value, "value"); }
};

// The settings text reader meets the same files: refused with the two warnings of a file that cannot be
// read, and the fields keep their values; a good file read afterwards still works.
TEST_F(FileReadTest, SettingsTextFromASpecialFileChangesNothing)
{
  for (HostileKind kind : quortest::AllHostileKinds()) {
    // The text would set value to 3, as the good file does below, so a 7 afterwards shows that
    // none of it was applied.
    ASSERT_TRUE(quortest::MakeHostile("settings.txt", kind, Quor::kSettingsTextLimit, "value = 3\n"))
        << quortest::HostileName(kind);
    Settings s;
    EXPECT_FALSE(s.DeserializeFromFile("settings.txt")) << quortest::HostileName(kind);
    EXPECT_EQ(s.value, 7);
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 2u) << quortest::HostileName(kind);
    EXPECT_EQ(r[0].code, 18u);
    // The reason depends on the kind: a dangling link counts as not found, an oversized file names
    // the limit of 1048576 bytes (1024 * 1024), and the rest are not regular.
    const std::string expected = kind == HostileKind::DanglingLink ? "File Not Found: settings.txt"
                                 : kind == HostileKind::Oversized
                                     ? "File Not Read: settings.txt is larger than 1048576 bytes"
                                     : "File Not Read: settings.txt is not a regular file";
    EXPECT_EQ(r[0].message, expected);
    // The location is compared as fixed text, number included, so a change to it in the reader has
    // to be repeated here.
    EXPECT_EQ(r[0].location, "Quor::ParamParser::AddParameterFile:72");
    EXPECT_EQ(r[1].message, "Cannot deserialize data from file, use default values");
  }
  WriteFile("good.txt", "value = 3\n");
  Settings s;
  EXPECT_TRUE(s.DeserializeFromFile("good.txt"));
  EXPECT_EQ(s.value, 3);
}

}  // namespace
