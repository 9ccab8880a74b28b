// Refinement of a per-pixel label map on superpixels of the camera image: every pixel of a superpixel
// (or of a region of merged similar superpixels) takes the label that wins a vote inside it.
//
//   QuorSegmentRefinementLib* r = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
//   r->Initial(640, 480, 30);
//   if (r->SegmentProcess(bgra, 0) && r->MergeSuperpixels(35.f)) r->RefineLabels(labels, nullptr, 1);
//   QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
//
// One instance per process, without locks: call it from one thread at a time.
#pragma once

#include "QuorSegmentRefinementLibExport.h"

class QUOR_SEGMENT_REFINEMENT_API QuorSegmentRefinementLib {
public:
  QuorSegmentRefinementLib(const QuorSegmentRefinementLib&) {}
  QuorSegmentRefinementLib& operator=(const QuorSegmentRefinementLib&) { return *this; }

  // Builds the superpixel segmenter for frames of width x height (each at least 10) with that many
  // clustering iterations; false when one exists already (it is kept).
  virtual bool Initial(int width, int height, int iterations) = 0;
  // Deletes the segmenter, if any; always true.
  virtual bool Release() = 0;
  // The superpixels of a blue-green-red-alpha image of the initialised size, in host (memoryKind 0) or
  // device (1) memory. False without a segmenter, for a null image, another memory kind, or a failed pass.
  virtual bool SegmentProcess(const unsigned char* image, int memoryKind) = 0;
  // Merges neighbouring superpixels of the last image whose colour means and deviations differ by less
  // than threshold. False without a segmenter or without superpixels of a successful pass.
  virtual bool MergeSuperpixels(float threshold) = 0;
  // Rewrites labels (width x height bytes) in place by the vote per superpixel, or per merged region for
  // mode 1; with probabilities (15 class-major planes, plane k for label k + 1) by the best mean
  // probability. False without a segmenter or without superpixels of a successful pass.
  virtual bool RefineLabels(unsigned char* labels, const float* probabilities, int mode) = 0;

  static QuorSegmentRefinementLib* CreateSegmentRefinementInstance();
  static void ReleaseSegmentRefinementInstance();

protected:
  QuorSegmentRefinementLib() = default;
  virtual ~QuorSegmentRefinementLib() = default;
};
