/*
 * Exercises the hook through which an outside consumer receives image pairs and depth and sends
 * rotations back. A frame is pushed first, then the disparity with the same sequence number, which
 * is turned into depth and announced to the attached sinks; rotations take the opposite way
 * through the output subject. The input keeps a single pending frame, so the order of the pushes
 * decides what each call returns. The last tests take an installed hook apart and check what its
 * sources and sink are left with.
 */
#include "quorkx/OnFlyHook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kWidth = 4, kHeight = 2, kPixels = kWidth * kHeight;
// 4 x 2 pixels of four bytes each make 32 bytes, the smallest input PushFrame accepts for this
// size.
constexpr uint32_t kImageBytes = kPixels * 4;

// Four-channel test images whose pixel p is (p, p + 10, p + 20, 255), plus an offset per image.
std::vector<unsigned char> image(unsigned char offset)
{
  // The offset tells left from right: with 0 and 100, pixel 1 starts with 1 in one image and 101
  // in the other, so swapped images would show.
  std::vector<unsigned char> bytes(kImageBytes);
  for (int p = 0; p < kPixels; ++p) {
    bytes[4 * p + 0] = static_cast<unsigned char>(offset + p);
    bytes[4 * p + 1] = static_cast<unsigned char>(offset + p + 10);
    bytes[4 * p + 2] = static_cast<unsigned char>(offset + p + 20);
    bytes[4 * p + 3] = 255;
  }
  return bytes;
}

template <class SubjectT>
struct RecordingSink : ObserverInterface<SubjectT> {
  void onFlyUpdate(SubjectT*, const std::string& what) override { told.push_back(what); }
  std::vector<std::string> told;
};

// Copies both matrices during the callback, so that they can still be compared after the output
// subject is gone, as the teardown tests do.
struct RotationSink : ObserverInterface<OnFlyDataOutputSubject> {
  void onFlyUpdate(OnFlyDataOutputSubject* subject, const std::string& what) override
  {
    told.push_back(what);
    // Each rotation is a run of nine doubles.
    first.assign(subject->firstRotation(), subject->firstRotation() + 9);
    second.assign(subject->secondRotation(), subject->secondRotation() + 9);
  }
  std::vector<std::string> told;
  std::vector<double> first, second;
};

TEST(OnFlyHookTest, FrameIsTakenOnlyWhenNonePendingAndWhole)
{
  OnFlyDataInputSubject input(kWidth, kHeight, kPixels);
  const auto left = image(0), right = image(100);
  struct Case {
    const char* name;
    const unsigned char* left;
    const unsigned char* right;
    uint32_t bytes;
    int result;
  };
  // The cases share one input and depend on their order. The first three must leave nothing
  // pending, or the whole pair would be refused; the last repeats that pair and fails only because
  // it is still pending.
  const Case cases[] = {
      {"no left image", nullptr, right.data(), kImageBytes, 0},
      {"no right image", left.data(), nullptr, kImageBytes, 0},
      {"input smaller than a four-channel image", left.data(), right.data(), kImageBytes - 1, 0},
      {"a whole pair", left.data(), right.data(), kImageBytes, 1},
      {"a frame is pending already", left.data(), right.data(), kImageBytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input.PushFrame(c.left, c.right, c.bytes, 5), c.result);
  }
  EXPECT_TRUE(input.pending());
  EXPECT_EQ(input.frameSequence(), 5u);
  for (int p = 0; p < kPixels; ++p) {
    for (int ch = 0; ch < 3; ++ch) {
      // Four channels become three: the fourth is dropped and the order of the others is kept. For
      // pixel 1 and channel 2, output index 5 takes input index 6, which is 21 in the left image.
      EXPECT_EQ(input.leftImage()[3 * p + ch], left[4 * p + ch]);
      EXPECT_EQ(input.rightImage()[3 * p + ch], right[4 * p + ch]);
    }
  }
}

