/*
 * Produces one see-through frame per pass of the module thread: the camera pair is fetched into an
 * output frame, undistorted, drawn into the display textures when wanted, and published. initial()
 * opens the camera, hands sizes and calibration to the undistortion library and fills the quad
 * lists; start() needs that to have succeeded, then starts the stream and creates the module's own
 * D3D11 device. release() lets the library and the display go. The parameter methods connect the
 * host to this state: show flags, host textures and quad buffers are loaded and stored singly,
 * while the quad lists and the own device are guarded by m_textureLock, which the render event
 * also takes.
 */
#include "SeeThroughModule.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ModuleSupport.h"
#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "UndistortCore.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using namespace quorkx;

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;

namespace {

// The initialisers are positional and all plain integers, so their order must follow
// CameraFrameElements exactly; two swapped entries would still compile and send data to the wrong
// element.
constexpr CameraFrameElements kFrameElements{SeeThroughModule::kLeftImage,     SeeThroughModule::kRightImage,
                                             SeeThroughModule::kFrameSequence, SeeThroughModule::kTimeStamp,
                                             SeeThroughModule::kLeftPose,      SeeThroughModule::kRightPose,
                                             SeeThroughModule::kFirstMetadata};

constexpr const char* kStart = "SeeThroughModule::start";

// The length comes from the destination's array type, not from the caller: source must hold at
// least N doubles, and a destination that had decayed to a pointer would not compile.
template <size_t N>
void copyArray(double (&destination)[N], const double* source)
{
  std::memcpy(destination, source, sizeof destination);
}

}  // namespace

SeeThroughModule::SeeThroughModule(dualcamera::CamPairInterface* device)
    : CameraPairModule(device, kParamNotSupported)
{
  int width = 0, height = 0, frameBytes = 0;
  // Without a device, or when it gives no size, the distorted width and height keep the values
  // they already had.
  if (m_device && m_device->GetFrameSize(&width, &height, &frameBytes)) {
    m_distortedWidth = width;
    m_distortedHeight = height;
  }
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  setLifecycleFlags(kFlagConstructed);
}

SeeThroughModule::~SeeThroughModule() { release(); }

// Sizes are in bytes. Readers that use ReadSeeThroughFrame refuse an undistorted image element
// below 1150 x 750 x 4 = 3,450,000 bytes, so smaller undistorted sizes shut them out.
bool SeeThroughModule::createOutputDescriptors()
{
  const int32_t distorted = m_distortedWidth * m_distortedHeight * m_distortedChannels;
  const int32_t undistorted = m_undistortedWidth * m_undistortedHeight * m_undistortedChannels;
  OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, kLeftImage), distorted},
      {MakeElementCode(kElementImage8, kRightImage), distorted},
      {MakeElementCode(kElementImage8, kLeftUndistorted), undistorted},
      {MakeElementCode(kElementImage8, kRightUndistorted), undistorted},
      {MakeElementCode(kElementInteger, kFrameSequence), 4},
      {MakeElementCode(kElementInteger, kTimeStamp), 4},
      {MakeElementCode(kElementFloatData, kLeftPose), 64},
      {MakeElementCode(kElementFloatData, kRightPose), 64},
  };
  // The table above names the first eight elements; the metadata scalars fill the rest, 4 bytes
  // each, which is the size SeeThroughElementBytes asks for.
  for (uint16_t i = kFirstMetadata; i < kElementCount; ++i)
    elements[i] = {MakeElementCode(kElementScalar, i), 4};
  return registerOutputElements(elements, kElementCount) && m_elementCount == kElementCount;
}

