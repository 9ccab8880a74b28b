#include "quorkx/FrameBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

class FrameBufferPoolTest : public ::testing::Test {
protected:
  void SetUp() override { FrameBufferPool::DestroyInstance(); }
  void TearDown() override { FrameBufferPool::DestroyInstance(); }

  FrameBufferPool* pool() { return FrameBufferPool::Instance(); }

  // A group of three plain elements of 16, 0 and 8 bytes.
  int registerPlainGroup()
  {
    m_descriptors = {{0, MakeElementCode(kElementImage8, 0), &m_sizes[0], nullptr},
                     {0, MakeElementCode(kElementScalar, 1), &m_sizes[1], nullptr},
                     {0, MakeElementCode(kElementFloatData, 2), &m_sizes[2], nullptr}};
    return pool()->RegisterGroup(m_descriptors.data(), static_cast<uint16_t>(m_descriptors.size()));
  }

  std::pair<int32_t, int32_t> stateOf(FrameHandle handle)
  {
    int32_t state = -9, refs = -9;
    EXPECT_TRUE(pool()->GetBufferState(handle, &state, &refs)) << handle;
    return {state, refs};
  }

  static std::pair<int32_t, int32_t> state(int32_t s, int32_t refs) { return {s, refs}; }

  int32_t m_sizes[3] = {16, 0, 8};
  std::vector<ElementDescriptor> m_descriptors;
};

TEST_F(FrameBufferPoolTest, GroupsGetBaseHandlesInRegistrationOrder)
{
  EXPECT_EQ(registerPlainGroup(), 0);
  EXPECT_EQ(registerPlainGroup(), 100);
  EXPECT_EQ(registerPlainGroup(), 200);
  EXPECT_EQ(pool()->GroupCount(), 3);
  for (FrameHandle handle : {0, 1, 2, 100, 202}) {
    EXPECT_NE(pool()->GetElementPointer(handle, 0), nullptr) << handle;
  }
}

TEST_F(FrameBufferPoolTest, InvalidHandlesAreRejectedByEveryBufferOperation)
{
  registerPlainGroup();
  ASSERT_TRUE(pool()->MarkWritten(0));
  pool()->AddRef(0);  // buffer 0 published once, so a stray AddRef or Release would show

  for (FrameHandle handle : {-1, 3, 50, 99, 100, 101, -100, 300, -2147483647 - 1}) {
    SCOPED_TRACE(handle);
    ElementDescriptor descriptor;
    EXPECT_FALSE(pool()->MarkWritten(handle));
    EXPECT_EQ(pool()->GetElementPointer(handle, 0), nullptr);
    EXPECT_FALSE(pool()->GetElementDescriptor(handle, 0, &descriptor));
    pool()->AddRef(handle);
    pool()->Release(handle);
    EXPECT_EQ(stateOf(0), state(kBufferPublished, 1));
    EXPECT_EQ(stateOf(1), state(kBufferFree, 0));
    EXPECT_EQ(stateOf(2), state(kBufferFree, 0));
  }
}

TEST_F(FrameBufferPoolTest, AcquireUsesOnlyTheGroupPartOfItsHandle)
{
  registerPlainGroup();
  int out = -7;
  EXPECT_TRUE(pool()->AcquireFreeBuffer(3, &out));  // 3 / 100 is group 0
  EXPECT_EQ(out, 0);
  out = -7;
  EXPECT_FALSE(pool()->AcquireFreeBuffer(100, &out));  // no group 1
  EXPECT_EQ(out, -7);
  // Acquiring does not take the buffer: the owner is the only one to acquire from its group.
  EXPECT_TRUE(pool()->AcquireFreeBuffer(0, &out));
  EXPECT_EQ(out, 0);
  ASSERT_TRUE(pool()->MarkWritten(0));
  EXPECT_TRUE(pool()->AcquireFreeBuffer(0, &out));
  EXPECT_EQ(out, 1);
}

// One buffer through its states: each step, what it answers and the state and count after it.
TEST_F(FrameBufferPoolTest, ReferenceCountingFollowsTheStateTable)
{
  registerPlainGroup();
  enum Op { kMark, kAddRef, kRelease };
  struct Step {
    Op op;
    bool markResult;
    int32_t state;
    int32_t refs;
  };
  const Step steps[] = {
      {kAddRef, false, kBufferFree, 0},       // a free buffer cannot be referenced
      {kRelease, false, kBufferFree, 0},      // nor released
      {kMark, true, kBufferWritten, 0},       // free -> written
      {kMark, false, kBufferWritten, 0},      // only a free buffer can be marked
      {kRelease, false, kBufferWritten, 0},   // a written buffer is not released
      {kAddRef, false, kBufferPublished, 1},  // written -> published, count 1
      {kAddRef, false, kBufferPublished, 2},  {kMark, false, kBufferPublished, 2},
      {kRelease, false, kBufferPublished, 1}, {kRelease, false, kBufferFree, 0},  // the last reader frees it
      {kRelease, false, kBufferFree, 0},  // a third release does nothing
      {kMark, true, kBufferWritten, 0},   // and the owner can fill it again
  };
  const FrameHandle handle = 1;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    switch (step.op) {
      case kMark:
        EXPECT_EQ(pool()->MarkWritten(handle), step.markResult);
        break;
      case kAddRef:
        pool()->AddRef(handle);
        break;
      case kRelease:
        pool()->Release(handle);
        break;
    }
    EXPECT_EQ(stateOf(handle), state(step.state, step.refs));
  }
  EXPECT_EQ(stateOf(0).first, kBufferFree);
  EXPECT_EQ(stateOf(2).first, kBufferFree);
}