TEST(OnFlyHookTest, DisparityOfThePendingFrameBecomesDepth)
{
  OnFlyDataInputSubject input(kWidth, kHeight, kPixels);
  RecordingSink<OnFlyDataInputSubject> sink;
  input.Attach(&sink);
  const auto left = image(0), right = image(1);
  // Holds a zero and a negative value among the valid ones, since neither can be divided into a
  // depth.
  const float disparity[kPixels] = {2.f, 0.f, -1.f, 4.f, 8.f, 0.5f, 16.f, 1.f};

  EXPECT_EQ(input.PushDisparity(disparity, nullptr, 8.f, 1), 0);  // nothing pending
  ASSERT_EQ(input.PushFrame(left.data(), right.data(), kImageBytes, 1), 1);
  // A sequence that does not match returns 0 and also discards the pending frame, which is why a
  // new frame is pushed before the next attempt.
  EXPECT_EQ(input.PushDisparity(disparity, nullptr, 8.f, 2), 0);  // another frame's disparity
  EXPECT_FALSE(input.pending());
  EXPECT_TRUE(sink.told.empty());

  ASSERT_EQ(input.PushFrame(left.data(), right.data(), kImageBytes, 3), 1);
  EXPECT_EQ(input.PushDisparity(disparity, nullptr, 8.f, 3), 1);
  EXPECT_EQ(sink.told, std::vector<std::string>{"Disparity"});
  EXPECT_TRUE(input.pending());  // until the consumer is done with it
  // Depth is the factor divided by the disparity: 8 / 2 = 4 and 8 / 0.5 = 16. Disparities of zero
  // or below give a depth of 0.
  const float expected[kPixels] = {4.f, 0.f, 0.f, 2.f, 1.f, 16.f, 0.5f, 8.f};
  for (int p = 0; p < kPixels; ++p) EXPECT_FLOAT_EQ(input.depth()[p], expected[p]) << p;
}

TEST(OnFlyHookTest, DepthLargerThanTheDepthWindowIsRefused)
{
  // 307201 values, one more than fits. The images stay at 4 x 2, so the frame itself is accepted
  // and only the depth is too large.
  const uint32_t pixels = 640 * 480 + 1;
  OnFlyDataInputSubject input(kWidth, kHeight, pixels);
  const auto left = image(0), right = image(1);
  std::vector<float> disparity(pixels, 1.f);
  ASSERT_EQ(input.PushFrame(left.data(), right.data(), kImageBytes, 1), 1);
  EXPECT_EQ(input.PushDisparity(disparity.data(), nullptr, 1.f, 1), 0);
  // The refusal drops the frame as well, so the input is ready for another one.
  EXPECT_FALSE(input.pending());
}

