// The calibration library: finds the headset's calibration file under the runtime's configuration
// folder, checks that it belongs to the connected headset and is of a usable version, reads both fisheye
// cameras and the extrinsics between them, rectifies the pair (StereoRectify.h) and hands the result out
// as one CameraPairParameters block.
//
// The library keeps one calibration per process in unguarded process-wide state: calls must not overlap.
#pragma once

#include <string>

#include "StereoIntrinsicsExport.h"

// The camera pair's calibration as every library of the system keeps it. Camera 1 is the left camera.
// The block is copied between libraries as a whole, so all of them share this one declaration.
struct CameraPairParameters {
  int calibrationMode = 0;              // 2 once a calibration was processed (also when processing failed)
  unsigned int imageWidth = 0;          // camera 1's width, truncated toward zero
  unsigned int imageHeight = 0;         // camera 1's height, truncated toward zero
  double principalX[2] = {};            // center_x of camera 1 and camera 2, as in the file
  double principalY[2] = {};            // center_y of camera 1 and camera 2, as in the file
  double focalLength[2] = {};           // the rectified focal length, twice
  double reserved1[16] = {};            // never filled
  double reserved2[16] = {};            // never filled
  double baseline = 0.0;                // |x| of the rectified translation, in the file's unit (millimetres)
  double extrinsicRotation[9] = {};     // "rotation" as in the file, row by row
  double extrinsicTranslation[3] = {};  // "translation" as in the file
  double cameraMatrix1[9] = {};         // K of camera 1, row by row
  double cameraMatrix2[9] = {};         // K of camera 2
  double distortion1[4] = {};           // fisheye k1..k4 of camera 1
  double distortion2[4] = {};           // fisheye k1..k4 of camera 2
  double rectification1[9] = {};        // rectifying rotation of camera 1, row by row
  double rectification2[9] = {};        // rectifying rotation of camera 2, row by row
  double projection1[12] = {};          // [f, 0, cx; 0, f, cy; 0, 0, 1] in values 0..8, then 0, 0, 0
  double projection2[12] = {};          // equal to projection1
  std::string trackingSystemName;
  std::string serialNumber;
};

extern "C" {

// Adopts the caller's TessaroLogSystem (the caller keeps it) or, with null, creates one of its own; then
// finds, checks, reads and rectifies the calibration. 0 on success, -1 when no usable file was found.
STEREO_INTRINSICS_API int StereoIntrinsics_Initialization(void* logObject);

// Writes the block's values to the caller's arrays (sizes 2, 2, 2, 16, 16, 1, 9, 3, 9, 9, 4, 4, 9, 9, 12,
// 12 doubles) and strings; a null pointer skips its value. 0, or 1008 when the strings could not be
// handed out. A log object the library created itself is destroyed afterwards.
STEREO_INTRINSICS_API int StereoIntrinsics_GetParameters(
    int* calibrationMode, unsigned int* imageWidth, unsigned int* imageHeight, double* principalX,
    double* principalY, double* focalLength, double* reserved1, double* reserved2, double* baseline,
    double* extrinsicRotation, double* extrinsicTranslation, double* cameraMatrix1, double* cameraMatrix2,
    double* distortion1, double* distortion2, double* rectification1, double* rectification2,
    double* projection1, double* projection2, std::string& serialNumber, std::string& trackingSystemName);

}  // extern "C"

// The same steps one at a time. Its public arrays use the camera record layout: 0 width, 1 height,
// 2 pitch, 3 yaw, 4 roll, 5 center_x, 6 center_y, 7 focal_x, 8 focal_y, 9..16 coeffs[0..7]; and the
// extrinsics record: 0..8 rotation, 9..11 translation.
class STEREO_INTRINSICS_API CameraParameters {
public:
  explicit CameraParameters(void* logObject);
  ~CameraParameters();
  CameraParameters(const CameraParameters&) = delete;
  CameraParameters& operator=(const CameraParameters&) = delete;

  // Finds and checks the file and reads both cameras and the extrinsics; no rectification.
  bool LoadParameters();
  // Rectifies what the public arrays hold; true when the rectification accepted them.
  bool CalculateMatrix();
  // The copy of StereoIntrinsics_GetParameters; true when it answered 0.
  bool GetCalculatedMatrix(int* calibrationMode, unsigned int* imageWidth, unsigned int* imageHeight,
                           double* principalX, double* principalY, double* focalLength, double* reserved1,
                           double* reserved2, double* baseline, double* extrinsicRotation,
                           double* extrinsicTranslation, double* cameraMatrix1, double* cameraMatrix2,
                           double* distortion1, double* distortion2, double* rectification1,
                           double* rectification2, double* projection1, double* projection2,
                           std::string& serialNumber, std::string& trackingSystemName);

private:
  double* m_buffer;  // camera 1 record, camera 2 record, extrinsics record: 46 doubles

public:
  double camera1[17];
  double camera2[17];
  double extrinsics[12];
};
