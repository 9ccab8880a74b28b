// The exported refinement interface: the process-wide instance and the engine's states.
#include <gtest/gtest.h>

#include <vector>

#include "QuorSegmentRefinementLib.h"

namespace {

std::vector<unsigned char> Grey(int w, int h, unsigned char v)
{
  std::vector<unsigned char> img(4 * w * h, v);
  for (int i = 0; i < w * h; ++i) img[4 * i + 3] = 255;
  return img;
}

TEST(RefinementInstance, OneInstanceUntilReleased)
{
  QuorSegmentRefinementLib* a = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  EXPECT_EQ(QuorSegmentRefinementLib::CreateSegmentRefinementInstance(), a);
  ASSERT_TRUE(a->Initial(40, 20, 2));
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();  // deletes the segmenter too (ASan)
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();  // nothing to release
  QuorSegmentRefinementLib* b = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  ASSERT_NE(b, nullptr);
  // A new instance starts without a segmenter.
  std::vector<unsigned char> labels(40 * 20, 7);
  EXPECT_FALSE(b->RefineLabels(labels.data(), nullptr, 0));
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
}

TEST(RefinementEngine, StatesAndRefusals)
{
  QuorSegmentRefinementLib* r = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  std::vector<unsigned char> image = Grey(40, 20, 90), labels(40 * 20, 7);
  EXPECT_FALSE(r->SegmentProcess(image.data(), 0));
  EXPECT_FALSE(r->MergeSuperpixels(35.f));
  EXPECT_FALSE(r->RefineLabels(labels.data(), nullptr, 0));
  EXPECT_EQ(labels, std::vector<unsigned char>(40 * 20, 7));
  EXPECT_TRUE(r->Release());  // without a segmenter
  EXPECT_FALSE(r->Initial(0, 20, 30));
  ASSERT_TRUE(r->Initial(40, 20, 3));
  EXPECT_FALSE(r->Initial(80, 40, 30));  // the first segmenter stays: 40 x 20 frames keep working
  EXPECT_FALSE(r->SegmentProcess(image.data(), 2));
  EXPECT_FALSE(r->SegmentProcess(nullptr, 0));
  ASSERT_TRUE(r->SegmentProcess(image.data(), 0));
  EXPECT_TRUE(r->MergeSuperpixels(35.f));
  labels[0] = 3;  // one pixel of 3 among 7s: outvoted
  EXPECT_TRUE(r->RefineLabels(labels.data(), nullptr, 1));
  EXPECT_EQ(labels, std::vector<unsigned char>(40 * 20, 7));
  EXPECT_TRUE(r->Release());
  EXPECT_FALSE(r->SegmentProcess(image.data(), 0));
  ASSERT_TRUE(r->Initial(80, 40, 1));  // a new size after Release
  std::vector<unsigned char> big = Grey(80, 40, 10);
  EXPECT_TRUE(r->SegmentProcess(big.data(), 0));
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
}

}  // namespace
