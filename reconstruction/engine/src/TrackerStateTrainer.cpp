/*
 * Produces labelled training rows for tracking quality by restarting the depth alignment from
 * randomly perturbed poses and checking whether it returns to the frame's transform.
 * CollectSamples runs a near test on each call and a far test at randomly drawn intervals, then
 * hands the statistics and a class to _AddSample. That turns them into a row of 11 floats in the
 * buffer of its class, and _FlushSamples appends full buffers to the CSV file of the same class.
 * One random generator feeds the perturbations and the intervals, so the order of draws is part of
 * what a fixed seed reproduces.
 */
#include "TrackerStateTrainer.h"

#include <cmath>

#include "GlobalAppState.h"
#include "quorcore/EventHandler.h"

using Quor::Matrix4x4;

namespace {

// |length| > 1 cm or |angle| > 1 degree: the alignment did not come back to the frame's transform.
bool Diverged(float angle, float length)
{
  return std::fabs(static_cast<double>(length)) > 0.01 || std::fabs(static_cast<double>(angle)) > 0.017453292519943295;
}

// ComputePoseDelta gets a transposed copy because it is handed a column-major array, while the
// matrix entries are stored by row.
void DeltaOf(const Matrix4x4& m, float& angle, float& length)
{
  float columnMajor[16];
  TransposeMatrix4x4(columnMajor, m.entries);
  ComputePoseDelta(columnMajor, angle, length);
}

// A unit direction with uniformly drawn components in [-1, 1] (a zero vector is drawn again).
void RandomDirection(std::mt19937& generator, float& x, float& y, float& z)
{
  std::uniform_real_distribution<float> component(-1.f, 1.f);
  for (;;) {
    x = component(generator);
    y = component(generator);
    z = component(generator);
    const float length = std::sqrt(x * x + (y * y + z * z));
    if (length > 0.f) {
      x /= length;
      y /= length;
      z /= length;
      return;
    }
  }
}

// A matrix that cannot be inverted yields the failed matrix instead of an error. CollectSamples
// therefore checks its products with IsValidTransform before it measures them.
Matrix4x4 InverseOrFailed(const Matrix4x4& m)
{
  Matrix4x4 inverse = CUDAIterativeClosestPoint::FailedMatrix();
  if (!m.Inverse(inverse)) return CUDAIterativeClosestPoint::FailedMatrix();
  return inverse;
}

}  // namespace

// Draws an angle in radians, an axis, a length and a direction, in that order; reordering them
// changes the results for a given seed. Each range is {low, high} and is scaled linearly: {0.1,
// 0.3} with a draw of 0.5 gives 0.2.
Matrix4x4 RandomRigidPerturbation(const double rotationRange[2], const double translationRange[2],
                                  std::mt19937& generator)
{
  const double u = std::generate_canonical<double, 53>(generator);
  const float angle = static_cast<float>(u * (rotationRange[1] - rotationRange[0]) + rotationRange[0]);
  float ax, ay, az;
  RandomDirection(generator, ax, ay, az);
  // Rodrigues' formula.
  const float c = std::cos(angle), s = std::sin(angle), t = 1.f - c;
  // The identity supplies the bottom row 0 0 0 1, since only the upper three rows are written
  // below.
  Matrix4x4 m = Matrix4x4::Identity();
  m(0, 0) = c + ax * ax * t;
  m(0, 1) = ax * ay * t - az * s;
  m(0, 2) = ax * az * t + ay * s;
  m(1, 0) = ay * ax * t + az * s;
  m(1, 1) = c + ay * ay * t;
  m(1, 2) = ay * az * t - ax * s;
  m(2, 0) = az * ax * t - ay * s;
  m(2, 1) = az * ay * t + ax * s;
  m(2, 2) = c + az * az * t;
  const double u2 = std::generate_canonical<double, 53>(generator);
  const float length = static_cast<float>(u2 * (translationRange[1] - translationRange[0]) + translationRange[0]);
  float dx, dy, dz;
  RandomDirection(generator, dx, dy, dz);
  // The direction has unit length, so the drawn length is the whole displacement, not a limit per
  // axis.
  m(0, 3) = dx * length;
  m(1, 3) = dy * length;
  m(2, 3) = dz * length;
  return m;
}

// The order must match the class numbers, because the names, buffers and streams are all indexed
// by the same class.
const char* const TrackerStateTrainer::kFileNames[kNumClasses] = {"data_success.csv", "data_failure.csv",
                                                                  "data_planarSurface.csv", "data_unstable.csv"};

TrackerStateTrainer::TrackerStateTrainer(const std::string& outputFolder) : m_outputFolder(outputFolder)
{
  std::random_device source;
  _Open(source());
}

TrackerStateTrainer::TrackerStateTrainer(const std::string& outputFolder, uint32_t seed) : m_outputFolder(outputFolder)
{
  _Open(seed);
}

void TrackerStateTrainer::_Open(uint32_t seed)
{
  // An empty matrix that already has 11 float columns lets push_back accept the rows built in
  // _AddSample.
  for (cv::Mat& samples : m_samples) samples = cv::Mat::zeros(0, 11, CV_32F);
  bool allOpen = true;
  for (int c : {Failure, Success, PlanarSurface, Unstable}) {
    // The folder and name are joined without a separator, so the folder must end in one. Append
    // mode keeps the rows of earlier runs.
    m_sampleFiles[c].open(m_outputFolder + kFileNames[c], std::ios::out | std::ios::app);
    allOpen = allOpen && m_sampleFiles[c].is_open();
  }
  // One warning covers any number of failed files, and construction goes on.
  if (!allOpen)
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(
        18, "[Tracker state trainer] file opening failed", "TrackerStateTrainer::TrackerStateTrainer:62");
  // Seeding has to come before _DrawInterval, which already draws from this generator.
  m_generator.seed(seed);
  m_farTestInterval = _DrawInterval();
  m_frameCounter = 0;
}

