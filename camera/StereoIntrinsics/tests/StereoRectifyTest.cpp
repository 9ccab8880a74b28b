/*
 * Tests the stereo rectification function KXstereoRectify_AnchorAtCxCy with small synthetic camera
 * pairs. Most tests go through the Rectify helper, which supplies distortion-free cameras and
 * collects the rotations, projections and Q matrix for checking against geometric identities,
 * hand-computed values or cv::stereoRectify. The element type and refusal tests call the function
 * directly, because they need control over the output arrays before the call. Two parameterised
 * suites run one test body over a table of baselines and a table of refused inputs.
 */
#include "StereoRectify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/calib3d.hpp>

namespace {

struct Rectified {
  cv::Mat R1, R2, P1, P2, Q;
};

// The principal point is fixed at (306, 230), the middle of the 612x460 image that Rectify passes,
// so callers vary only the focal lengths.
cv::Mat Camera(double fx, double fy) { return (cv::Mat_<double>(3, 3) << fx, 0, 306, 0, fy, 230, 0, 0, 1); }

// R may be a 3x3 matrix or a 3x1 rotation vector. The default new size of 1150x750 puts the
// rectified centre at (575, 375).
Rectified Rectify(const cv::Mat& R, const cv::Mat& T, cv::Size newSize = cv::Size(1150, 750),
                  const cv::Mat& K1 = Camera(278, 278), const cv::Mat& K2 = Camera(278, 278))
{
  Rectified out;
  KXstereoRectify_AnchorAtCxCy(K1, cv::Mat::zeros(4, 1, CV_64F), K2, cv::Mat::zeros(4, 1, CV_64F),
                               cv::Size(612, 460), R, T, out.R1, out.R2, out.P1, out.P2, out.Q, 0, newSize);
  return out;
}

cv::Mat Vec(double x, double y, double z) { return (cv::Mat_<double>(3, 1) << x, y, z); }

// The largest absolute difference between corresponding elements. Both matrices must have the same
// size and type, or cv::norm raises.
double MaxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Rectification along the x axis for the pair's usual geometry and its corner cases: T along +x, -x, with
// y and z parts, and along the optical axis alone.
struct BaselineCase {
  const char* name;
  double tx, ty, tz;
  // Its magnitude is the length of T. Its sign follows tx, and with T along the optical axis alone
  // it is negative: (0, 0, 20) gives -20.
  double expectedTx;  // x of the rectified translation
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const BaselineCase& c, std::ostream* os) { *os << c.name; }

class RectifyBaseline : public ::testing::TestWithParam<BaselineCase> {};

TEST_P(RectifyBaseline, TurnsTheBaselineOntoTheXAxis)
{
  const BaselineCase& c = GetParam();
  const cv::Mat T = Vec(c.tx, c.ty, c.tz);
  const Rectified r = Rectify(cv::Mat::eye(3, 3, CV_64F), T);

  // T is expressed in the second camera's axes, so R2 carries it into the rectified frame, where
  // only x may remain.
  const cv::Mat t2 = r.R2 * T;
  EXPECT_NEAR(t2.at<double>(0), c.expectedTx, 1e-9);
  EXPECT_NEAR(t2.at<double>(1), 0.0, 1e-9);
  EXPECT_NEAR(t2.at<double>(2), 0.0, 1e-9);

  const double f = 278.0;
  // The fourth column of P2 holds the translation scaled by the focal length: for minusX, -64.75 *
  // 278 = -18000.5.
  EXPECT_NEAR(r.P2.at<double>(0, 3), c.expectedTx * f, 1e-6);
  EXPECT_NEAR(r.Q.at<double>(3, 2), -1.0 / c.expectedTx, 1e-12);
  // Zero because both rectified cameras share the same centre x, so points at infinity have zero
  // disparity.
  EXPECT_EQ(r.Q.at<double>(3, 3), 0.0);
  EXPECT_NEAR(1.0 / std::fabs(r.Q.at<double>(3, 2)), cv::norm(T), 1e-9);  // the baseline the reader keeps
}

// The lambda turns each name into part of the test name, so names must be unique and limited to
// letters, digits and underscores. For withYandZ the expected length is sqrt(4109), about 64.10.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectifyBaseline,
    ::testing::Values(BaselineCase{"minusX", -64.75, 0, 0, -64.75}, BaselineCase{"plusX", 64.75, 0, 0, 64.75},
                      BaselineCase{"withYandZ", -64.0, 3.0, -2.0, -std::sqrt(64.0 * 64.0 + 9.0 + 4.0)},
                      BaselineCase{"alongOpticalAxis", 0, 0, 20.0, -20.0}),
    [](const ::testing::TestParamInfo<BaselineCase>& info) { return info.param.name; });

