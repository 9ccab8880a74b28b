/*
 * Undistorts camera frames received from another module and publishes them with their poses and
 * metadata carried over. Calibration arrives through the parameter setters and is handed to the
 * UndistortCore library in initial, so it has to be set before that; start then registers the
 * output elements and turns the library on. From there receive queues a camera frame and wakes the
 * module, process undistorts and publishes it, and renderEvent separately uploads the newest
 * published pair into the host's textures. New rotations come in through onFlyUpdate and wait
 * under a mutex until process passes them to the library.
 */
#include "UndistortionModule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ModuleSupport.h"
#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "UndistortCore.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using namespace quorkx;

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;
using Tessaro_Log::KXLogLevel_5;

namespace {

// Published undistorted frames, counted across every undistortion module of the process.
std::atomic<int> g_publishedFrames{0};

// The destination's own length decides how much is read, so the source must hold at least N
// doubles: an array of 9 reads 72 bytes.
template <size_t N>
void copyArray(double (&destination)[N], const double* source)
{
  std::memcpy(destination, source, sizeof destination);
}

// Textures the pair is copied into: the output size, four bytes a texel.
bool fitsOutput(ID3D11Texture2D* texture, int width, int height)
{
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // RGBA and BGRA layouts both pass because only the texel size matters for the upload; channels
  // are not reordered.
  const bool fourBytes =
      desc.Format == DXGI_FORMAT_R8G8B8A8_TYPELESS || desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM ||
      desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM ||
      desc.Format == DXGI_FORMAT_B8G8R8A8_TYPELESS || desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
  // The size must match exactly, since the upload covers the whole texture and a larger one would
  // read beyond the end of the source image.
  return desc.Width == UINT(width) && desc.Height == UINT(height) && fourBytes;
}

}  // namespace

UndistortionModule::UndistortionModule(int inputWidth, int inputHeight)
    : m_inputWidth(inputWidth), m_inputHeight(inputHeight)
{
  // No elements are registered yet; start does that. The constructed flag set below is what lets
  // release do its work.
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  setLifecycleFlags(kFlagConstructed);
}

UndistortionModule::~UndistortionModule() { release(); }

bool UndistortionModule::createOutputDescriptors()
{
  // Four bytes a pixel: an output of 1150 x 750 would give 3,450,000 bytes per image.
  const int32_t imageBytes = m_outputWidth * m_outputHeight * 4;
  OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, 0), imageBytes}, {MakeElementCode(kElementImage8, 1), imageBytes},
      {MakeElementCode(kElementInteger, 2), 4},         {MakeElementCode(kElementInteger, 3), 4},
      {MakeElementCode(kElementFloatData, 4), 64},      {MakeElementCode(kElementFloatData, 5), 64},
  };
  // The elements from 6 on are the metadata values, four bytes each, in the same order as in the
  // camera frame so that process can copy them by index.
  for (uint16_t i = 6; i < kElementCount; ++i) elements[i] = {MakeElementCode(kElementScalar, i), 4};
  return registerOutputElements(elements, kElementCount);
}

void UndistortionModule::receive(Subject* source)
{
  // Held while the source is examined and its frame queued, as the functions ending in Locked
  // expect.
  std::unique_lock<std::mutex> lock(inputMutex());
  switch (observedKindLocked(source)) {
    case Subject::kCommand: {
      int id = -1, value = 0;
      // An unreadable command leaves the previously stored id and value in place.
      if (!ReadCommand(static_cast<SubjectType3*>(source), &id, &value)) return;
      m_commandId.store(id);
      m_commandValue.store(value);
      std::fprintf(stderr, "%s receive command: %d , %d\n", m_name, id, value);
      break;
    }
    case Subject::kData:
      // Only camera frames are undistorted; frames of any other source are not looked at.
      if (std::strcmp(source->m_name, kSourceName) != 0) return;
      if (queueFrameLocked(static_cast<SubjectType*>(source))) {
        // Unlocked first, so that a thread woken by the notification does not immediately block on
        // this mutex.
        lock.unlock();
        notifyDataReady();
      }
      break;
    default:
      break;
  }
}

