/* The interface a host drives the system through: initialise, create modules by type, set their
 * parameters, start them, link them into a pipeline, receive their frames by callback or copy, send
 * commands, stop. Plain C, callable from C and C++ hosts alike.
 *
 * Order of use: QuorKX_Initial; QuorKX_CreateModule for each module wanted (a camera module, type 1 or
 * 2, first: creating it reads the calibration the later modules receive); the parameter setters;
 * QuorKX_StartModule for each module; QuorKX_ModuleLink between started modules;
 * QuorKX_RegisterCallback; commands at any time; QuorKX_Stop. After QuorKX_Stop modules can be created
 * again, with ids from 0, without a new QuorKX_Initial.
 *
 * A module's id is its position in the registry; each module is followed by its command module, so
 * consecutive modules get the ids 0, 2, 4 ... and odd ids name no module.
 *
 * The interface takes no lock of its own: QuorKX_CreateModule, QuorKX_StartModule and QuorKX_Stop must
 * not run at the same time as any other call. Frame callbacks run on the publishing module's thread; inside
 * one, read the frame with QuorKX_GetPointer and call neither QuorKX_GetMultiData on that module nor
 * QuorKX_Stop. */
#ifndef QUORKX_PUBLIC_INTERFACE_H
#define QUORKX_PUBLIC_INTERFACE_H

#include "QuorKX_APIExport.h"
#include "QuorKX_Ids.h"
#include "quorkx/ElementDescriptor.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ReconstructionProgressCallback)(int code, int value);
typedef void (*SemanticProgressCallback)(int stage, int percent);

/* Lifecycle. */
QUORKX_API int QuorKX_Initial(void);
QUORKX_API int QuorKX_CreateModule(int type, int* id);
/* 0 started (also when it already was), -2 not initialised, 1011 no such module; otherwise the module's
 * own refusal, and it is not started: -1 from a camera module (types 1, 2) whose camera did not open; a
 * SegmentationStartError from the AI vision and human detection modules (1 no model files, 7 a model
 * that cannot be built, 8 a model file that cannot be read). */
QUORKX_API int QuorKX_StartModule(int id);
QUORKX_API int QuorKX_ModuleLink(int sourceId, int targetId, int mode);
QUORKX_API int QuorKX_ChangeModuleLinkStatus(int sourceId, int targetId, int mode);
QUORKX_API int QuorKX_Stop(void);
/* "0.8.0.2"; needs no initialisation. */
QUORKX_API const char* QuorKX_GetVersion(void);
QUORKX_API int QuorKX_EnableLog(bool enable);
QUORKX_API int QuorKX_SetLogLevel(int level);

/* Parameters by id; what an id means is each module type's own (QuorKX_Ids.h names them). A null value
 * destination (and a null string, float array or struct to set) is refused with -1 before the module is
 * asked. The void* and void** arguments are handed to the module unchanged: the comment of each id in
 * QuorKX_Ids.h says whether it is the host's block itself or the address of a pointer to it. A value a
 * module cannot use is refused with KXResult_ValueRefused and changes nothing. */
QUORKX_API int QuorKX_GetParameterBool(int moduleId, int paramId, bool* value);
QUORKX_API int QuorKX_GetParameterInt(int moduleId, int paramId, int* value);
QUORKX_API int QuorKX_GetParameterFloat(int moduleId, int paramId, float* value);
QUORKX_API int QuorKX_GetParameterDouble(int moduleId, int paramId, double* value);
QUORKX_API int QuorKX_GetParameterString(int moduleId, int paramId, void* value);
QUORKX_API int QuorKX_GetParameterNativePtr(int moduleId, int paramId, void** value);
QUORKX_API int QuorKX_GetParameterStruct(int moduleId, int paramId, void** value);
QUORKX_API int QuorKX_GetParameterFloatArray(int moduleId, int paramId, void* value);
QUORKX_API int QuorKX_SetParameterBool(int moduleId, int paramId, bool value);
QUORKX_API int QuorKX_SetParameterInt(int moduleId, int paramId, int value);
QUORKX_API int QuorKX_SetParameterFloat(int moduleId, int paramId, float value);
QUORKX_API int QuorKX_SetParameterDouble(int moduleId, int paramId, double value);
QUORKX_API int QuorKX_SetParameterString(int moduleId, int paramId, const char* value);
QUORKX_API int QuorKX_SetParameterNativePtr(int moduleId, int paramId, void* value);
QUORKX_API int QuorKX_SetParameterStruct(int moduleId, int paramId, void* value);
QUORKX_API int QuorKX_SetParameterFloatArray(int moduleId, int paramId, const float* value);

/* Commands, delivered to the module on the caller's thread: 0, or 1017 while another command is being
 * delivered to the same module (nothing is stored then; send it again). */
QUORKX_API int QuorKX_SetCommandBool(int moduleId, int commandId, bool value);
QUORKX_API int QuorKX_SetCommandInt(int moduleId, int commandId, int value);
QUORKX_API int QuorKX_SetCommandFloat(int moduleId, int commandId, float value);
QUORKX_API int QuorKX_SetCommandString(int moduleId, int commandId, const char* value);
QUORKX_API int QuorKX_SetCommandFloat3(int moduleId, int commandId, float x, float y, float z);

/* Callbacks on a started module; the callback is a function pointer of the type's signature. */
QUORKX_API int QuorKX_RegisterCallback(int moduleId, int callbackType, void* callback);
QUORKX_API int QuorKX_UnregisterCallback(int moduleId, int callbackType, void* callback);

/* Copies of elements of a module's current frame. QuorKX_GetMultiDataSize points each request's size at
 * the element's size; QuorKX_GetMultiData then copies at most that many bytes into each non-null
 * destination. */
QUORKX_API int QuorKX_GetMultiDataSize(int moduleId, DataElementRequest* requests, int count);
QUORKX_API int QuorKX_GetMultiData(int moduleId, DataElementRequest* requests, int count);
/* The data pointer of an element of the frame a callback was handed: 0, or -1 with null written. */
QUORKX_API int QuorKX_GetPointer(int frameHandle, unsigned short elementIndex, void** pointer);
/* 18 doubles from the calibration of the last camera module creation: principal point x left, right;
 * principal point y left, right; focal length twice; the 3 x 3 rotation between the cameras row by row;
 * the translation between them. All zero before a camera module was created. */
QUORKX_API int QuorKX_GetCameraParams(double* values);

/* Host engine entry points. Device type 2 is Direct3D 11; the device is kept as an opaque pointer and
 * handed to the modules that draw. An event id that names no registry entry is ignored. */
QUORKX_API void UnitySetGraphicsDevice(void* device, int deviceType, int eventType);
QUORKX_API void UnityRenderEvent(int eventId);

#ifdef __cplusplus
}
#endif

#endif /* QUORKX_PUBLIC_INTERFACE_H */