TEST(StereoRectify, IdentityPairKeepsBothCameras)
{
  const Rectified r = Rectify(cv::Mat::eye(3, 3, CV_64F), Vec(-64.75, 0, 0));
  EXPECT_EQ(MaxAbsDiff(r.R1, cv::Mat::eye(3, 3, CV_64F)), 0.0);
  EXPECT_EQ(MaxAbsDiff(r.R2, cv::Mat::eye(3, 3, CV_64F)), 0.0);
  // With equal focal lengths and no rotation, P1 keeps 278 and only the centre moves, to half the
  // new size: 1150 / 2 = 575 and 750 / 2 = 375.
  const cv::Mat p1 = (cv::Mat_<double>(3, 4) << 278, 0, 575, 0, 0, 278, 375, 0, 0, 0, 1, 0);
  const cv::Mat q =
      (cv::Mat_<double>(4, 4) << 1, 0, 0, -575, 0, 1, 0, -375, 0, 0, 0, 278, 0, 0, 1 / 64.75, 0);
  EXPECT_EQ(MaxAbsDiff(r.P1, p1), 0.0);
  EXPECT_NEAR(MaxAbsDiff(r.Q, q), 0.0, 1e-15);
}

// With rotated cameras the two rectified cameras must look the same way (R2 R R1^T = I) and share rows;
// OpenCV's own rectification of a horizontal pair turns the cameras the same way.
TEST(StereoRectify, RotatedPairEndsParallelAndMatchesOpenCV)
{
  cv::Mat R;
  // The vector's length is the angle in radians, here about 0.025, or 1.4 degrees.
  cv::Rodrigues(Vec(0.012, -0.02, 0.008), R);
  const cv::Mat T = Vec(-64.6, 0.4, -0.7);
  const Rectified r = Rectify(R, T);

  EXPECT_LT(MaxAbsDiff(r.R2 * R * r.R1.t(), cv::Mat::eye(3, 3, CV_64F)), 1e-12);
  EXPECT_LT(MaxAbsDiff(r.R1 * r.R1.t(), cv::Mat::eye(3, 3, CV_64F)), 1e-12);
  // Orthogonality alone would also admit a reflection; a determinant of +1 excludes it.
  EXPECT_NEAR(cv::determinant(r.R2), 1.0, 1e-12);

  cv::Mat cvR1, cvR2, cvP1, cvP2, cvQ;
  // Only the rotations are compared below; OpenCV's projections and Q are received because the
  // call requires them.
  cv::stereoRectify(Camera(278, 278), cv::noArray(), Camera(278, 278), cv::noArray(), cv::Size(612, 460), R,
                    T, cvR1, cvR2, cvP1, cvP2, cvQ, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(1150, 750));
  EXPECT_LT(MaxAbsDiff(r.R1, cvR1), 1e-12);
  EXPECT_LT(MaxAbsDiff(r.R2, cvR2), 1e-12);
}

TEST(StereoRectify, RotationVectorGivesTheSameResultAsItsMatrix)
{
  const cv::Mat om = Vec(0.01, 0.03, -0.02);
  cv::Mat R;
  cv::Rodrigues(om, R);
  const Rectified fromMatrix = Rectify(R, Vec(-64, 1, 0));
  const Rectified fromVector = Rectify(om, Vec(-64, 1, 0));
  EXPECT_LT(MaxAbsDiff(fromMatrix.R1, fromVector.R1), 1e-12);
  EXPECT_LT(MaxAbsDiff(fromMatrix.R2, fromVector.R2), 1e-12);
}

TEST(StereoRectify, NonOrthogonalRotationIsReplacedByTheNearestRotation)
{
  cv::Mat R;
  cv::Rodrigues(Vec(0.02, 0.0, 0.01), R);
  cv::Mat noisy = R.clone();
  // One element off by 1e-4 breaks orthogonality by about that much, far above the 1e-12 that R1
  // must meet below.
  noisy.at<double>(0, 1) += 1e-4;
  const Rectified exact = Rectify(R, Vec(-64, 0, 0));
  const Rectified fromNoisy = Rectify(noisy, Vec(-64, 0, 0));
  EXPECT_LT(MaxAbsDiff(fromNoisy.R1 * fromNoisy.R1.t(), cv::Mat::eye(3, 3, CV_64F)), 1e-12);
  EXPECT_LT(MaxAbsDiff(exact.R1, fromNoisy.R1), 1e-4);
}

