/*
 * Draws a fisheye stereo pair from a seeded random stream, lets OpenCV-based stereo rectification
 * derive the rectified cameras, and chains the rotations into camera-to-headset transforms.
 * Projecting evaluates the distortion polynomial directly; unprojecting inverts the same
 * polynomial by iteration, so both must keep using one formula. The calibration draws share one
 * stream, so inserting a draw changes every value drawn after it.
 */
#include "Rig.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "Scene.h"
#include "StereoRectify.h"

namespace quorrec {

namespace {

inline double Distort(const double* k, double theta)
{
  const double t2 = theta * theta;
  return theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}
// Derivative of the distorted angle by theta, the divisor of the Newton step in Unproject; a
// change to the polynomial above must be repeated here.
inline double DistortSlope(const double* k, double theta)
{
  const double t2 = theta * theta;
  return 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
}

}  // namespace

bool FisheyeCamera::Project(const Vec3& d, double& u, double& v) const
{
  const double r = std::sqrt(d.x * d.x + d.y * d.y);
  const double theta = std::atan2(r, d.z);
  // Written as a negated comparison so that a NaN angle is rejected as well.
  if (!(theta < M_PI)) return false;
  const double thetaD = Distort(k, theta);
  const double scale = r > 0 ? thetaD / r : 1.0;
  u = fx * (d.x * scale) + cx;
  v = fy * (d.y * scale) + cy;
  return true;
}

bool FisheyeCamera::Unproject(double u, double v, Vec3& direction) const
{
  const double x = (u - cx) / fx, y = (v - cy) / fy;
  const double thetaD = std::sqrt(x * x + y * y);
  if (thetaD == 0.0) {
    direction = {0, 0, 1};
    return true;
  }
  // Newton's method starts at the distorted angle because the polynomial stays close to the
  // identity for small coefficients. A slope of zero or less means the curve has stopped rising
  // and has no unique inverse there.
  double theta = thetaD;
  for (int i = 0; i < 50; ++i) {
    const double slope = DistortSlope(k, theta);
    if (!(slope > 0)) return false;
    const double step = (Distort(k, theta) - thetaD) / slope;
    theta -= step;
    if (std::fabs(step) < 1e-15) break;
  }
  if (!(theta > 0 && theta < M_PI) || std::fabs(Distort(k, theta) - thetaD) > 1e-12) return false;
  // (x, y) / thetaD is a unit vector in the image plane, so the result has length 1. With all k
  // zero, x = 0.5 and y = 0 give (sin 0.5, 0, cos 0.5), about (0.479, 0, 0.878).
  const double s = std::sin(theta) / thetaD;
  direction = {x * s, y * s, std::cos(theta)};
  return true;
}

bool MakeRig(uint64_t seed, int width, int height, Rig& rig, std::string& error)
{
  Random random(seed ^ 0xCA11B4A7E5ull);
  rig.width = width;
  rig.height = height;
  for (FisheyeCamera* cam : {&rig.left, &rig.right}) {
    cam->fx = random.Uniform(276.5, 279.5);
    cam->fy = cam->fx + random.Uniform(-0.6, 0.6);
    cam->cx = (width - 1) / 2.0 + random.Uniform(-3.0, 3.0);
    cam->cy = (height - 1) / 2.0 + random.Uniform(-3.0, 3.0);
    cam->k[0] = random.Uniform(0.02, 0.04);
    cam->k[1] = random.Uniform(-0.011, -0.005);
    cam->k[2] = random.Uniform(0.001, 0.002);
    cam->k[3] = random.Uniform(-0.0003, -0.0001);
  }
  const cv::Vec3d om(random.Uniform(-0.01, 0.01), random.Uniform(-0.01, 0.01), random.Uniform(-0.006, 0.006));
  cv::Mat rotation;
  cv::Rodrigues(om, rotation);
  rig.rotation = Mat3::FromRowMajor(rotation.ptr<double>());
  rig.translationMm = {-random.Uniform(64.45, 65.05), random.Uniform(-0.4, 0.4), random.Uniform(-0.4, 0.4)};

  // The same doubles the calibration file holds, through the calibration library's own rectification.
  try {
    const double k1[9] = {rig.left.fx, 0, rig.left.cx, 0, rig.left.fy, rig.left.cy, 0, 0, 1};
    const double k2[9] = {rig.right.fx, 0, rig.right.cx, 0, rig.right.fy, rig.right.cy, 0, 0, 1};
    // These matrices wrap the arrays without copying, so the arrays must outlive the call.
    cv::Mat K1(3, 3, CV_64F, const_cast<double*>(k1)), K2(3, 3, CV_64F, const_cast<double*>(k2));
    cv::Mat D1(4, 1, CV_64F, rig.left.k), D2(4, 1, CV_64F, rig.right.k);
    double t[3] = {rig.translationMm.x, rig.translationMm.y, rig.translationMm.z};
    cv::Mat T(3, 1, CV_64F, t);
    cv::Mat R1, R2, P1, P2, Q;
    KXstereoRectify_AnchorAtCxCy(K1, D1, K2, D2, cv::Size(width, height), rotation, T, R1, R2, P1, P2, Q, 0,
                                 cv::Size(rig.rectWidth, rig.rectHeight));
    rig.rect1 = Mat3::FromRowMajor(R1.ptr<double>());
    rig.rect2 = Mat3::FromRowMajor(R2.ptr<double>());
    rig.rectFocal = P1.at<double>(0, 0);
    rig.rectCx = P1.at<double>(0, 2);
    rig.rectCy = P1.at<double>(1, 2);
    // P2 holds focal length times x translation; dividing leaves millimetres.
    rig.rectTxMm = P2.at<double>(0, 3) / rig.rectFocal;
  } catch (const cv::Exception& e) {
    error = std::string("rectification refused the calibration: ") + e.what();
    return false;
  }

  // Mounting. OpenCV camera axes to headset axes: x stays, y and z turn around.
  Mat3 flip;
  // Two negated axes make a half turn about x, a proper rotation and not a mirroring.
  flip.m[1][1] = -1;
  flip.m[2][2] = -1;
  const Vec3 leftCentre = {-0.0325, -0.0026,
                           -0.071};  // the device's offset, z negated into the runtime's frame
  rig.rectLeftToHead = {flip, leftCentre};
  rig.leftToHead = {flip * rig.rect1, leftCentre};  // x_rect1 = rect1 x_cam1
  // x_cam1 = rotation^T (x_cam2 - T)
  const Mat3 rt = rig.rotation.Transposed();
  const Vec3 tMetres = 0.001 * rig.translationMm;
  // The right-hand transform applies first: camera 2 to camera 1, inverting x2 = R x1 + T in
  // metres, then camera 1 to headset.
  rig.rightToHead = rig.leftToHead * Rigid{rt, -1.0 * (rt * tMetres)};
  rig.rectRightToHead = rig.rightToHead * Rigid{rig.rect2.Transposed(), {}};
  return true;
}

}  // namespace quorrec
