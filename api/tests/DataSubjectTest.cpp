/*
 * Tests a data subject on top of a real frame pool: publishing, copy and size requests, frame
 * callbacks and the observer list. A buffer is marked written, filled and published; the subject
 * then drops its reference on the previous frame, takes one on the new frame, runs the callbacks
 * in order and notifies the observers last. The pool is a process-wide singleton, so each test
 * destroys it before and after, which also makes the first handle 0. Callbacks are plain functions
 * and reach their test's log through a global pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestModules.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using testmodules::TestModule;

namespace {

// A module output of four elements: an int, 16 bytes, one the pool gives no block (flag set) and one
// whose block could not be allocated.
class DataSubjectTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Starts from an empty pool, so the group registered below gets base handle 0; the event names
    // expected later, such as A0 and B2, depend on it.
    FrameBufferPool::DestroyInstance();
    const ElementDescriptor list[] = {{0, MakeElementCode(kElementInteger, 0), &m_sizes[0], nullptr},
                                      {0, MakeElementCode(kElementImage8, 1), &m_sizes[1], nullptr},
                                      {1, MakeElementCode(kElementFloatData, 2), &m_sizes[2], m_external},
                                      {0, MakeElementCode(kElementFloatData, 3), &m_sizes[3], nullptr}};
    // The descriptors carry pointers to m_sizes, not values, so a test that changes m_sizes
    // changes what the pool reports as an element's size.
    m_base = pool()->RegisterGroup(list, 4);
  }
  void TearDown() override { FrameBufferPool::DestroyInstance(); }

  FrameBufferPool* pool() { return FrameBufferPool::Instance(); }
  SubjectType& subject() { return *m_owner.dataSubject(); }

  // Fills buffer `handle` with the value and bytes value, value + 1, ... and publishes it.
  void publishFilled(FrameHandle handle, uint8_t value)
  {
    // Must come before publish: the pool takes no reference on a buffer that is still free, so an
    // unmarked one would never become published.
    ASSERT_TRUE(pool()->MarkWritten(handle));
    const int32_t asInt = value;
    std::memcpy(pool()->GetElementPointer(handle, 0), &asInt, 4);
    auto* bytes = static_cast<uint8_t*>(pool()->GetElementPointer(handle, 1));
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(value + i);
    subject().publish(handle);
  }

  // The -1 is what makes the last element's block allocation fail, leaving its data null.
  int32_t m_sizes[4] = {4, 16, 8, -1};
  unsigned char m_external[8] = {};
  int m_base = -1;
  TestModule m_owner{"Owner"};
};

// With no frame published the current handle is -1, which the pool rejects, so a request fails
// with 1. A count of 0 succeeds before the handle or the pool is looked at.
TEST_F(DataSubjectTest, RequestsBeforeTheFirstPublishFail)
{
  int32_t size = 4;
  int value = 0;
  DataElementRequest request{&value, 0, &size};
  EXPECT_EQ(subject().currentFrame(), -1);
  EXPECT_EQ(subject().GetMultiData(&request, 0), 0);
  EXPECT_EQ(subject().GetMultiData(&request, 1), 1);
  EXPECT_EQ(subject().GetMultiDataSize(&request, 0), 0);
  EXPECT_EQ(subject().GetMultiDataSize(&request, 1), 1);
  // A failed size query leaves the request's own size pointer in place.
  EXPECT_EQ(request.size, &size);
  EXPECT_EQ(subject().GetMultiData(nullptr, 2), 1);
}

// Each case: the requests (element index, the size integer's value or none, whether a destination is
// given), the answer, and how many bytes each request's destination received.
TEST_F(DataSubjectTest, CopyRequestsFollowTheElementRules)
{
  publishFilled(m_base + 1, 10);
  // Marks a request whose size pointer is null; it differs from -5, which is passed through a real
  // pointer to test a negative size.
  constexpr int32_t kNoSize = -99;
  struct Request {
    uint16_t index;
    int32_t size;
    bool destination;
    int copied;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    int result;
  };
  // A flagged element sets the answer to 1 and the loop goes on, and later successes do not reset
  // it. Missing data or an unknown index ends the loop: what was copied before stays, and the
  // requests after it are not touched.
  const Case cases[] = {
      {"whole element", {{1, 16, true, 16}}, 0},
      {"fewer bytes than the element", {{1, 8, true, 8}}, 0},
      {"more bytes than the element", {{1, 64, true, 16}}, 0},
      {"null destination copies nothing", {{1, 16, false, 0}, {0, 4, true, 4}}, 0},
      {"no-buffer flag answers 1 and goes on", {{2, 8, true, 0}, {0, 4, true, 4}}, 1},
      {"element without data stops with 13", {{0, 4, true, 4}, {3, 4, true, 0}, {1, 16, true, 0}}, 13},
      {"unknown index stops with 1", {{0, 4, true, 4}, {9, 4, true, 0}, {1, 16, true, 0}}, 1},
      {"no size integer copies nothing", {{1, kNoSize, true, 0}}, 0},
      {"negative size copies nothing", {{1, -5, true, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.requests.size();
    // 64 bytes cover the largest request, and 0xee occurs in no source element, so a byte too many
    // or too few shows up.
    std::vector<std::vector<uint8_t>> destinations(n, std::vector<uint8_t>(64, 0xee));
    // Sized once up front because the requests keep pointers into it; growing it later could move
    // the integers.
    std::vector<int32_t> sizes(n);
    std::vector<DataElementRequest> requests(n);
    for (size_t i = 0; i < n; ++i) {
      const Request& r = c.requests[i];
      sizes[i] = r.size;
      requests[i] = {r.destination ? destinations[i].data() : nullptr, r.index,
                     r.size == kNoSize ? nullptr : &sizes[i]};
    }
    EXPECT_EQ(subject().GetMultiData(requests.data(), static_cast<int>(n)), c.result);
    for (size_t i = 0; i < n; ++i) {
      // Can be null, for the unknown index or the element without data; those cases expect 0
      // copied bytes, so it is not read then.
      const uint8_t* source =
          static_cast<const uint8_t*>(pool()->GetElementPointer(m_base + 1, c.requests[i].index));
      const int copied = c.requests[i].copied;
      for (int b = 0; b < 64; ++b) {
        if (b < copied) {
          ASSERT_EQ(destinations[i][b], source[b]) << "request " << i << " byte " << b;
        } else {
          ASSERT_EQ(destinations[i][b], 0xee) << "request " << i << " byte " << b;
        }
      }
    }
  }
}

TEST_F(DataSubjectTest, CopiesNeverReadPastThePoolsBlock)
{
  publishFilled(m_base, 1);
  // The host holds a pointer to the module's size integer and could raise it.
  m_sizes[1] = 4096;
  // As large as the request, so that a copy that ignored the block's capacity would show in the
  // bytes after the first 16.
  std::vector<uint8_t> destination(4096, 0xee);
  int32_t size = 4096;
  DataElementRequest request{destination.data(), 1, &size};
  // The copy length is the smallest of three: 4096 requested, 4096 claimed by the element and 16
  // in the block, so 16.
  EXPECT_EQ(subject().GetMultiData(&request, 1), 0);
  // The last copied byte is 1 + 15 = 16, and the one after it keeps its fill value.
  EXPECT_EQ(destination[15], 16);
  EXPECT_EQ(destination[16], 0xee);
}

TEST_F(DataSubjectTest, SizeQueryPointsRequestsAtTheElementsOwnSize)
{
  publishFilled(m_base + 2, 3);
  int32_t mine = 1;
  // Index 9 does not exist, so the query stops there: the first request is redirected to the
  // element's size, and the third, though valid, keeps its own.
  DataElementRequest requests[3] = {{nullptr, 0, &mine}, {nullptr, 9, &mine}, {nullptr, 1, &mine}};
  EXPECT_EQ(subject().GetMultiDataSize(requests, 3), 1);
  EXPECT_EQ(requests[0].size, &m_sizes[0]);  // done before the failing one
  EXPECT_EQ(requests[1].size, &mine);
  EXPECT_EQ(requests[2].size, &mine);

  // A request filled by the size query copies exactly the element.
  uint8_t destination[32];
  std::memset(destination, 0xee, sizeof destination);
  DataElementRequest copy{destination, 1, &mine};
  // Replaces the size of 1 with a pointer to the element's 16; without this step the copy below
  // would stop after one byte.
  ASSERT_EQ(subject().GetMultiDataSize(&copy, 1), 0);
  EXPECT_EQ(copy.size, &m_sizes[1]);
  EXPECT_EQ(subject().GetMultiData(&copy, 1), 0);
  EXPECT_EQ(destination[0], 3);
  // The last of the 16 bytes: 3 + 15.
  EXPECT_EQ(destination[15], 18);
  EXPECT_EQ(destination[16], 0xee);
}

TEST_F(DataSubjectTest, PublishingMovesTheSubjectsReference)
{
  // There is no earlier frame to release, so the subject's own reference is the only one and the
  // count is 1.
  publishFilled(m_base, 1);
  int32_t state, refs;
  ASSERT_TRUE(pool()->GetBufferState(m_base, &state, &refs));
  EXPECT_EQ(state, kBufferPublished);
  EXPECT_EQ(refs, 1);

  publishFilled(m_base + 1, 2);
  ASSERT_TRUE(pool()->GetBufferState(m_base, &state, &refs));
  // The subject held the last reference on the first buffer, so publishing the second one frees
  // it.
  EXPECT_EQ(state, kBufferFree);
  EXPECT_EQ(subject().currentFrame(), m_base + 1);

  // A reader that takes the current frame holds it past the next publish.
  const FrameHandle held = subject().acquireCurrentFrame();
  EXPECT_EQ(held, m_base + 1);
  publishFilled(m_base, 3);
  ASSERT_TRUE(pool()->GetBufferState(held, &state, &refs));
  EXPECT_EQ(state, kBufferPublished);
  EXPECT_EQ(refs, 1);
  pool()->Release(held);
  ASSERT_TRUE(pool()->GetBufferState(held, &state, &refs));
  EXPECT_EQ(state, kBufferFree);
}

// ---------------------------------------------------------------------------------------------------
// Frame callbacks

struct CallbackLog {
  std::mutex mutex;
  std::vector<std::string> events;
  SubjectType* subject = nullptr;
  bool subjectLockedDuringCallback = false;
  // A value GetMultiData does not return, so a callback that did not run can be told from one that
  // got an answer.
  int copyResult = -100;
  int copiedValue = -1;

  void add(const std::string& event)
  {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
};
// A frame callback receives nothing but the handle, so the log has to be reachable from outside.
// It is set only while a FrameCallbackTest is running.
CallbackLog* g_log = nullptr;

void callbackA(int handle) { g_log->add("A" + std::to_string(handle)); }
void callbackB(int handle) { g_log->add("B" + std::to_string(handle)); }

void callbackProbesTheLock(int)
{
  // Another thread must find the subject mutex free while the callbacks run: the observers' intake, copy
  // requests and keyframe hand-overs of other threads go on meanwhile, whatever the callback waits for.
  bool locked = false;
  // The probe needs a second thread because the mutex is recursive and would let the publishing
  // thread in even if it were held. Trying instead of locking keeps the join from hanging when the
  // mutex is taken.
  std::thread([&] {
    std::unique_lock<std::recursive_mutex> lock(g_log->subject->mutex(), std::try_to_lock);
    locked = !lock.owns_lock();
  }).join();
  g_log->subjectLockedDuringCallback = locked;
}

void callbackCopiesAndLeaves(int handle)
{
  // Calls back into the subject that is calling it: a copy of the frame handed over, then its own
  // removal; neither may deadlock, and the next callback must still run.
  int value = -1;
  int32_t size = 4;
  DataElementRequest request{&value, 0, &size};
  // Locks the subject mutex, which publish has released before it runs the callbacks.
  g_log->copyResult = g_log->subject->GetMultiData(&request, 1);
  g_log->copiedValue = value;
  // Publish holds the callback mutex on this same thread, and only its being recursive lets the
  // removal through. With the list C, A, the removal moves A to index 0; publish sees a different
  // entry there, does not advance, and calls A next.
  g_log->subject->removeCallback(&callbackCopiesAndLeaves);
  g_log->add("C" + std::to_string(handle));
}

// Logs its notification before the normal intake, so the order of observers and callbacks can be
// read from one list.
class RecordingModule : public TestModule {
public:
  RecordingModule() : TestModule("Recorder") {}
  void receive(Subject* source) override
  {
    g_log->add(std::string("observer:") + source->m_name);
    TestModule::receive(source);
  }
};

class FrameCallbackTest : public DataSubjectTest {
protected:
  void SetUp() override
  {
    DataSubjectTest::SetUp();
    g_log = &m_log;
    m_log.subject = &subject();
  }
  void TearDown() override
  {
    // The log is a member of the fixture and dies with it, so the global must not keep pointing
    // there.
    g_log = nullptr;
    DataSubjectTest::TearDown();
  }
  CallbackLog m_log;
};

TEST_F(FrameCallbackTest, RegistrationAnswers)
{
  EXPECT_EQ(subject().addCallback(nullptr), 1);
  EXPECT_EQ(subject().removeCallback(nullptr), 1);
  EXPECT_EQ(subject().addCallback(&callbackA), 0);
  // The second registration also answers success but adds no entry, which is why the publish below
  // logs A0 only once.
  EXPECT_EQ(subject().addCallback(&callbackA), 0);  // kept once
  // A callback that is not listed answers -1, while a null one answers 1.
  EXPECT_EQ(subject().removeCallback(&callbackB), -1);
  publishFilled(m_base, 1);
  EXPECT_EQ(m_log.events, std::vector<std::string>{"A0"});
  EXPECT_EQ(subject().removeCallback(&callbackA), 0);
  EXPECT_EQ(subject().removeCallback(&callbackA), -1);
  publishFilled(m_base + 1, 2);
  EXPECT_EQ(m_log.events.size(), 1u);
}

TEST_F(FrameCallbackTest, CallbacksRunInOrderWithoutTheSubjectMutexBeforeObservers)
{
  RecordingModule observer;
  observer.link(&subject());
  subject().addCallback(&callbackB);
  subject().addCallback(&callbackProbesTheLock);
  subject().addCallback(&callbackA);
  publishFilled(m_base + 2, 1);
  // The probing callback sits between B and A but writes no event, so its result is checked
  // through the flag instead.
  EXPECT_EQ(m_log.events, (std::vector<std::string>{"B2", "A2", "observer:Owner"}));
  EXPECT_FALSE(m_log.subjectLockedDuringCallback);
  // The observer's intake took a reference of its own.
  EXPECT_EQ(observer.pendingFrame(), m_base + 2);
  // The recorder still holds the frame it was given; it lets go here, before TearDown destroys the
  // pool.
  observer.dropPendingFrame();
}

TEST_F(FrameCallbackTest, CallbackMayCallBackIntoItsSubject)
{
  subject().addCallback(&callbackCopiesAndLeaves);
  subject().addCallback(&callbackA);
  publishFilled(m_base, 42);
  EXPECT_EQ(m_log.copyResult, 0);
  // Read inside the callback, so the new frame was already current when the callbacks ran.
  EXPECT_EQ(m_log.copiedValue, 42);
  EXPECT_EQ(m_log.events, (std::vector<std::string>{"C0", "A0"}));
  publishFilled(m_base + 1, 43);
  // The second publish adds A1 but no C1, since C removed itself during the first.
  EXPECT_EQ(m_log.events, (std::vector<std::string>{"C0", "A0", "A1"}));
}

// ---------------------------------------------------------------------------------------------------
// Observer list

TEST_F(DataSubjectTest, AttachKeepsOneEntryAndDetachReports)
{
  TestModule first("First"), second("Second");
  testing::internal::CaptureStderr();
  subject().attach(&first);
  subject().attach(&second);
  subject().attach(&first);
  // Only the repeated attach prints, and it leaves the list and its order as they were.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Already register\n");
  EXPECT_EQ(subject().observers(), (std::vector<Observer*>{&first, &second}));

  testing::internal::CaptureStderr();
  subject().detach(&first);
  // The text comes in two parts, one before and one after the removal; the name is the subject's,
  // not the observer's, and the count is what is left.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tdetach Owner\t\tOwner remain: 1\t");
  testing::internal::CaptureStderr();
  subject().detach(&first);  // not listed: the messages, nothing removed
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tdetach Owner\t\tOwner remain: 1\t");
  EXPECT_EQ(subject().observers(), std::vector<Observer*>{&second});
}

TEST_F(DataSubjectTest, NotifyRawReachesEveryObserver)
{
  TestModule first("First"), second("Second");
  subject().attach(&first);
  subject().attach(&second);
  const unsigned char colour[4] = {1, 2, 3, 4};
  float posteriors[2] = {0.5f, 0.5f};
  subject().notifyRaw(colour, posteriors);
  for (TestModule* m : {&first, &second}) {
    EXPECT_EQ(m->m_rawReceives.load(), 1);
    // Compares addresses, not contents: notifyRaw hands the caller's pointers to each observer
    // without copying the data.
    EXPECT_EQ(m->m_rawColour, colour);
    EXPECT_EQ(m->m_rawPosteriors, posteriors);
  }
}

}  // namespace
