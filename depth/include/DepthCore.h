// DepthCore: stereo depth of a rectified colour pair through plain C functions.
//
// One process-wide state holds the log object, the current depth engine, the settings it was built from,
// the device buffers of the input pair and two streams. DepthCore_Initialization picks the engine and its
// settings by engine type:
//
//   type  engine      disparities  guided radius  confidence  tolerance  AD-census
//   0     two-level   64           5              0.05        2.0        off
//   1     single      128          7              0.05        5.0        off
//   2     single      64           0 (none)       0.0         -1.0       off
//   3     two-level   128          3              0.05        2.0        on
//
// (generalized census on, median size 3, superpixel refinement off for every type). The setters change
// single settings of the running engine; DepthCore_Process converts one pair to gray and runs the engine.
//
// Calling order: DepthCore_Initialization, DepthCore_TurnOn, any number of DepthCore_Process, setters and
// getters, DepthCore_TurnOff. A second initialisation replaces the engine and the buffers of the first.
// The library holds no lock: callers serialise all calls.
//
// Images are four bytes a pixel (red, green, blue, ignored), rows packed, width x height pixels. Maps are
// width x height 32-bit floats, row-major; an invalid pixel holds -1.0. A distance is focal length x
// baseline / disparity, in the unit of the baseline.
//
// Nothing here lets an exception out or ends the process: a failing GPU call becomes the result
// DEPTHCORE_GPU_FAILURE and an error event, and leaves the library turned off until it is initialised
// again.
#pragma once

#include "DepthCoreExport.h"

class TessaroLogSystem;

// Results of the exported functions.
enum DepthCoreResult : int {
  DEPTHCORE_OK = 0,
  DEPTHCORE_NOT_INITIALIZED = -1,
  DEPTHCORE_INVALID_ARGUMENT = -3,  // refused; nothing changed
  DEPTHCORE_GPU_FAILURE = -4        // the work failed on the device; the library is turned off
};

// Codes of the library's log events (information lines use code 0).
enum DepthCoreLogCode : unsigned {
  kDepthCoreInvalidInitialization = 20001,
  kDepthCoreInvalidValue = 20002,
  kDepthCoreNotInitialized = 20003,
  kDepthCoreGpuFailure = 20004,
  kDepthCoreInvalidInput = 20005
};

extern "C" {

// Asks hybrid-graphics drivers to run the process on the discrete GPU (value 1).
DEPTHCORE_API extern int NvOptimusEnablementCuda;

// log: the caller's log object, or null for one of the library's own (without handler, freed at TurnOff).
// outputType 0 disparity, 1 distance. width and height even, multiples of 4 for engine types 0 and 3.
// sourceType bit 0: input images are device memory; 2 or more: results are handed out as the library's
// device pointers instead of being copied. Refuses invalid arguments (DEPTHCORE_INVALID_ARGUMENT, each one
// logged as error 20001) and then changes nothing.
DEPTHCORE_API int DepthCore_Initialization(TessaroLogSystem* log, unsigned int outputType, double focalLength,
                                           double baseline, int width, int height, unsigned int sourceType,
                                           unsigned int engineType);

// Runs the engine on one pair. map, confidence and labels may each be null; with a host destination
// (source type below 2) a non-null one holds the address of a caller buffer of width x height floats,
// with a device destination it receives the library's pointer (valid until the next call). Labels are
// given only on the superpixel path. attenuation >= 16 damps the confidence of the frame.
DEPTHCORE_API int DepthCore_Process(const void* left, const void* right, void** map, void** confidence,
                                    void** labels, int attenuation);

DEPTHCORE_API int DepthCore_TurnOn();
DEPTHCORE_API int DepthCore_TurnOff();
DEPTHCORE_API int DepthCore_GetDepthMapSize(int* width, int* height);
// The last map as distances or disparities, copied into *destination (device or host memory).
DEPTHCORE_API int DepthCore_GetDepthDistance(void** destination, bool destinationOnDevice);
DEPTHCORE_API int DepthCore_GetDepthDisparity(void** destination, bool destinationOnDevice);

// Setters return DEPTHCORE_OK, DEPTHCORE_NOT_INITIALIZED, or DEPTHCORE_INVALID_ARGUMENT (logged as
// 20002; the engine keeps its value) for a baseline <= 0, a guided radius above 7, a median size above 5
// or a depth type above 1. Getters answer -1 (true for the bools) before initialisation.
DEPTHCORE_API int DepthCore_SetBaseline(double baseline);
DEPTHCORE_API double DepthCore_GetBaseline();
DEPTHCORE_API double DepthCore_GetFocalLength();
DEPTHCORE_API int DepthCore_SetConfidence_TH(float threshold);
DEPTHCORE_API float DepthCore_GetConfidence_TH();
DEPTHCORE_API int DepthCore_SetFilterRadius(unsigned int radius);
DEPTHCORE_API int DepthCore_GetFilterRadius();
DEPTHCORE_API int DepthCore_SetMedianFilterSize(unsigned int size);
DEPTHCORE_API int DepthCore_GetMedianFilterSize();
DEPTHCORE_API int DepthCore_SetTolerance(float tolerance);
DEPTHCORE_API float DepthCore_GetTolerance();
DEPTHCORE_API int DepthCore_SetCensusType(bool generalized);
DEPTHCORE_API bool DepthCore_GetCensusType();
DEPTHCORE_API int DepthCore_SetADCensusMode(bool adCensus);
DEPTHCORE_API bool DepthCore_GetADCensusMode();
DEPTHCORE_API int DepthCore_SetDepthType(unsigned int type);
DEPTHCORE_API int DepthCore_GetDepthType();
DEPTHCORE_API int DepthCore_SetRefineFlag(bool refine);
DEPTHCORE_API bool DepthCore_GetRefineFlag();

// Whether the refine path's three-frame temporal merge may take values of the two previous frames (on
// after every initialisation until switched off). The merge compares maps pixel by pixel: it is only sound
// while the camera stands still, since a value of an earlier frame taken while the head moves describes the
// scene at the earlier pose. The caller, who knows the poses, switches it off while the head moves; the
// frame's own values still enter the history. Logs nothing (the caller may set it with every frame); -1 when
// not initialised.
DEPTHCORE_API int DepthCore_SetTemporalMerge(bool merge);
DEPTHCORE_API bool DepthCore_GetTemporalMerge();

}  // extern "C"
