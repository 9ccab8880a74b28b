/* A host written in C that links QuorKX_API alone. It calls every exported function, first in wrong
 * orders (before initialisation, unknown and odd ids, unstarted modules, refused link modes, null
 * pointers), then in the documented order, stops twice and creates again, and checks every answer. It
 * exits with 0 when every answer was right.
 *
 * No headset is connected here, so the camera modules answer -1 (no camera device). The other module
 * types answer 1011 until their class is in the build; run with "--test-modules" and the test module
 * library preloaded, every one of them is created and the checks on started modules run too. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QuorKX_API.h"

static int g_failures = 0;
/* Run with the preloaded test modules: every module type but the camera ones must be created. */
static bool g_withTestModules = false;
static int g_checks = 0;

static void expect(const char* what, int got, int want)
{
  ++g_checks;
  if (got != want) {
    ++g_failures;
    fprintf(stderr, "FAILED %s: answered %d, expected %d\n", what, got, want);
  }
}

/* Either of two answers is right (a module type whose class may or may not be in the build). */
static void expectEither(const char* what, int got, int first, int second)
{
  ++g_checks;
  if (got != first && got != second) {
    ++g_failures;
    fprintf(stderr, "FAILED %s: answered %d, expected %d or %d\n", what, got, first, second);
  }
}

static int g_frames = 0;
static void onFrame(int frameHandle)
{
  void* pointer = NULL;
  if (QuorKX_GetPointer(frameHandle, 0, &pointer) == 0 && pointer) ++g_frames;
}