int UndistortionModule::initial()
{
  // The one place where mode, sizes and calibration are handed to the library. The setters below
  // only fill the members, so values meant for this call must be set beforehand.
  UndistortCore_Initialization(m_log2, m_mode, m_inputWidth, m_inputHeight, m_outputWidth, m_outputHeight,
                               m_principalX, m_principalY, m_focalLength, m_block1, m_block2, m_kLeft,
                               m_kRight, m_dLeft, m_dRight, m_rLeft, m_rRight, m_pLeft, m_pRight);
  setLifecycleFlags(kFlagInitialised);
  return KXResult_Success;
}

int UndistortionModule::start()
{
  m_outputSubject->m_moduleType.store(m_moduleType);
  createOutputDescriptors();
  // A non-zero code from the library goes straight back to the caller, and the started flag stays
  // unset.
  const int on = UndistortCore_TurnOn();
  if (on != 0) return on;
  setLifecycleFlags(kFlagStarted);
  return KXResult_Success;
}

void UndistortionModule::process()
{
  // A negative handle means no frame is waiting. Otherwise this function owns the input and must
  // release it on every way out, or the pool frame stays held.
  const FrameHandle input = takePendingFrame();
  if (input < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();

  ElementDescriptor in[kElementCount];
  int32_t capacity[kElementCount] = {};
  bool whole = true;
  for (uint16_t i = 0; i < kElementCount; ++i) {
    // The old value of whole is tested last, so every element is still looked up after an earlier
    // one has failed, and a single failure is enough to reject the frame.
    whole = pool->GetElementBlock(input, i, &in[i], &capacity[i]) && in[i].data && whole;
  }
  // The library reads a whole calibration-sized image from each input: a camera frame of another size is
  // not undistorted.
  const int64_t imageBytes = int64_t(m_inputWidth) * m_inputHeight * 4;
  // The output frame is acquired last, so an unsuitable input never takes one. With a calibration
  // size of 1000 x 1000, each input block must hold at least 4,000,000 bytes.
  if (!whole || capacity[0] < imageBytes || capacity[1] < imageBytes || !acquireOutputFrame()) {
    pool->Release(input);
    return;
  }
  void* out[kElementCount];
  int32_t outCapacity[kElementCount] = {};
  for (uint16_t i = 0; i < kElementCount; ++i) {
    ElementDescriptor element;
    // A missing output element becomes null, which the copy loop further down skips.
    out[i] = pool->GetElementBlock(m_writeHandle, i, &element, &outCapacity[i]) ? element.data : nullptr;
  }

  unsigned char* left = static_cast<unsigned char*>(out[0]);
  unsigned char* right = static_cast<unsigned char*>(out[1]);
  // A failed undistortion drops the frame: the input is released and nothing is published.
  if (!UndistortCameraPair(m_log, "UndistortionModule::process",
                           static_cast<const unsigned char*>(in[0].data),
                           static_cast<const unsigned char*>(in[1].data), m_inputWidth, m_inputHeight, &left,
                           &right, m_outputWidth, m_outputHeight)) {
    pool->Release(input);
    return;
  }

  {
    // Applied after the images of this pass are done, so a new rotation first shows in the next
    // frame. The lock spans the library call to keep onFlyUpdate from replacing one matrix while
    // the pair is being read.
    std::lock_guard<std::mutex> lock(m_rotationMutex);
    if (m_rotationPending) {
      UndistortCore_UpdateUndistortedMatrix(m_pendingLeft, m_pendingRight);
      ModuleInfo(m_log, "[OnFly] UpdateUndistortedMatrix", KXLogLevel_4);
      m_rotationPending = false;
    }
  }

  // Bytes to carry over per element; the two images have 0 because they were produced above and
  // the loop starts at 2.
  static const int32_t kBytes[kElementCount] = {0, 0, 4, 4, 64, 64, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (uint16_t i = 2; i < kElementCount; ++i) {
    // The smallest of the three sizes bounds the copy: a 64-byte pose with only 48 bytes of room
    // copies 48. Zero or negative capacities are skipped, since a negative one would become a huge
    // size_t.
    const int32_t bytes = std::min({kBytes[i], capacity[i], outCapacity[i]});
    if (out[i] && bytes > 0) std::memcpy(out[i], in[i].data, size_t(bytes));
  }
  // Released only now because the loop above still read from the input's blocks.
  pool->Release(input);

  // Only successful publishes are counted. With a kAliveFrames of 10, the 11th would set the flag
  // and restart the count. As the counter is shared, the module whose publish crosses the limit
  // gets the flag, even if others contributed most of the frames.
  if (publishOutputFrame() && ++g_publishedFrames > kAliveFrames) {
    setLifecycleFlags(kFlagAlive);
    ModuleInfo(m_log, "undistortion alive", KXLogLevel_5);
    g_publishedFrames.store(0);
  }
}

void UndistortionModule::renderEvent(int)
{
  // Each pointer is loaded once into a local, so a host change during the event cannot swap a
  // texture between its size check and its upload.
  auto* device = static_cast<ID3D11Device*>(m_graphicsDevice.load());
  ID3D11Texture2D* hostLeft = m_hostTextureLeft.load();
  ID3D11Texture2D* hostRight = m_hostTextureRight.load();
  SubjectType* subject = dataSubject();
  if (!device || !hostLeft || !hostRight || !subject) return;
  // The newest published frame, held while it is copied: the module thread never writes into it.
  const FrameHandle frame = subject->acquireCurrentFrame();
  // Negative until a frame is available; the textures then keep their contents.
  if (frame < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();
  const void* left = pool->GetElementPointer(frame, 0);
  const void* right = pool->GetElementPointer(frame, 1);
  ID3D11DeviceContext* context = nullptr;
  // This call adds a reference to the context, which is given back below.
  device->GetImmediateContext(&context);
  if (context && left && right) {
    // Rows are tightly packed: a width of 1150 gives 4600 bytes a row.
    const UINT rowPitch = UINT(m_outputWidth) * 4;
    // Each side is checked separately, so a texture of the wrong size or format is left alone
    // while the other is still updated.
    if (fitsOutput(hostLeft, m_outputWidth, m_outputHeight))
      context->UpdateSubresource(hostLeft, 0, nullptr, left, rowPitch, 0);
    if (fitsOutput(hostRight, m_outputWidth, m_outputHeight))
      context->UpdateSubresource(hostRight, 0, nullptr, right, rowPitch, 0);
  }
  if (context) context->Release();
  // Ends the hold taken by acquireCurrentFrame; without it the pool could not reuse this frame.
  pool->Release(frame);
}

int UndistortionModule::threadEnd() { return KXResult_Success; }

int UndistortionModule::release()
{
  // The destructor calls release again after an explicit call, so the shutdown runs once, and the
  // library is turned off only if initial had run.
  if (!m_releasedOnce && (lifecycleFlags() & kFlagConstructed)) {
    m_releasedOnce = true;
    ModuleInfo(m_log, "release start", KXLogLevel_10);
    if (lifecycleFlags() & kFlagInitialised) UndistortCore_TurnOff();
    ModuleInfo(m_log, "release end", KXLogLevel_10);
  }
  setLifecycleFlags(kFlagReleased);
  return KXResult_Success;
}

// Merely stores the matrices, leaving the library call to process. If several updates arrive
// before the next frame is undistorted, the last one wins.
void UndistortionModule::onFlyUpdate(OnFlyDataOutputSubject* subject, const std::string&)
{
  // Nine doubles each; a subject carrying smaller matrices has nothing this module can use.
  if (!subject || subject->matrixBytes() < sizeof m_pendingLeft || !subject->firstRotation() ||
      !subject->secondRotation())
    return;
  std::lock_guard<std::mutex> lock(m_rotationMutex);
  std::memcpy(m_pendingLeft, subject->firstRotation(), sizeof m_pendingLeft);
  std::memcpy(m_pendingRight, subject->secondRotation(), sizeof m_pendingRight);
  m_rotationPending = true;
}

// True from an onFlyUpdate until process has handed the matrices to the library.
bool UndistortionModule::rotationPending()
{
  std::lock_guard<std::mutex> lock(m_rotationMutex);
  return m_rotationPending;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int UndistortionModule::GetParameterInt(int id, int* out)
{
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamOutputWidth:
      *out = m_outputWidth;
      return KXResult_Success;
    case kParamOutputHeight:
      *out = m_outputHeight;
      return KXResult_Success;
    case kParamBytesPerPixel:
      *out = 4;
      return KXResult_Success;
    // Sixteen bytes per input pixel, not output pixel: 640 x 480 gives 4,915,200.
    case kParamTableBytes:
      *out = m_inputWidth * m_inputHeight * 16;
      return KXResult_Success;
    default:
      return KXResult_NotHandled;
  }
}

int UndistortionModule::SetParameterInt(int id, int value)
{
  if (id == kParamMode) {
    // Only stored here; it reaches the library when initial runs. Other ids are offered to the
    // frame pacing settings.
    m_mode = value;
    return KXResult_Success;
  }
  return setFramePacingInt(id, value) ? KXResult_Success : KXResult_ModeNotHandled;
}

int UndistortionModule::GetParameterBool(int id, bool* out)
{
  return getFramePacingBool(id, out) ? KXResult_Success : KXResult_Failed;
}

int UndistortionModule::SetParameterBool(int id, bool value)
{
  return setFramePacingBool(id, value) ? KXResult_Success : KXResult_NotHandled;
}

int UndistortionModule::GetParameterFloatArray(int id, void* out)
{
  // out holds the address of a pointer to the host's destination.
  void* destination = out ? *static_cast<void**>(out) : nullptr;
  switch (id) {
    case kParamTableLeft:
      // The host's pointer is passed on as it is, and a non-zero library result is reported as not
      // handled.
      return UndistortCore_GetUndistortedMapLeft(destination) == 0 ? KXResult_Success
                                                                   : KXResult_ModeNotHandled;
    case kParamTableRight:
      return UndistortCore_GetUndistortedMapRight(destination) == 0 ? KXResult_Success
                                                                    : KXResult_ModeNotHandled;
    case kParamUndistortedCenter: {
      if (!destination) return KXResult_ModeNotHandled;
      // Nothing is written while the library has no tables.
      constexpr double kUnset = -1.0e300;
      double centre[4] = {kUnset, kUnset, kUnset, kUnset};
      UndistortCore_GetUndistortedCenter(&centre[0], &centre[1], &centre[2], &centre[3]);
      // An untouched first value shows that the library wrote nothing, and the host's destination
      // is then left unchanged. Otherwise four doubles, 32 bytes, are copied out.
      if (centre[0] == kUnset) return KXResult_ModeNotHandled;
      std::memcpy(destination, centre, sizeof centre);
      return KXResult_Success;
    }
    default:
      return KXResult_ModeNotHandled;
  }
}

int UndistortionModule::SetParameterDoubleArray(int id, const double* values)
{
  // Past this null check the length of the source cannot be verified: each case reads as many
  // doubles as its member array holds.
  if (!values) return KXResult_ModeNotHandled;
  switch (id) {
    case kParamPrincipalX:
      copyArray(m_principalX, values);
      return KXResult_Success;
    case kParamPrincipalY:
      copyArray(m_principalY, values);
      return KXResult_Success;
    case kParamFocalLength:
      copyArray(m_focalLength, values);
      return KXResult_Success;
    case kParamBlock1:
      copyArray(m_block1, values);
      return KXResult_Success;
    case kParamBlock2:
      copyArray(m_block2, values);
      return KXResult_Success;
    case kParamKLeft:
      copyArray(m_kLeft, values);
      return KXResult_Success;
    case kParamKRight:
      copyArray(m_kRight, values);
      return KXResult_Success;
    case kParamRLeft:
      copyArray(m_rLeft, values);
      return KXResult_Success;
    case kParamRRight:
      copyArray(m_rRight, values);
      return KXResult_Success;
    case kParamDLeft:
      copyArray(m_dLeft, values);
      return KXResult_Success;
    case kParamDRight:
      copyArray(m_dRight, values);
      return KXResult_Success;
    case kParamPLeft:
      copyArray(m_pLeft, values);
      return KXResult_Success;
    case kParamPRight:
      copyArray(m_pRight, values);
      return KXResult_Success;
    default:
      return KXResult_ModeNotHandled;
  }
}

int UndistortionModule::GetParameterNativePtr(int id, void** out)
{
  if (id != kParamHostTextureLeft && id != kParamHostTextureRight) return KXResult_ModeNotHandled;
  if (!out) return KXResult_Failed;
  *out = (id == kParamHostTextureLeft ? m_hostTextureLeft : m_hostTextureRight).load();
  return KXResult_Success;
}

int UndistortionModule::SetParameterNativePtr(int id, void* value)
{
  // Only the pointer is stored and no reference is added, so the host must keep the texture alive
  // while it is set here. Storing null for either side makes renderEvent skip both copies.
  if (id != kParamHostTextureLeft && id != kParamHostTextureRight) return KXResult_ModeNotHandled;
  (id == kParamHostTextureLeft ? m_hostTextureLeft : m_hostTextureRight)
      .store(static_cast<ID3D11Texture2D*>(value));
  return KXResult_Success;
}