int SeeThroughModule::initial()
{
  ModuleInfo(m_log, "M_MSCD_init_S", KXLogLevel_10);
  m_opened = m_device && m_device->OpenDevice();
  // Whether the library is initialised already (by the undistortion module or an earlier module).
  int libraryWidth = 0, libraryHeight = 0;
  // Must come before the initialisation below: afterwards the library would report a size in
  // either case, and a failed open could not tell its own context from another module's. A width
  // still at 0 means nobody had initialised it.
  UndistortCore_GetRGBFrameSize(&libraryWidth, &libraryHeight);
  // The calibration members are read here, so the host has to set its arrays before initial(). If
  // another module came first, the tables follow that module's sizes, and mainf() drops frames
  // that do not match them.
  UndistortCore_Initialization(m_log2, m_undistortionMode, m_distortedWidth, m_distortedHeight,
                               m_undistortedWidth, m_undistortedHeight, m_principalX, m_principalY,
                               m_focalLength, m_block1, m_block2, m_kLeft, m_kRight, m_dLeft, m_dRight,
                               m_rLeft, m_rRight, m_pLeft, m_pRight);
  {
    std::lock_guard<std::mutex> lock(m_textureLock);
    for (int set = 0; set < 2; ++set) {
      const QuadVertex* quad = set == 0 ? kQuadTemplateA : kQuadTemplateB;
      for (int camera = 0; camera < 2; ++camera) {
        modelList(set, camera).assign(quad, quad + 4);
        // The world list needs its own full copy: _PoseQuads refuses lists of different length and
        // rewrites only x, y and z, so the remaining floats of each posed vertex come from here.
        worldList(set, camera).assign(quad, quad + 4);
      }
    }
  }
  if (m_opened) {
    // release() turns the library off only when this flag is set, so it is raised for an opened
    // camera alone.
    setLifecycleFlags(kFlagInitialised);
  } else if (libraryWidth == 0) {
    // A module whose camera did not open never starts and so never turns the library off: the context it
    // just made would outlive it and keep its calibration for every later module.
    UndistortCore_TurnOff();
  }
  ModuleInfo(m_log, "M_MSCD_init_E", KXLogLevel_10);
  return m_opened ? KXResult_Success : KXResult_Failed;
}

int SeeThroughModule::start()
{
  if (!m_opened) return KXResult_Failed;
  ModuleInfo(m_log, "M_MSCD_StViPr_S", KXLogLevel_10);
  m_outputSubject->m_moduleType.store(m_moduleType);
  createOutputDescriptors();

  if (!m_device->StartStreaming()) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_AcViStSrv_40002", kStart, 283);
    return KXResult_Failed;
  }
  m_streaming = true;
  // A quality control that is missing or does not connect is logged but does not end the start,
  // since fetching frames does not need it. With a null control, reading a quality parameter
  // answers kControlNotSupported.
  if (!m_qualityControl || m_qualityControl->ConnectDevice() != 0) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_qualityhdl_40002", kStart, 291);
  }
  // The library's own code goes back to the host unchanged, not turned into KXResult_Failed.
  const int on = UndistortCore_TurnOn();
  if (on != 0) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_undisOn_40002", kStart, 297);
    return on;
  }

  // The module's own device, on which the display keeps its textures: the first driver that answers.
  static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                              D3D_FEATURE_LEVEL_10_0};
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  // Tries the graphics hardware first, then the WARP software rasteriser, then the reference
  // driver. device stays null only when all three fail.
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP, D3D_DRIVER_TYPE_REFERENCE}) {
    if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, 0, kLevels, 3, D3D11_SDK_VERSION, &device,
                                    nullptr, &context)))
      break;
  }
  if (!device) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_D3D11", kStart, 301);
    return KXResult_Failed;
  }
  {
    // Creation ran on locals outside the lock; only the hand-over needs it, because the display
    // step and the render event use these members under the same lock. The references now belong
    // to the module until _ReleaseDisplay().
    std::lock_guard<std::mutex> lock(m_textureLock);
    m_ownDevice = device;
    m_ownContext = context;
  }
  setLifecycleFlags(kFlagStarted);
  ModuleInfo(m_log, "M_MSCD_StViPr_E", KXLogLevel_10);
  return KXResult_Success;
}

void SeeThroughModule::mainf()
{
  framePacingStep();
  // A pass that is already to be skipped takes no output frame, and a failed acquisition turns the
  // pass into a skipped one.
  if (!m_skip && !acquireOutputFrame()) m_skip = true;
  if (!m_skip) {
    FrameBufferPool* pool = FrameBufferPool::Instance();
    void* element[kElementCount];
    for (uint16_t i = 0; i < kElementCount; ++i) element[i] = pool->GetElementPointer(m_writeHandle, i);

    // Bytes of one camera image, not of the pair: the same product that sizes each distorted
    // element in createOutputDescriptors().
    const uint32_t frameBytes =
        uint32_t(m_distortedWidth) * uint32_t(m_distortedHeight) * uint32_t(m_distortedChannels);
    if (!fetchFrame(element, kFrameElements, frameBytes)) {
      // No frame this time: nothing is published, and the short sleep keeps the thread from
      // spinning on the camera.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // The library gets the addresses of these pointers, aimed at the output elements, so its
      // results land in the frame without a further copy.
      m_leftUndistortedOutput = static_cast<uint8_t*>(element[kLeftUndistorted]);
      m_rightUndistortedOutput = static_cast<uint8_t*>(element[kRightUndistorted]);
      // With undistortion switched off the frame goes on without a library call. With it on, a
      // size mismatch gives false, and the frame is neither displayed nor published.
      const bool undistorted =
          !m_undistortionOn ||
          UndistortCameraPair(
              m_log, "SeeThroughModule::mainf", static_cast<const uint8_t*>(element[kLeftImage]),
              static_cast<const uint8_t*>(element[kRightImage]), m_distortedWidth, m_distortedHeight,
              &m_leftUndistortedOutput, &m_rightUndistortedOutput, m_undistortedWidth, m_undistortedHeight);
      if (undistorted) {
        // The display step reads straight from this frame's elements, so it comes before the frame
        // is published.
        if (displayWanted()) {
          _DisplayStep(m_leftUndistortedOutput, m_rightUndistortedOutput,
                       static_cast<const float*>(element[kLeftPose]),
                       static_cast<const float*>(element[kRightPose]));
        }
        publishOutputFrame();
      }
    }
  }
  // Reached on every path, also for skipped passes and those without a frame.
  notifyDataReady();
}