/* Every function that takes a module id, with the id given, expecting the same answer. */
static void everyModuleCall(const char* when, int id, int want)
{
  bool b = false;
  int i = 0;
  float f = 0.0f;
  double d = 0.0;
  void* p = NULL;
  float fa[4] = {0};
  int32_t size = 4;
  DataElementRequest request;
  char what[160];
  request.data = &i;
  request.index = 0;
  request.size = &size;

#define CHECK(call)                                     \
  do {                                                  \
    snprintf(what, sizeof what, "%s: %s", when, #call); \
    expect(what, call, want);                           \
  } while (0)
  CHECK(QuorKX_StartModule(id));
  CHECK(QuorKX_ModuleLink(id, id, LinkMode_Default));
  CHECK(QuorKX_ChangeModuleLinkStatus(id, id, LinkMode_Default));
  CHECK(QuorKX_GetParameterBool(id, 1, &b));
  CHECK(QuorKX_GetParameterInt(id, 1, &i));
  CHECK(QuorKX_GetParameterFloat(id, 1, &f));
  CHECK(QuorKX_GetParameterDouble(id, 1, &d));
  CHECK(QuorKX_GetParameterString(id, 1, &p));
  CHECK(QuorKX_GetParameterNativePtr(id, 1, &p));
  CHECK(QuorKX_GetParameterStruct(id, 1, &p));
  CHECK(QuorKX_GetParameterFloatArray(id, 1, fa));
  CHECK(QuorKX_SetParameterBool(id, 1, true));
  CHECK(QuorKX_SetParameterInt(id, 1, 1));
  CHECK(QuorKX_SetParameterFloat(id, 1, 1.0f));
  CHECK(QuorKX_SetParameterDouble(id, 1, 1.0));
  CHECK(QuorKX_SetParameterString(id, 1, "text"));
  CHECK(QuorKX_SetParameterNativePtr(id, 1, &i));
  CHECK(QuorKX_SetParameterStruct(id, 1, &i));
  CHECK(QuorKX_SetParameterFloatArray(id, 1, fa));
  CHECK(QuorKX_SetCommandBool(id, 1, true));
  CHECK(QuorKX_SetCommandInt(id, 1, 1));
  CHECK(QuorKX_SetCommandFloat(id, 1, 1.0f));
  CHECK(QuorKX_SetCommandString(id, 1, "text"));
  CHECK(QuorKX_SetCommandFloat3(id, 1, 1.0f, 2.0f, 3.0f));
  CHECK(QuorKX_RegisterCallback(id, CallbackType_FrameData, (void*)onFrame));
  CHECK(QuorKX_UnregisterCallback(id, CallbackType_FrameData, (void*)onFrame));
  CHECK(QuorKX_GetMultiDataSize(id, &request, 1));
  CHECK(QuorKX_GetMultiData(id, &request, 1));
#undef CHECK
}

/* Calls on a created module that has not been started. */
static void unstartedModule(int id)
{
  int other = -1;
  expect("link to an unstarted module", QuorKX_ModuleLink(id, id, LinkMode_Default),
         KXResult_ModuleNotStarted);
  expect("change link of an unstarted module", QuorKX_ChangeModuleLinkStatus(id, id, LinkMode_Default),
         KXResult_ModuleNotStarted);
  expect("callback on an unstarted module",
         QuorKX_RegisterCallback(id, CallbackType_FrameData, (void*)onFrame), KXResult_ModuleNotStarted);
  expect("remove callback of an unstarted module",
         QuorKX_UnregisterCallback(id, CallbackType_FrameData, (void*)onFrame), KXResult_ModuleNotStarted);
  expect("odd id after it", QuorKX_StartModule(id + 1), KXResult_NoSuchModule);
  expect("second module", QuorKX_CreateModule(ModuleType_Depth, &other), KXResult_Success);
  expect("second module's id", other, id + 2);
}

/* The documented order on a started module. */
static void startedModule(int id)
{
  int32_t* noSize = NULL;
  uint32_t header = 0;
  DataElementRequest request;
  request.data = &header;
  request.index = 0;
  request.size = noSize;

  expect("start", QuorKX_StartModule(id), KXResult_Success);
  expect("start again", QuorKX_StartModule(id), KXResult_Success);
  expect("link mode 2", QuorKX_ModuleLink(id, id + 2, 2), KXResult_ModeNotHandled);
  expect("link mode -1", QuorKX_ModuleLink(id, id + 2, LinkMode_Unlink), KXResult_UnlinkRefused);
  expect("link to the unstarted second module", QuorKX_ModuleLink(id, id + 2, LinkMode_Default),
         KXResult_ModuleNotStarted);
  expect("start the second module", QuorKX_StartModule(id + 2), KXResult_Success);
  expect("link", QuorKX_ModuleLink(id, id + 2, LinkMode_Link), KXResult_Success);
  expect("change link mode 3", QuorKX_ChangeModuleLinkStatus(id, id + 2, 3), KXResult_ModeNotHandled);
  expect("unlink", QuorKX_ChangeModuleLinkStatus(id, id + 2, LinkMode_Unlink), KXResult_Success);
  expect("link again", QuorKX_ChangeModuleLinkStatus(id, id + 2, LinkMode_Default), KXResult_Success);
  expect("callback", QuorKX_RegisterCallback(id, CallbackType_FrameData, (void*)onFrame), KXResult_Success);
  expect("callback twice", QuorKX_RegisterCallback(id, CallbackType_FrameData, (void*)onFrame),
         KXResult_Success);
  expect("null callback", QuorKX_RegisterCallback(id, CallbackType_FrameData, NULL), KXResult_NotHandled);
  expect("progress callback on a module that is not the reconstruction",
         QuorKX_RegisterCallback(id, CallbackType_ReconstructionProgress, (void*)onFrame),
         KXResult_NotHandled);
  expect("size before the first frame", QuorKX_GetMultiDataSize(id, &request, 1), KXResult_NotHandled);
  expect("copy before the first frame", QuorKX_GetMultiData(id, &request, 1), KXResult_NotHandled);
  expect("copy of nothing", QuorKX_GetMultiData(id, &request, 0), KXResult_Success);
  expect("command", QuorKX_SetCommandInt(id, 0, 1), KXResult_Success);
  expect("null command string", QuorKX_SetCommandString(id, 0, NULL), KXResult_Success);
  if (g_withTestModules) {
    /* The test module publishes a frame on command 100: the callback, registered twice, runs once per
     * frame, and the copies follow the newest frame. */
    int sequence;
    for (sequence = 1; sequence <= 3; ++sequence)
      expect("publish command", QuorKX_SetCommandInt(id, 100, sequence), KXResult_Success);
    expect("frames seen by the callback", g_frames, 3);
    expect("size of the first element", QuorKX_GetMultiDataSize(id, &request, 1), KXResult_Success);
    expect("its size pointer", request.size != NULL && *request.size == 4, 1);
    expect("copy", QuorKX_GetMultiData(id, &request, 1), KXResult_Success);
    expect("newest frame copied", (int)header, 3);
  }
  expect("remove callback", QuorKX_UnregisterCallback(id, CallbackType_FrameData, (void*)onFrame),
         KXResult_Success);
  expect("remove callback twice", QuorKX_UnregisterCallback(id, CallbackType_FrameData, (void*)onFrame),
         KXResult_Failed);
  if (g_withTestModules) {
    expect("publish without callback", QuorKX_SetCommandInt(id, 100, 4), KXResult_Success);
    expect("no callback after removal", g_frames, 3);
  }
}

int main(int argc, char** argv)
{
  int id = 42;
  int device = 0;
  bool b = false;
  int i = 0;
  float f = 0.0f;
  double d = 0.0;
  void* p = NULL;
  double camera[QUORKX_CAMERA_PARAM_COUNT + 1];
  int k;
  int created;

  g_withTestModules = argc > 1 && strcmp(argv[1], "--test-modules") == 0;

  /* Before QuorKX_Initial. */
  expect("version before initialisation", strcmp(QuorKX_GetVersion(), "0.8.0.2"), 0);
  expect("create before initialisation", QuorKX_CreateModule(ModuleType_Depth, &id), KXResult_NotInitialised);
  expect("id untouched", id, 42);
  expect("stop before initialisation", QuorKX_Stop(), KXResult_NotInitialised);
  expect("enable log before initialisation", QuorKX_EnableLog(true), KXResult_NotInitialised);
  expect("log level before initialisation", QuorKX_SetLogLevel(10), KXResult_NotInitialised);
  expect("pointer before initialisation", QuorKX_GetPointer(0, 0, &p), KXResult_NotInitialised);
  expect("camera parameters before initialisation", QuorKX_GetCameraParams(camera), KXResult_NotInitialised);
  everyModuleCall("before initialisation", 0, KXResult_NotInitialised);
  UnitySetGraphicsDevice(&device, GraphicsDeviceType_Direct3D11, 0);
  UnitySetGraphicsDevice(&device, 4, 0);
  UnityRenderEvent(0);
  UnityRenderEvent(-1);

  /* Initialisation: the report goes to "Tessaro.log". */
  expect("initial", QuorKX_Initial(), KXResult_Success);
  expect("log level", QuorKX_SetLogLevel(5), KXResult_Success);
  expect("enable log", QuorKX_EnableLog(true), KXResult_Success);
  expect("version", strcmp(QuorKX_GetVersion(), "0.8.0.2"), 0);

  /* Wrong orders on an empty registry. */
  everyModuleCall("empty registry", 0, KXResult_NoSuchModule);
  everyModuleCall("negative id", -1, KXResult_NoSuchModule);
  expect("create without id destination", QuorKX_CreateModule(ModuleType_Depth, NULL),
         KXResult_NoIdDestination);
  expect("create type 9", QuorKX_CreateModule(9, &id), KXResult_NoSuchModule);
  expect("create type 0", QuorKX_CreateModule(0, &id), KXResult_NoSuchModule);
  expect("create type 8", QuorKX_CreateModule(8, &id), KXResult_NoSuchModule);
  expect("id untouched by refusals", id, 42);
  if (!getenv("QUORKX_VR_RECORDING")) {
    expect("see-through without a headset", QuorKX_CreateModule(ModuleType_SeeThrough, &id), KXResult_Failed);
    expect("camera module without a headset", QuorKX_CreateModule(ModuleType_CameraDevice, &id),
           KXResult_Failed);
    for (k = 0; k <= QUORKX_CAMERA_PARAM_COUNT; ++k) camera[k] = -1.0;
    expect("camera parameters", QuorKX_GetCameraParams(camera), KXResult_Success);
    for (k = 0; k < QUORKX_CAMERA_PARAM_COUNT; ++k) expect("camera parameter is zero", camera[k] == 0.0, 1);
    expect("only 18 camera parameters", camera[QUORKX_CAMERA_PARAM_COUNT] == -1.0, 1);
  }
  expect("null camera parameters", QuorKX_GetCameraParams(NULL), KXResult_Failed);
  expect("pointer of a missing frame", QuorKX_GetPointer(500, 0, &p), KXResult_Failed);
  expect("null written for it", p == NULL, 1);
  expect("null pointer destination", QuorKX_GetPointer(0, 0, NULL), KXResult_Failed);
  expect("render event of no module", (UnityRenderEvent(1000), 0), 0);

  /* A module of every type that needs no camera: 0 when its class is in the build, else 1011. */
  created = -1;
  for (k = ModuleType_Undistortion; k <= ModuleType_AIVision; ++k) {
    int result;
    id = -1;
    result = QuorKX_CreateModule(k, &id);
    if (g_withTestModules) {
      expect("create a test module", result, KXResult_Success);
    } else {
      expectEither("create", result, KXResult_Success, KXResult_NoSuchModule);
    }
    if (result == 0 && created < 0) created = id;
  }
  if (g_withTestModules) expect("a module was created", created >= 0, 1);
  if (created >= 0) {
    expect("null parameter destination", QuorKX_GetParameterInt(created, 1, NULL), KXResult_Failed);
    expect("null string parameter", QuorKX_SetParameterString(created, 1, NULL), KXResult_Failed);
    expect("null struct parameter", QuorKX_GetParameterStruct(created, 1, NULL), KXResult_Failed);
    expect("odd id", QuorKX_SetParameterInt(created + 1, 1, 1), KXResult_NoSuchModule);
    expect("odd id command", QuorKX_SetCommandBool(created + 1, 1, true), KXResult_NoSuchModule);
    UnityRenderEvent(created);
    UnityRenderEvent(created + 1);
  }
  expect("stop", QuorKX_Stop(), KXResult_Success);
  expect("stop twice", QuorKX_Stop(), KXResult_Success);

  /* After a stop the registry starts again at id 0. */
  id = -1;
  created = QuorKX_CreateModule(ModuleType_Depth, &id);
  if (g_withTestModules) {
    expect("create after stop", created, 0);
  } else {
    expectEither("create after stop", created, KXResult_Success, KXResult_NoSuchModule);
  }
  if (created == 0) {
    expect("id after stop", id, 0);
    unstartedModule(id);
    startedModule(id);
    (void)b;
    (void)i;
    (void)f;
    (void)d;
  }
  expect("final stop", QuorKX_Stop(), KXResult_Success);
  expect("modules gone after stop", QuorKX_StartModule(0), KXResult_NoSuchModule);

  printf("%d checks, %d failed\n", g_checks, g_failures);
  return g_failures == 0 ? 0 : 1;
}