TEST(StereoRectify, FocalLengthIsTheSmallestAndCentreIsInWholePixels)
{
  // The four focal lengths are 280, 281, 279 and 283, so 279 is expected on both axes. The odd
  // size would put the centre at (575.5, 375.5), which is cut to (575, 375).
  const Rectified r = Rectify(cv::Mat::eye(3, 3, CV_64F), Vec(-64, 0, 0), cv::Size(1151, 751),
                              Camera(280, 281), Camera(279, 283));
  EXPECT_EQ(r.P1.at<double>(0, 0), 279.0);
  EXPECT_EQ(r.P1.at<double>(1, 1), 279.0);
  EXPECT_EQ(r.P1.at<double>(0, 2), 575.0);
  EXPECT_EQ(r.P1.at<double>(1, 2), 375.0);
  EXPECT_EQ(r.Q.at<double>(2, 3), 279.0);
  EXPECT_EQ(r.Q.at<double>(0, 3), -575.0);
}

TEST(StereoRectify, OutputsKeepTheirElementType)
{
  // The outputs are allocated as float beforehand while the camera matrices are double, so the
  // result type has to come from the outputs.
  cv::Mat R1(3, 3, CV_32F), R2(3, 3, CV_32F), P1(3, 4, CV_32F), P2(3, 4, CV_32F);
  KXstereoRectify_AnchorAtCxCy(Camera(278, 278), cv::noArray(), Camera(278, 278), cv::noArray(), cv::Size(),
                               cv::Mat_<float>(cv::Mat::eye(3, 3, CV_32F)), cv::Mat_<float>(Vec(-64, 0, 0)),
                               R1, R2, P1, P2, cv::noArray(), 0, cv::Size(1150, 750));
  EXPECT_EQ(R1.type(), CV_32F);
  EXPECT_EQ(P2.type(), CV_32F);
  EXPECT_FLOAT_EQ(P2.at<float>(0, 3), -64.0f * 278.0f);
}

// Refused input raises OpenCV's assertion error and leaves every output untouched.
struct RefusalCase {
  const char* name;
  cv::Mat R;
  cv::Mat T;
  // Expected in cv::Exception::line, it tells which check refused the input: 38 for the rotation,
  // 39 for the translation, 40 for a zero baseline.
  int line;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RectifyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RectifyRefusal, RaisesAndWritesNothing)
{
  const RefusalCase& c = GetParam();
  // R1 starts filled with sevens and the other outputs start empty, so both overwriting and
  // allocating an output would be noticed.
  cv::Mat R1 = cv::Mat::ones(3, 3, CV_64F) * 7, R2, P1, P2, Q;
  try {
    KXstereoRectify_AnchorAtCxCy(Camera(278, 278), cv::noArray(), Camera(278, 278), cv::noArray(), cv::Size(),
                                 c.R, c.T, R1, R2, P1, P2, Q, 0, cv::Size(1150, 750));
    // FAIL returns from the test at once, so the output checks after the catch run only when the
    // input was refused.
    FAIL() << "accepted";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.func, "KXstereoRectify_AnchorAtCxCy");
    EXPECT_EQ(e.file, "OstrelGetCameraInfo");
  }
  // The comparison yields a mask that is non-zero where the element is still 7; nine hits mean the
  // whole 3x3 matrix is intact.
  EXPECT_EQ(cv::countNonZero(R1 == 7), 9);
  EXPECT_TRUE(R2.empty() && P1.empty() && P2.empty() && Q.empty());
}

// The integer cases have the right shape but the wrong element type, rotation2x2 and
// translationOfTwo the reverse. zeroTranslation is well formed and fails only because its length
// is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectifyRefusal,
    ::testing::Values(
        RefusalCase{"rotation2x2", cv::Mat::eye(2, 2, CV_64F), Vec(-64, 0, 0), 38},
        RefusalCase{"integerRotation", cv::Mat::eye(3, 3, CV_32S), Vec(-64, 0, 0), 38},
        RefusalCase{"integerTranslation", cv::Mat::eye(3, 3, CV_64F), cv::Mat_<int>(Vec(-64, 0, 0)), 39},
        RefusalCase{"translationOfTwo", cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(2, 1) << -64, 0), 39},
        // Both cameras at one point: no baseline, no disparity-to-depth matrix.
        RefusalCase{"zeroTranslation", cv::Mat::eye(3, 3, CV_64F), Vec(0, 0, 0), 40}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