// Ends the stream only; the library and the display textures stay until release().
int SeeThroughModule::threadEnd()
{
  stopStreaming();
  setLifecycleFlags(kFlagThreadEnded);
  return KXResult_Success;
}

int SeeThroughModule::release()
{
  // The destructor runs this again; the library and the display are let go once.
  if (!m_releasedOnce) {
    m_releasedOnce = true;
    // Depends on initial() having succeeded, not on start(), so a module that was never started
    // still gives the library back.
    if (lifecycleFlags() & kFlagInitialised) UndistortCore_TurnOff();
    m_opened = false;
    // Takes the texture lock itself, so it waits for a render event that is still copying.
    _ReleaseDisplay();
  }
  setLifecycleFlags(kFlagReleased);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int SeeThroughModule::GetParameterInt(int id, int* out)
{
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamDistortedWidth:
      *out = m_distortedWidth;
      return KXResult_Success;
    case kParamDistortedHeight:
      *out = m_distortedHeight;
      return KXResult_Success;
    case kParamDistortedChannels:
      *out = m_distortedChannels;
      return KXResult_Success;
    case kParamUndistortedWidth:
      *out = m_undistortedWidth;
      return KXResult_Success;
    case kParamUndistortedHeight:
      *out = m_undistortedHeight;
      return KXResult_Success;
    case kParamUndistortedChannels:
      *out = m_undistortedChannels;
      return KXResult_Success;
    // For example, 1150 x 750 with 4 channels gives 13,800,000, four times the bytes of the image
    // itself.
    case kParamTableBytes:
      *out = m_undistortedChannels * m_undistortedHeight * m_undistortedWidth * 4;
      return KXResult_Success;
    case kParamNotSupported:
      return KXResult_NotSupported;
    default:
      return KXResult_NotHandled;
  }
}

int SeeThroughModule::SetParameterBool(int id, bool value)
{
  switch (id) {
    case kParamShowALeft:
    case kParamShowARight:
      // The id's distance from the left one is the index, 0 or 1, so the two ids must stay
      // consecutive. A set is shown only while both of its flags are true.
      m_showA[id - kParamShowALeft].store(value);
      return KXResult_Success;
    case kParamShowBLeft:
    case kParamShowBRight:
      m_showB[id - kParamShowBLeft].store(value);
      return KXResult_Success;
    default:
      return CameraPairModule::SetParameterBool(id, value);
  }
}

int SeeThroughModule::GetParameterFloatArray(int id, void* out)
{
  // out holds the address of a pointer to the host's destination.
  void* destination = out ? *static_cast<void**>(out) : nullptr;
  switch (id) {
    case kParamCameraOffsets:
    case kParamPlayArea:
      // Gets out itself, unlike the library calls below, which get the pointer that out refers to.
      return getCameraFloats(id == kParamCameraOffsets, out);
    case kParamTableLeft:
      return UndistortCore_GetUndistortedMapLeft(destination);
    case kParamTableRight:
      return UndistortCore_GetUndistortedMapRight(destination);
    case kParamUndistortedCenter: {
      if (!destination) return KXResult_Failed;
      // Nothing is written while the library has no tables.
      constexpr double kUnset = -1.0e300;
      double centre[4] = {kUnset, kUnset, kUnset, kUnset};
      UndistortCore_GetUndistortedCenter(&centre[0], &centre[1], &centre[2], &centre[3]);
      // An exact comparison works because the marker is only stored and compared, never calculated
      // with.
      if (centre[0] == kUnset) return KXResult_Failed;
      // Writes four doubles, 32 bytes, although the method is named for floats; the host's buffer
      // must have that room.
      std::memcpy(destination, centre, sizeof centre);
      return KXResult_Success;
    }
    default:
      return KXResult_Success;
  }
}

