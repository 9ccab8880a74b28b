// Training samples for the tracking-state classifier: after each tracked frame the same frame is aligned
// again from randomly displaced starts, and the outcomes are filed as labelled feature rows in four
// comma-separated files (success, failure, planar surface, unstable), appended to in blocks of 21 rows.
#pragma once

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "CUDAIterativeClosestPoint.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

enum TrackerSampleClass { Success = 0, Failure = 1, PlanarSurface = 2, Unstable = 3 };

// What the recorder uses of the reconstruction engine: its tracker, the four images of the frame's own
// alignment, and the tracking reset.
class TrackerSampleHost {
public:
  virtual ~TrackerSampleHost() = default;
  virtual CUDAIterativeClosestPoint& GetCameraTracking() = 0;
  // The frame's camera-space points and normals and the model's ray-cast points and normals.
  virtual void GetTrackingImages(const float4*& sourcePoints, const float4*& sourceNormals,
                                 const float4*& destinationPoints, const float4*& destinationNormals) = 0;
  virtual void _ResetTrackingState() = 0;
};

// A random rigid transform: an angle and a length drawn uniformly from the ranges, about and along
// uniformly drawn directions, all from `generator`.
Quor::Matrix4x4 RandomRigidPerturbation(const double rotationRange[2], const double translationRange[2],
                                        std::mt19937& generator);

class TrackerStateTrainer {
public:
  static constexpr int kNumClasses = 4;
  static const char* const kFileNames[kNumClasses];

  // Seeds the generator once from the platform's random source.
  explicit TrackerStateTrainer(const std::string& outputFolder);
  // A fixed seed, so that a run repeats.
  TrackerStateTrainer(const std::string& outputFolder, uint32_t seed);
  ~TrackerStateTrainer();
  TrackerStateTrainer(const TrackerStateTrainer&) = delete;
  TrackerStateTrainer& operator=(const TrackerStateTrainer&) = delete;

  // One near test per call and a far test every m_farTestInterval calls. True when it has reset the
  // tracking (the caller then ends the frame).
  bool CollectSamples(TrackerSampleHost& engine, const Quor::Matrix4x4& frameTransform,
                      const TrackingStatistics& frameStatistics);

  cv::Mat m_samples[kNumClasses];
  std::string m_outputFolder;
  std::ofstream m_sampleFiles[kNumClasses];
  int m_frameCounter = 0;
  int m_farTestInterval = 1;
  std::mt19937 m_generator;
  std::pair<double, double> m_farTranslationRange{0.0, 1.0};
  std::pair<double, double> m_farRotationRange{0.0, 1.3962634015954636};
  std::pair<double, double> m_nearTranslationRange{0.01, 0.02};
  std::pair<double, double> m_nearRotationRange{0.017453292519943295, 0.03490658503988659};
  std::pair<int, int> m_intervalRange{1, 2};

private:
  void _Open(uint32_t seed);
  void _AddSample(const TrackingStatistics& statistics, int sampleClass);
  void _FlushSamples(cv::Mat& samples, std::ofstream& file);
  int _DrawInterval();
};
