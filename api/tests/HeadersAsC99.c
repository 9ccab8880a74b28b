/* The public headers in strict C99 (no extension, every pedantic warning an error): a host's C compiler
 * of that age takes them as they are. The object is built and never run. */
#include "QuorKX_API.h"
#include "QuorKX_Ids.h"

/* Each name is a constant expression of type int in C, as a host uses it in switches and array sizes. */
static const int kNamed[] = {KXResult_CommandBusy,        ModuleType_AIVision,
                             CallbackType_FrameData,      LinkMode_Unlink,
                             SeeThroughParam_ShowBRight,  DepthCommand_DepthCase,
                             ReconstructionElement_Count, SemanticProgress_ObjectExport,
                             CoordinateSystem_MirrorXZ,   AIVisionLabel_Wall,
                             QUORKX_CAMERA_PARAM_COUNT};
static double g_cameraParams[QUORKX_CAMERA_PARAM_COUNT];

int QuorKX_HeadersAsC99(void);
int QuorKX_HeadersAsC99(void)
{
  return kNamed[0] + (int)g_cameraParams[CameraParam_Translation] + QuorKX_GetCameraParams(g_cameraParams);
}
