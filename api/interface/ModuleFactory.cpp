/*
 * Creates a module for a type number and answers the facts of that type the interface needs around
 * the creation: handler name, second log and device text. CreateModuleOfType asks the test hook
 * first and then the switch, whose cases are compiled in by the QUORKX_WITH macros. The three
 * lookups share one constant table through infoOf, so they answer for types 1 to 7 even when the
 * class is not compiled in. The two progress functions forward to the reconstruction module, or
 * answer KXResult_NotHandled without it.
 */
#include "ModuleFactory.h"

#include "QuorKX_API.h"
#include "quorkx/Observer.h"

#ifdef QUORKX_WITH_CAMERA_MODULES
#include "SeeThroughModule.h"
#include "SteamCameraDevice.h"
#include "UndistortionModule.h"
#endif
#ifdef QUORKX_WITH_DEPTH_MODULE
#include "DepthModule.h"
#endif
#ifdef QUORKX_WITH_RECONSTRUCTION_MODULE
#include "RigidReconstructionModule.h"
#endif
#ifdef QUORKX_WITH_VISION_MODULES
#include "AIVisionModule.h"
#include "HumanDetectionModule.h"
#endif

namespace quorkx {

namespace {

struct ModuleTypeInfo {
  const char* handlerName;
  bool secondLog;
  const char* graphicsDeviceText;  // null: the type takes no graphics device at creation
};

// Indexed by module type; entry 0 is unused.
const ModuleTypeInfo kModuleTypes[] = {
    {"", false, nullptr},
    {"ENGINE_SEETHROUGH_", true, "SeeThroughModuleSetDevice:: D3DDevice"},
    {"DEVICE_QUOR_HMD_DUALCAM_", true, "SeeThroughModuleSetDevice:: D3DDevice"},
    {"ENGINE_UNDISTORTION_", true, "UndistortModuleSetDevice:: D3DDevice"},
    {"ENGINE_DEPTH_", true, nullptr},
    {"ENGINE_RIGID_RECONSTRUCTION_", false, "ReconsModuleSetDevice:: D3DDevice"},
    {"ENGINE_HUMAN_DETECTION_", true, nullptr},
    {"ENGINE_AI_SCENE_", true, nullptr},
};

const ModuleTypeInfo* infoOf(int type)
{
  // The range is checked before the table is indexed. With eight entries, types 1 to 7 get a
  // pointer, while 0, 8 and negative numbers get null.
  if (type < 1 || type >= static_cast<int>(sizeof kModuleTypes / sizeof kModuleTypes[0])) return nullptr;
  return &kModuleTypes[type];
}

}  // namespace

Observer* CreateModuleOfType(const ModuleCreateContext& ctx)
{
  // The hook is a weak reference, so its address is null when no binary defines it; a call without
  // this test would jump to address zero.
  if (QuorKX_TestOnly_CreateModule) {
    if (Observer* module = QuorKX_TestOnly_CreateModule(&ctx)) return module;
  }
  // Each module class is constructed here once it exists:
  //   1 SeeThroughModule(ctx.cameraDevice)      2 SteamCameraDevice(ctx.cameraDevice)
  //   3 UndistortionModule(ctx.imageWidth, ctx.imageHeight)
  //   4 DepthModule   5 RigidReconstructionModule   6 HumanDetectionModule   7 AI_VisionModule
  switch (ctx.type) {
#ifdef QUORKX_WITH_CAMERA_MODULES
    case ModuleType_SeeThrough:
      // A missing device gives null before the constructor runs, the same answer as for a type
      // without a class.
      return ctx.cameraDevice ? new SeeThroughModule(ctx.cameraDevice) : nullptr;
    case ModuleType_CameraDevice:
      return ctx.cameraDevice ? new SteamCameraDevice(ctx.cameraDevice) : nullptr;
    case ModuleType_Undistortion:
      return new UndistortionModule(static_cast<int>(ctx.imageWidth), static_cast<int>(ctx.imageHeight));
#endif
#ifdef QUORKX_WITH_DEPTH_MODULE
    case ModuleType_Depth:
      return new DepthModule();
#endif
#ifdef QUORKX_WITH_RECONSTRUCTION_MODULE
    case ModuleType_RigidReconstruction:
      return new RigidReconstructionModule();
#endif
#ifdef QUORKX_WITH_VISION_MODULES
    case ModuleType_HumanDetection:
      return new HumanDetectionModule();
    case ModuleType_AIVision:
      return new AI_VisionModule();
#endif
    default:
      return nullptr;
  }
}

const char* ModuleHandlerName(int type)
{
  const ModuleTypeInfo* info = infoOf(type);
  return info ? info->handlerName : "";
}

bool ModuleHasSecondLog(int type)
{
  const ModuleTypeInfo* info = infoOf(type);
  return info && info->secondLog;
}

const char* ModuleGraphicsDeviceText(int type)
{
  const ModuleTypeInfo* info = infoOf(type);
  // Null has two causes here: an unknown type, or a known one without a device text, such as 4.
  return info ? info->graphicsDeviceText : nullptr;
}

// The reconstruction module keeps its progress listeners in lists of its own; without the module class
// there is nobody to take them.
#ifdef QUORKX_WITH_RECONSTRUCTION_MODULE
int AddReconstructionProgressCallback(void* callback)
{
  RigidReconstructionModule::AddProgressCallback(callback);
  return KXResult_Success;
}

int SetSemanticProgressCallback(void* callback)
{
  RigidReconstructionModule::SetSemanticProgressCallback(callback);
  return KXResult_Success;
}
#else
int AddReconstructionProgressCallback(void*) { return KXResult_NotHandled; }

int SetSemanticProgressCallback(void*) { return KXResult_NotHandled; }
#endif

}  // namespace quorkx
