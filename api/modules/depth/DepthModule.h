// Module type 4, "Depth": observes the see-through module, cuts the 640 x 480 depth window out of both
// undistorted 1150 x 750 images of each frame, has the stereo depth library compute a depth image of the
// window and, while the host has switched the mesh on, has the process-wide depth spatial analyzer turn
// depth and pose into a triangle mesh. It publishes colour window, depth, pose, mesh and the see-through
// frame's bookkeeping values as its own 15-element frame on its data subject "Depth".
//
// The depth library runs one engine at a time, the depth case: 0 the default range, 1 close range.
// Switching the mesh on moves the library to case 1 with refinement, switching it off back to case 0;
// the change is carried out by the next processed frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "quorkx/Observer.h"
#include "quorkx/OnFlyHook.h"

class QuorDepthSpatialAnalyzerLib;

class DepthModule : public Observer, public OnFlyDataSourceHandle {
public:
  static constexpr const char* kName = "Depth";
  static constexpr uint16_t kElementCount = DepthElement_Count;

  // The depth window and where it sits in the undistorted images.
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;
  static constexpr int kCropColumn = 254;
  static constexpr int kCropRow = 134;
  static constexpr int kSourceWidth = 1150;
  static constexpr int kSourceHeight = 750;
  static constexpr int kWindowBytes = kWidth * kHeight * 4;

  // The mesh buffers of the output frame.
  static constexpr int32_t kMaxVertices = kWidth * kHeight;
  static constexpr int32_t kMaxIndices = 6 * kWidth * kHeight;
  static constexpr int32_t kVertexStride = 12;

  // Published frames after which the module reports itself alive, counted across the process.
  static constexpr int kAliveFrames = 300;

  enum Element : uint16_t {
    kColour = DepthElement_Colour,
    kDepth = DepthElement_Depth,
    kFrameSequence = DepthElement_FrameSequence,
    kTimeStamp = DepthElement_TimeStamp,
    kPose = DepthElement_Pose,
    kVertexCount = DepthElement_VertexCount,
    kVertexStrideElement = DepthElement_VertexStride,
    kVertices = DepthElement_Vertices,
    kIndexCount = DepthElement_IndexCount,
    kIndices = DepthElement_Indices,
    kFirstMetadata = DepthElement_MetadataA,  // 10 to 14: values A to E of the left image
  };

  // The see-through frame's elements the module reads.
  enum SourceElement : uint16_t {
    kSourceLeft = SeeThroughElement_LeftUndistorted,
    kSourceRight = SeeThroughElement_RightUndistorted,
    kSourceSequence = SeeThroughElement_FrameSequence,
    kSourceTimeStamp = SeeThroughElement_TimeStamp,
    kSourceLeftPose = SeeThroughElement_LeftPose,
    kSourceFirstMetadata =
        SeeThroughElement_MetadataALeft,  // left A at 8, then every second element up to 16
    kSourceLastElement = SeeThroughElement_MetadataELeft,
  };

  // The largest median filter size and guided filter radius the depth library takes.
  static constexpr int kMaxMedianFilterSize = 5;
  static constexpr int kMaxFilterRadius = 7;

  enum Param : int {
    kParamWidth = DepthParam_Width,
    kParamHeight = DepthParam_Height,
    kParamColourChannels = DepthParam_ColourChannels,
    kParamDepthChannels = DepthParam_DepthChannels,
    kParamOutputType = DepthParam_OutputType,
    kParamFocalLength = DepthParam_FocalLength,
    kParamBaseline = DepthParam_Baseline,
    kParamSamplingStep = DepthParam_MeshSamplingStep,
    kParamNearDepth = DepthParam_NearDepth,
    kParamFarDepth = DepthParam_FarDepth,
    kParamMedianFilterSize = DepthParam_MedianFilterSize,
    kParamConfidence = DepthParam_Confidence,
    kParamFilterRadius = DepthParam_FilterRadius,
    kParamDepthCase = DepthParam_DepthCase,
    kParamDropDepthJumps = DepthParam_DropDepthJumps,
  };

  enum Command : int {
    kCommandMesh = DepthCommand_Mesh,
    kCommandSkipDepthFilter = DepthCommand_SkipDepthFilter,
    kCommandAdaptiveSearch = DepthCommand_AdaptiveSearch,
    kCommandRefine = DepthCommand_Refine,
    kCommandADCensus = DepthCommand_ADCensus,
    kCommandDepthCase = DepthCommand_DepthCase,
  };

  static constexpr unsigned kLogCaseChangeFailed = 50001;
  static constexpr unsigned kLogUnsupportedCase = 50002;
  // A frame whose depth the library did not compute: it is not published.
  static constexpr unsigned kLogDepthNotComputed = 50003;

  DepthModule();
  ~DepthModule() override;

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int id, double* out) override;
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int, void*) override { return -1; }
  int GetParameterFloat(int id, float* out) override;
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int id, bool* out) override;
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int id, double value) override;
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int id, float value) override;
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int id, bool value) override;
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // State the host and the tests read.
  bool meshOn() const { return m_meshOn.load(); }
  bool refineFlag() const { return m_refine.load(); }
  bool adCensusFlag() const { return m_adCensus.load(); }
  bool skipDepthFilter() const { return m_skipDepthFilter.load(); }
  bool adaptiveSearch() const { return m_adaptiveSearch.load(); }
  int currentDepthCase() const { return m_currentCase.load(); }
  int requestedDepthCase() const { return m_requestedCase.load(); }
  int commandId() const { return m_commandId.load(); }
  bool commandBool() const { return m_commandBool.load(); }
  int commandInt() const { return m_commandInt.load(); }
  QuorDepthSpatialAnalyzerLib* analyzer() const { return m_analyzer; }
  // Waits until the mesh of the last frame handed to the mesh thread is made and the frame published.
  void finishMesh();
  // The pacing's step rule (see stampPacedStep), on nanoseconds of the steady clock: the step for a frame
  // that arrived at `arrival` and is taken at `now`, the last step having been `previous` (0: none);
  // `credit` is carried from one call to the next.
  static int64_t PacedStep(int64_t previous, int64_t now, int64_t arrival, int64_t period, int64_t& credit);