TEST(OnFlyHookTest, RotationsReachTheSinkOnlyWhenComplete)
{
  const double a[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1}, b[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  OnFlyDataOutputSubject output;
  RotationSink sink;
  output.Attach(&sink);
  // Either matrix missing is enough to refuse the pair, and the sink hears nothing of it.
  EXPECT_EQ(output.PushRotations(nullptr, b), 0);
  EXPECT_EQ(output.PushRotations(a, nullptr), 0);
  EXPECT_TRUE(sink.told.empty());
  EXPECT_EQ(output.PushRotations(a, b), 1);
  EXPECT_EQ(sink.told, std::vector<std::string>{"Rotation Matrice"});
  EXPECT_EQ(sink.first, std::vector<double>(a, a + 9));
  EXPECT_EQ(sink.second, std::vector<double>(b, b + 9));

  // Built with 80, the subject refuses even a complete pair, and the sink's count stays at one.
  OnFlyDataOutputSubject oversized(80);
  oversized.Attach(&sink);
  EXPECT_EQ(oversized.PushRotations(a, b), 0);
  EXPECT_EQ(sink.told.size(), 1u);
}

TEST(OnFlyHookTest, ObserverKeepsTheNewestDepth)
{
  OnFlyDataInputSubject input(kWidth, kHeight, kPixels);
  OnFlyObserver observer;
  input.Attach(&observer);
  // Before the first depth arrives the answer is false, and null outputs are accepted.
  EXPECT_FALSE(observer.latestDepth(nullptr, nullptr));
  const auto left = image(0), right = image(1);
  const float disparity[kPixels] = {1, 2, 4, 8, 1, 2, 4, 8};
  ASSERT_EQ(input.PushFrame(left.data(), right.data(), kImageBytes, 9), 1);
  ASSERT_EQ(input.PushDisparity(disparity, nullptr, 8.f, 9), 1);
  std::vector<float> depth;
  uint32_t sequence = 0;
  ASSERT_TRUE(observer.latestDepth(&depth, &sequence));
  EXPECT_EQ(sequence, 9u);
  // With a factor of 8, disparities 1, 2, 4 and 8 become 8, 4, 2 and 1.
  EXPECT_EQ(depth, (std::vector<float>{8, 4, 2, 1, 8, 4, 2, 1}));
  // The observer is declared after the input and so is destroyed before it; detaching leaves the
  // input no pointer to a dead object.
  input.Detach(&observer);
}

// A hook installed as an outside consumer would: both sources pointing at its input subject, the
// undistortion module's sink on its output subject.
class OnFlyHookTeardownTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_hook.m_input = new OnFlyDataInputSubject(kWidth, kHeight, kPixels);
    m_hook.m_output = new OnFlyDataOutputSubject();
    m_hook.m_observer = new OnFlyObserver();
    // The observer needs the output subject to have somewhere to push rotations to.
    m_hook.m_observer->m_rotationOutput = m_hook.m_output;
    m_hook.m_input->Attach(m_hook.m_observer);
    m_hook.m_output->Attach(&m_sink);
    m_hook.m_rotationSink = &m_sink;
    // Both sources share the one input: one delivers the images, the other the disparity that
    // completes them. The hook records the sources in turn, so that Disable can reach their
    // pointers.
    m_camera.m_hook = m_depth.m_hook = m_hook.m_input;
    m_hook.m_cameraSource = &m_camera;
    m_hook.m_depthSource = &m_depth;
  }

  OnFlyHook m_hook;
  OnFlyDataSourceHandle m_camera, m_depth;
  RotationSink m_sink;
};

TEST_F(OnFlyHookTeardownTest, DisableRestoresIdentityAndCutsTheSourcesOff)
{
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  m_hook.Disable();
  // Exactly one message arrives, so the identity pair is pushed while the sink is still attached.
  // Without it the sink would keep the consumer's last rotations.
  EXPECT_EQ(m_sink.told, std::vector<std::string>{"Rotation Matrice"});
  EXPECT_EQ(m_sink.first, std::vector<double>(identity, identity + 9));
  EXPECT_EQ(m_sink.second, std::vector<double>(identity, identity + 9));
  // With null here, neither source can push into the input subject any more.
  EXPECT_EQ(m_camera.m_hook, nullptr);
  EXPECT_EQ(m_depth.m_hook, nullptr);
  EXPECT_EQ(m_hook.m_input, nullptr);
  EXPECT_EQ(m_hook.m_output, nullptr);
  EXPECT_EQ(m_hook.m_observer, nullptr);
}

TEST_F(OnFlyHookTeardownTest, DisableCanKeepTheConsumersRotations)
{
  // With this set, Disable sends no identity pair and the sink keeps what it had, but the sources
  // are still cut off.
  m_hook.m_keepRotations = true;
  m_hook.Disable();
  EXPECT_TRUE(m_sink.told.empty());
  EXPECT_EQ(m_camera.m_hook, nullptr);
}

// Active gives null while no hook is installed, so a caller has to check the result before using
// it.
TEST(OnFlyHookRecordTest, NoHookIsInstalledByTheSystem) { EXPECT_EQ(OnFlyHook::Active(), nullptr); }

}  // namespace
