// UndistortCore: fisheye undistortion and rectification of the headset's camera pair.
//
// One process-wide context holds the pair's calibration, a per-pixel mapping table per camera and, while
// the library is on, one worker per camera that resamples a distorted RGBA image into the rectified
// output size (1150 x 750 for every caller). The left image is undistorted on the calling thread while the
// right one runs on the library's task thread.
//
// Calling order: UndistortCore_Initialization, UndistortCore_TurnOn, then any number of
// UndistortCore_Process, getters and UndistortCore_UpdateUndistortedMatrix, then UndistortCore_TurnOff.
// Without a context every function returns at once. The functions are safe to call from several threads:
// one library lock serialises them, so two clients never drive the same worker at once.
//
// Images are four bytes a pixel, rows packed back to back (row stride 4 x width bytes). Matrices are
// row-major doubles; the projection block P has twelve values whose first nine are the rectified 3 x 3
// camera matrix.
#pragma once

#include "UndistortCoreExport.h"

class TessaroLogSystem;

// Error codes of the library's log events.
enum UndistortCoreLogCode : unsigned {
  kUndistortCoreFailure = 20201,      // an exception inside an exported function, caught there
  kUndistortCoreTaskFailure = 20202,  // an exception while the right camera was undistorted on the task
  kUndistortCoreRefused = 20203       // Initialization refused a missing calibration array
};

extern "C" {

// Creates the context, copies the calibration and builds both mapping tables. A null log object makes
// the library create its own (without handler) and free it at TurnOff. A call while a context exists is
// ignored silently: the first caller's sizes and calibration stay.
UNDISTORT_API void UndistortCore_Initialization(
    TessaroLogSystem* log, int mode, int inputWidth, int inputHeight, int outputWidth, int outputHeight,
    const double principalX[2], const double principalY[2], const double focalLength[2],
    const double block1[16], const double block2[16], const double cameraMatrixLeft[9],
    const double cameraMatrixRight[9], const double distortionLeft[4], const double distortionRight[4],
    const double rectificationLeft[9], const double rectificationRight[9], const double projectionLeft[12],
    const double projectionRight[12]);

// Builds the two workers. A second call while they exist keeps them: every client of the library shares
// the one pair. Always 0.
UNDISTORT_API int UndistortCore_TurnOn();

// Undistorts both images into the buffers *leftOutput and *rightOutput point to (the pointers themselves
// are not changed). Does nothing before TurnOn, while the rectifying rotation is being replaced, or when a
// pointer is null.
UNDISTORT_API void UndistortCore_Process(const unsigned char* leftInput, const unsigned char* rightInput,
                                         unsigned char** leftOutput, unsigned char** rightOutput);

// Writes the output width and height; without a context writes nothing.
// Results of UndistortCore_ProcessChecked.
enum UndistortCoreProcessResult : int {
  kUndistortDone = 0,
  kUndistortNotProcessed = -1,  // no context, not turned on, busy, or a null image
  kUndistortSizeMismatch = 1    // the tables were built for other image sizes: nothing read or written
};

// UndistortCore_Process for callers that know the sizes of their images: the pair is undistorted only
// when the context's tables were built for inputWidth x inputHeight images and outputWidth x outputHeight
// results. The context is built by its first caller; a client whose frames are of another size would
// otherwise have the tables read and write outside its images.
UNDISTORT_API int UndistortCore_ProcessChecked(const unsigned char* leftInput,
                                               const unsigned char* rightInput, int inputWidth,
                                               int inputHeight, unsigned char** leftOutput,
                                               unsigned char** rightOutput, int outputWidth,
                                               int outputHeight);

UNDISTORT_API void UndistortCore_GetRGBFrameSize(int* width, int* height);

// Copy a camera's mapping table (input width x input height records of four floats: the input pixel's
// centre x and y, then its undistorted x and y in the output image plus one half). -1 no context,
// -3 null destination, -2 no table, 0 done; the destination is not touched on failure.
UNDISTORT_API int UndistortCore_GetUndistortedMapLeft(void* destination);
UNDISTORT_API int UndistortCore_GetUndistortedMapRight(void* destination);

// Writes the centre of the undistorted image of each camera; without a context writes nothing.
UNDISTORT_API void UndistortCore_GetUndistortedCenter(double* leftX, double* leftY, double* rightX,
                                                      double* rightY);

// Applies the rotations (row-major 3 x 3) on top of the calibration's rectifying rotations, rebuilding
// tables and maps; rotations of successive calls do not accumulate. Before TurnOn there are no workers to
// reload and the call changes nothing. Always 0.
UNDISTORT_API int UndistortCore_UpdateUndistortedMatrix(const double rotationLeft[9],
                                                        const double rotationRight[9]);

// Deletes workers, tables, the library's own log object and the context. Always 0.
UNDISTORT_API int UndistortCore_TurnOff();

}  // extern "C"