TEST_F(FrameBufferPoolTest, NoFreeBufferUntilAReaderLetsGo)
{
  registerPlainGroup();
  registerPlainGroup();  // a second group is not touched by the first one's traffic
  int handle = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool()->AcquireFreeBuffer(handle, &handle));
    ASSERT_TRUE(pool()->MarkWritten(handle));
    pool()->AddRef(handle);
  }
  int out = -7;
  EXPECT_FALSE(pool()->AcquireFreeBuffer(handle, &out));
  EXPECT_EQ(out, -7);
  EXPECT_TRUE(pool()->AcquireFreeBuffer(100, &out));
  EXPECT_EQ(out, 100);

  pool()->Release(1);
  EXPECT_TRUE(pool()->AcquireFreeBuffer(handle, &out));
  EXPECT_EQ(out, 1);
}

TEST_F(FrameBufferPoolTest, EveryBufferOwnsItsBlocksAndSharesTheModulesSizes)
{
  registerPlainGroup();
  std::set<void*> blocks;
  for (FrameHandle handle : {0, 1, 2}) {
    for (uint16_t i = 0; i < 3; ++i) {
      ElementDescriptor descriptor;
      int32_t capacity = -1;
      ASSERT_TRUE(pool()->GetElementBlock(handle, i, &descriptor, &capacity));
      EXPECT_EQ(descriptor.code, m_descriptors[i].code);
      EXPECT_EQ(descriptor.size, &m_sizes[i]);  // the module's own integer
      EXPECT_EQ(capacity, m_sizes[i]);
      // Zero-length blocks are real blocks too, distinct from each other.
      ASSERT_NE(descriptor.data, nullptr);
      EXPECT_EQ(descriptor.data, pool()->GetElementPointer(handle, i));
      blocks.insert(descriptor.data);
    }
    ElementDescriptor descriptor;
    EXPECT_FALSE(pool()->GetElementDescriptor(handle, 3, &descriptor));
    EXPECT_EQ(pool()->GetElementPointer(handle, 3), nullptr);
  }
  EXPECT_EQ(blocks.size(), 9u);
  // Blocks are usable to their full size.
  std::memset(pool()->GetElementPointer(2, 0), 0xab, 16);
  std::memset(pool()->GetElementPointer(2, 2), 0xcd, 8);
}

TEST_F(FrameBufferPoolTest, ElementsWithoutAPoolBlockKeepTheModulesPointer)
{
  int external = 5;
  int32_t sizes[2] = {4, -1};
  const ElementDescriptor list[] = {{1, MakeElementCode(kElementInteger, 0), &sizes[0], &external},
                                    {0, MakeElementCode(kElementInteger, 1), &sizes[1], nullptr}};
  ASSERT_EQ(pool()->RegisterGroup(list, 2), 0);
  for (FrameHandle handle : {0, 1, 2}) {
    ElementDescriptor descriptor;
    int32_t capacity = -1;
    ASSERT_TRUE(pool()->GetElementBlock(handle, 0, &descriptor, &capacity));
    EXPECT_EQ(descriptor.data, &external);
    EXPECT_EQ(capacity, 0);
    // A block that cannot be allocated stays null.
    ASSERT_TRUE(pool()->GetElementBlock(handle, 1, &descriptor, &capacity));
    EXPECT_EQ(descriptor.data, nullptr);
  }
}

TEST_F(FrameBufferPoolTest, DestroyedPoolStartsAgainAtGroupZero)
{
  registerPlainGroup();
  registerPlainGroup();
  FrameBufferPool::DestroyInstance();
  EXPECT_EQ(FrameBufferPool::Existing(), nullptr);
  EXPECT_EQ(registerPlainGroup(), 0);
  EXPECT_EQ(pool()->GroupCount(), 1);
}

TEST_F(FrameBufferPoolTest, ConcurrentFirstUseCreatesOnePool)
{
  std::vector<FrameBufferPool*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = FrameBufferPool::Instance(); });
  }
  for (auto& thread : threads) thread.join();
  for (FrameBufferPool* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
