/*
 * Computes the rectification of a stereo pair from the two camera matrices and the rotation and
 * translation between the cameras. The relative rotation is split in half between them, a further
 * common rotation lays the baseline on the x axis, and one focal length and one image centre serve
 * both projections. Distortion, the original image size and the flags do not enter the result.
 */
#include "StereoRectify.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace {

// Errors carry the names and lines the calibration reader's users have always seen in their logs.
constexpr const char* kFunction = "KXstereoRectify_AnchorAtCxCy";
constexpr const char* kSourceName = "OstrelGetCameraInfo";

[[noreturn]] void Refuse(const char* text, int line)
{
  throw cv::Exception(cv::Error::StsAssert, text, kFunction, kSourceName, line);
}

// Writes a double matrix in the output's own element type, or as double when it has none yet.
void WriteOutput(cv::OutputArray out, const cv::Mat& value)
{
  if (!out.needed()) return;
  int depth = CV_64F;
  // An output with a fixed type, or one already holding data, keeps its depth, so a CV_32F matrix
  // passed in comes back as CV_32F.
  if (out.fixedType() || !out.empty()) depth = out.depth();
  out.create(value.rows, value.cols, CV_MAKETYPE(depth, 1));
  cv::Mat dst = out.getMat();
  value.convertTo(dst, dst.type());
}

}  // namespace

void KXstereoRectify_AnchorAtCxCy(cv::InputArray K1, cv::InputArray /*D1*/, cv::InputArray K2,
                                  cv::InputArray /*D2*/, cv::Size /*imageSize*/, cv::InputArray _R,
                                  cv::InputArray _tvec, cv::OutputArray R1, cv::OutputArray R2,
                                  cv::OutputArray P1, cv::OutputArray P2, cv::OutputArray Q, int /*flags*/,
                                  cv::Size newImageSize)
{
  const bool rShapeOk = _R.size() == cv::Size(3, 3) || _R.total() * _R.channels() == 3;
  const bool rTypeOk = _R.depth() == CV_32F || _R.depth() == CV_64F;
  if (!(rShapeOk && rTypeOk))
    Refuse(
        "(_R.size() == Size(3, 3) || _R.total() * _R.channels() == 3) && (_R.depth() == 5 || _R.depth() == "
        "6)",
        38);
  const bool tOk =
      _tvec.total() * _tvec.channels() == 3 && (_tvec.depth() == CV_32F || _tvec.depth() == CV_64F);
  if (!tOk) Refuse("_tvec.total() * _tvec.channels() == 3 && (_tvec.depth() == 5 || _tvec.depth() == 6)", 39);

  cv::Mat tIn;
  _tvec.getMat().reshape(1, 3).convertTo(tIn, CV_64F);
  // Cameras that share one centre have no baseline: the disparity-to-depth matrix would divide by zero.
  if (!(cv::norm(tIn) > 0.0)) Refuse("cv::norm(_tvec) > 0", 40);

  cv::Mat om;
  cv::Mat rIn = _R.getMat();
  if (rIn.rows == 3 && rIn.cols == 3 && rIn.channels() == 1) {
    cv::Mat r;
    rIn.convertTo(r, CV_64F);
    // The product u * vt is the orthogonal matrix closest to the input, which takes out scale and
    // shear left by rounding in a stored rotation.
    cv::SVD svd(r);
    cv::Mat nearest = svd.u * svd.vt;
    cv::Rodrigues(nearest, om);
  } else {
    rIn.reshape(1, 3).convertTo(om, CV_64F);
  }
  om = om * -0.5;  // each camera turns half of the way

  cv::Mat rr;
  cv::Rodrigues(om, rr);
  const cv::Mat t = rr * tIn;
  const double t0 = t.at<double>(0), t1 = t.at<double>(1), t2v = t.at<double>(2);

  // Rotate the baseline onto the x axis, whichever way it points.
  const double u0 = t0 > 0 ? 1.0 : -1.0;
  // The cross product of t and (u0, 0, 0) is the axis to turn about. A t of (-64.75, 0.3, -0.2)
  // has u0 = -1 and is turned onto the negative x axis.
  cv::Mat w = (cv::Mat_<double>(3, 1) << 0.0, u0 * t2v, -u0 * t1);
  const double wNorm = cv::norm(w);
  // A baseline already along x gives an axis of zero length; w then stays zero and yields the
  // identity instead of a division by zero.
  if (wNorm > 0) {
    const double tNorm = cv::norm(t);
    // Rounding can lift the ratio just above 1, where acos returns NaN.
    const double cosAngle = std::min(1.0, std::fabs(t0) / tNorm);
    w = w * (std::acos(cosAngle) / wNorm);
  }
  cv::Mat wr;
  cv::Rodrigues(w, wr);

  // With R = H * H, rr is the inverse of H, so r2 * R equals r1 and both cameras end up facing the
  // same way.
  const cv::Mat r1 = wr * rr.t();
  const cv::Mat r2 = wr * rr;
  const cv::Mat tRect = r2 * tIn;
  const double tx = tRect.at<double>(0);

  const cv::Mat k1 = K1.getMat(), k2 = K2.getMat();
  if (k1.total() * k1.channels() != 9 || k2.total() * k2.channels() != 9)
    Refuse("K1 and K2 hold 3 x 3 values", 41);
  auto element = [](const cv::Mat& k, int r, int c) {
    cv::Mat kd;
    k.convertTo(kd, CV_64F);
    return kd.reshape(1, 3).at<double>(r, c);
  };
  const double f = std::min(std::min(element(k1, 0, 0), element(k1, 1, 1)),
                            std::min(element(k2, 0, 0), element(k2, 1, 1)));
  // Integer division drops the half pixel of an odd size: 613 gives 306.
  const double cx = static_cast<double>(newImageSize.width / 2);
  const double cy = static_cast<double>(newImageSize.height / 2);

  const cv::Mat p1 = (cv::Mat_<double>(3, 4) << f, 0, cx, 0, 0, f, cy, 0, 0, 0, 1, 0);
  const cv::Mat p2 = (cv::Mat_<double>(3, 4) << f, 0, cx, tx * f, 0, f, cy, 0, 0, 0, 1, 0);

  WriteOutput(R1, r1);
  WriteOutput(R2, r2);
  WriteOutput(P1, p1);
  WriteOutput(P2, p2);
  if (Q.needed()) {
    // With f = 277.9 and tx = -64.75, a disparity of 10 gives a depth of 277.9 * 64.75 / 10, about
    // 1799.4.
    const cv::Mat q =
        (cv::Mat_<double>(4, 4) << 1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, -1.0 / tx, (cx - cx) / tx);
    WriteOutput(Q, q);
  }
}