int SeeThroughModule::GetParameterNativePtr(int id, void** out)
{
  // Stands before the null check because GetQualityRecord deals with a null out itself, passing
  // the control a null record.
  if (IsQualityParam(id)) return GetQualityRecord(m_qualityControl, id, out);
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamHostPointer11:
    case kParamHostPointer12:
      return getHostPointer(id - kParamHostPointer11, out);
    case kParamHostTextureLeft:
      *out = m_hostTextureLeft.load();
      return KXResult_Success;
    case kParamHostTextureRight:
      *out = m_hostTextureRight.load();
      return KXResult_Success;
    default:
      return KXResult_ModeNotHandled;
  }
}

int SeeThroughModule::SetParameterNativePtr(int id, void* value)
{
  if (IsQualityParam(id)) return SetQualityRecord(m_qualityControl, id, value);
  switch (id) {
    case kParamHostPointer11:
    case kParamHostPointer12:
      return setHostPointer(id - kParamHostPointer11, value);
    // Textures and buffers are kept as plain pointers without AddRef, so the host must keep them
    // alive as long as a render event may use them. A null texture makes renderEvent() return
    // before copying anything.
    case kParamHostTextureLeft:
      m_hostTextureLeft.store(static_cast<ID3D11Texture2D*>(value));
      return KXResult_Success;
    case kParamHostTextureRight:
      m_hostTextureRight.store(static_cast<ID3D11Texture2D*>(value));
      return KXResult_Success;
    case kParamQuadBufferALeft:
      m_quadBufferALeft.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    case kParamQuadBufferARight:
      m_quadBufferARight.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    // renderEvent() writes the right camera's quads into this buffer, and the left camera's into
    // the next one.
    case kParamQuadBufferBLeft:
      m_quadBufferBLeft.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    case kParamQuadBufferBRight:
      m_quadBufferBRight.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    case kParamQuadModelALeft:
    case kParamQuadModelARight:
    case kParamQuadModelBLeft:
    case kParamQuadModelBRight: {
      // x, y, z per vertex of the list; the other floats of each vertex stay.
      if (!value) return KXResult_Failed;
      const int set = id >= kParamQuadModelBLeft ? 1 : 0;
      // The offset within the set gives the camera: left is 0, right is 1. This needs consecutive
      // ids, with those of set B above those of set A.
      const int camera = (id - (set ? kParamQuadModelBLeft : kParamQuadModelALeft)) & 1;
      const float* xyz = static_cast<const float*>(value);
      std::lock_guard<std::mutex> lock(m_textureLock);
      QuadList& list = modelList(set, camera);
      // The list decides how much is read: four vertices take 12 floats, and vertex 2 uses xyz[6]
      // to xyz[8]. Before initial() the list is empty, so nothing is copied though success is
      // answered, and initial() then loads the templates.
      for (size_t v = 0; v < list.size(); ++v) {
        list[v].x = xyz[3 * v];
        list[v].y = xyz[3 * v + 1];
        list[v].z = xyz[3 * v + 2];
      }
      return KXResult_Success;
    }
    default:
      return KXResult_ModeNotHandled;
  }
}

int SeeThroughModule::SetParameterDoubleArray(int id, const double* values)
{
  // The id is checked before the pointer, so an id outside the range is reported as not handled
  // even when values is null.
  if (id < kParamPrincipalX || id > kParamPRight) return KXResult_ModeNotHandled;
  if (!values) return KXResult_Failed;
  switch (id) {
    case kParamPrincipalX:
      copyArray(m_principalX, values);
      break;
    case kParamPrincipalY:
      copyArray(m_principalY, values);
      break;
    case kParamFocalLength:
      copyArray(m_focalLength, values);
      break;
    case kParamBlock1:
      copyArray(m_block1, values);
      break;
    case kParamBlock2:
      copyArray(m_block2, values);
      break;
    case kParamKLeft:
      copyArray(m_kLeft, values);
      break;
    case kParamKRight:
      copyArray(m_kRight, values);
      break;
    case kParamRLeft:
      copyArray(m_rLeft, values);
      break;
    case kParamRRight:
      copyArray(m_rRight, values);
      break;
    case kParamDLeft:
      copyArray(m_dLeft, values);
      break;
    case kParamDRight:
      copyArray(m_dRight, values);
      break;
    case kParamPLeft:
      copyArray(m_pLeft, values);
      break;
    case kParamPRight:
      copyArray(m_pRight, values);
      break;
  }
  return KXResult_Success;
}