private:
  // Runs the stored command; with the input mutex held.
  void commandEvents();
  // Carries out a pending depth case change; the library lock is held.
  int changeDepthCaseLocked();
  // Initialises the library in the given case with the module's settings, keeping the output type as the
  // type of the maps it makes from then on (distances for type 1 only); the library is on when the
  // initialisation was accepted. Answers the library's result; the library lock is held.
  int initialiseLibraryLocked(int depthCase);
  // Initialises the library in the given case and turns it on; the library lock is held. Answers the
  // first non-zero result; the library is on when its initialisation was accepted.
  int startLibraryLocked(int depthCase);
  // The depth of the cropped pair into the output block: a pending case change, a library that a refused
  // initialisation or a device failure left off started again, then the library's run. 0 when the depth
  // was computed; the library lock is held.
  int computeDepthLocked();
  // Moves the library to the requested depth case (or starts it when it is off); under the library lock.
  void applyDepthCaseLocked();
  // Whether the camera stood still over this frame and the two before it (their poses agree within what
  // moves the image by about half a pixel): only then may the temporal merge take their values. Keeps
  // pose as the newest previous pose.
  bool headStillFor(const float* pose);
  // The step time of the pacing for a frame taken now, `previous` being the step time before it: one
  // frame period after `previous`, or the frame's arrival when that is later, less what is left of the
  // credit late frames gave (see the definition).
  void stampPacedStep(int64_t previous);
  // The analyzer's mesh of the frame's depth into the frame's mesh elements.
  void makeMesh(QuorDepthSpatialAnalyzerLib* analyzer, void* const (&out)[kElementCount]);
  // Publishes a written frame and counts it towards the alive report.
  void publishWritten(FrameHandle frame);
  // The mesh thread: takes the frame handed over, makes its mesh and publishes it.
  void meshLoop();
  // Ends the mesh thread after its last frame.
  void stopMeshThread();

  // The mesh of a frame runs on a thread of its own while the module thread computes the next frame's
  // depth; at most one frame is there, which the module thread waits for before it hands over the next.
  struct MeshJob {
    FrameHandle frame = -1;
    QuorDepthSpatialAnalyzerLib* analyzer = nullptr;
    void* out[kElementCount] = {};
  };
  std::thread m_meshThread;
  std::mutex m_meshMutex;
  std::condition_variable m_meshWake;  // to the mesh thread: a frame, or the end
  std::condition_variable m_meshDone;  // to whoever waits for the frame there
  MeshJob m_meshJob;
  bool m_meshBusy = false;
  bool m_meshStop = false;
  // The frame's depth moved onto the analyzer's principal point (the window's centre), the mesh thread's.
  std::vector<float> m_meshDepth;
  // Nanoseconds by which the next pacing steps may lie before the period's grid (stampPacedStep); the
  // module thread's.
  int64_t m_pacingCredit = 0;

  // The depth window of both images; rows of 2,560 bytes. The left one is the colour element of the frame
  // being built.
  unsigned char* m_leftWindow = nullptr;
  alignas(64) unsigned char m_rightCrop[kWindowBytes];
  // Handed to the depth library: depth, pose, unused, vertices, indices of the frame being built.
  void* m_outputBlock[5] = {};

  std::atomic<int> m_outputType{1};
  // The output type the library was last initialised with; guarded by the library lock.
  int m_libraryOutputType = 1;
  std::atomic<double> m_focalLength{278.0};
  std::atomic<double> m_baseline{64.75};

  QuorDepthSpatialAnalyzerLib* m_analyzer = nullptr;
  bool m_initialised = false;
  // Whether the library holds an engine the module initialised: cleared by a refused initialisation and
  // by a run that found the library off (a device failure turns it off). Guarded by the library lock.
  bool m_libraryOn = false;

  std::atomic<int> m_currentCase{0};
  std::atomic<int> m_requestedCase{0};
  std::atomic<bool> m_meshOn{false};
  std::atomic<bool> m_refine{false};
  std::atomic<bool> m_adCensus{false};

  std::atomic<int> m_medianFilterSize{0};
  std::atomic<float> m_confidence{0.0f};
  std::atomic<int> m_filterRadius{0};

  // The depths along depth jumps dropped from every map before it is published (DepthJumps.h), and the
  // module thread's working memory for it.
  std::atomic<bool> m_dropDepthJumps{true};
  std::vector<float> m_jumpScratch;

  std::atomic<bool> m_skipDepthFilter{true};
  std::atomic<bool> m_adaptiveSearch{true};
  const bool m_dumpMeshToFile = false;
  std::atomic<int> m_samplingStep{8};
  std::atomic<double> m_nearDepth{static_cast<double>(0.1f)};
  std::atomic<double> m_farDepth{10.0};

  std::atomic<int> m_commandId{-1};
  std::atomic<bool> m_commandBool{false};
  std::atomic<int> m_commandInt{-1};

  // The left camera poses of the two frames processed before this one, whose maps the temporal merge
  // holds (4 x 4, as element 4 carries them); valid once as many frames were processed.
  float m_previousPoses[2][16] = {};
  int m_previousPoseCount = 0;

  bool m_foreignLayoutReported = false;
  bool m_releasedOnce = false;
};