TrackerStateTrainer::~TrackerStateTrainer()
{
  for (std::ofstream& file : m_sampleFiles) file.close();
}

int TrackerStateTrainer::_DrawInterval()
{
  // Both ends are included, and the first must not exceed the second.
  return std::uniform_int_distribution<int>(m_intervalRange.first, m_intervalRange.second)(m_generator);
}

// Returns true only when the near test diverged and the tracking state was reset; the far test and
// its counter are then skipped for that call.
bool TrackerStateTrainer::CollectSamples(TrackerSampleHost& engine, const Matrix4x4& frameTransform,
                                         const TrackingStatistics& frameStatistics)
{
  const float4 *srcPts = nullptr, *srcNormals = nullptr, *dstPts = nullptr, *dstNormals = nullptr;
  engine.GetTrackingImages(srcPts, srcNormals, dstPts, dstNormals);
  CUDAIterativeClosestPoint& icp = engine.GetCameraTracking();
  const Matrix4x4 frameInverse = InverseOrFailed(frameTransform);

  // Near test: a start close to the frame's transform must come back to it.
  const double nearRotation[2] = {m_nearRotationRange.first, m_nearRotationRange.second};
  const double nearTranslation[2] = {m_nearTranslationRange.first, m_nearTranslationRange.second};
  const Matrix4x4 q = RandomRigidPerturbation(nearRotation, nearTranslation, m_generator);
  const Matrix4x4 r1 = icp.Align(srcPts, srcNormals, dstPts, dstNormals, q);
  const Matrix4x4 x = q * frameInverse;
  // If the alignment lands exactly on the frame's transform, this product is the identity and both
  // deltas are zero, so what remains is the alignment error.
  const Matrix4x4 e = r1 * frameInverse;
  if (x.IsValidTransform() && e.IsValidTransform()) {
    float angleE = 0.f, lengthE = 0.f;
    DeltaOf(e, angleE, lengthE);
    if (Diverged(angleE, lengthE)) {
      _AddSample(frameStatistics, Unstable);
      // With relocalisation enabled the tracking state is kept, and the call goes on to the far
      // test.
      if (!Quor::GlobalAppState::GetInstance().s_relocEnabled) {
        engine._ResetTrackingState();
        return true;
      }
    } else if (!frameStatistics.samples.empty() && (frameStatistics.samples.back().translationShare[5] > 0.98f ||
                                                    frameStatistics.samples.back().translationShare[4] > 0.98f)) {
      // Reached only when the alignment came back, so a call adds at most one near sample,
      // Unstable or PlanarSurface.
      _AddSample(frameStatistics, PlanarSurface);
    }
  }

  // Far test, every m_farTestInterval calls.
  if (++m_frameCounter != m_farTestInterval) return false;
  const double farRotation[2] = {m_farRotationRange.first, m_farRotationRange.second};
  const double farTranslation[2] = {m_farTranslationRange.first, m_farTranslationRange.second};
  const Matrix4x4 q2 = RandomRigidPerturbation(farRotation, farTranslation, m_generator);
  m_farTestInterval = _DrawInterval();
  m_frameCounter = 0;
  const Matrix4x4 r2 = icp.Align(srcPts, srcNormals, dstPts, dstNormals, q2);
  // Read after the far alignment, unlike the near test, which records the statistics passed in by
  // the caller.
  TrackingStatistics s2 = icp.GetTrackingStatistics();
  const Matrix4x4 x2 = q2 * frameInverse;
  // The sample describes how far the start lay from the frame's transform.
  DeltaOf(x2, s2.deltaAngle, s2.deltaTranslation);
  const Matrix4x4 f = r2 * frameInverse;
  if (x2.IsValidTransform() && f.IsValidTransform()) {
    float angleF = 0.f, lengthF = 0.f;
    DeltaOf(f, angleF, lengthF);
    _AddSample(s2, Diverged(angleF, lengthF) ? Failure : Success);
  }
  return false;
}

void TrackerStateTrainer::_AddSample(const TrackingStatistics& statistics, int sampleClass)
{
  // The emptiness check must come first because back() on an empty list is undefined. A negative
  // residual also drops the sample.
  if (statistics.samples.empty() || statistics.samples.back().rmsMillimetre < 0.f) return;
  if (sampleClass < 0 || sampleClass >= kNumClasses) return;
  cv::Mat row(1, 11, CV_32F);
  MakeTrackingFeatures(statistics.samples.back(), statistics.deltaAngle, statistics.deltaTranslation,
                       statistics.samples.size(), row.ptr<float>(0));
  m_samples[sampleClass].push_back(row);
  _FlushSamples(m_samples[sampleClass], m_sampleFiles[sampleClass]);
}

void TrackerStateTrainer::_FlushSamples(cv::Mat& samples, std::ofstream& file)
{
  // The 21st row triggers the write, so rows reach the file in batches of 21.
  if (samples.rows <= 20) return;
  file << cv::format(samples, cv::Formatter::FMT_CSV);
  file.flush();
  samples = cv::Mat::zeros(0, 11, CV_32F);
}
