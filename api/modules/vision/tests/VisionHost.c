/*
 * Runs the vision modules through the QuorKX C API and turns their frame callbacks into calls of
 * one sink. VisionHost_Start stores the sink, then creates, configures, starts and links the
 * modules, stopping at the first call that fails. From then on a module's callback fills a
 * VisionHostFrame on its stack from the frame's elements and passes it on. The sink and the module
 * ids are file-level state, so one host runs at a time, and VisionHost_Stop ends the run.
 */
#include "VisionHost.h"

#include <stddef.h>
#include <string.h>

#include "QuorKX_API.h"

static VisionHostSink g_sink;
static int g_seeThrough = -1, g_aiVision = -1, g_human = -1;

static const void* element(int frame, unsigned short index)
{
  void* p = NULL;
  return QuorKX_GetPointer(frame, index, &p) == 0 ? p : NULL;
}

static unsigned word(int frame, unsigned short index)
{
  /* An element that cannot be fetched reads as 0, so a missing sequence or time stamp looks the
     same as a real zero. */
  unsigned v = 0;
  const void* p = element(frame, index);
  if (p) memcpy(&v, p, 4);
  return v;
}

static void onAIVision(int frame)
{
  VisionHostFrame f;
  f.module = ModuleType_AIVision;
  f.window = (const unsigned char*)element(frame, AIVisionElement_Window);
  f.labels = (const unsigned char*)element(frame, AIVisionElement_Labels);
  f.sequence = word(frame, AIVisionElement_FrameSequence);
  f.timeStamp = word(frame, AIVisionElement_TimeStamp);
  f.pose = (const float*)element(frame, AIVisionElement_Pose);
  f.recordingFrame = word(frame, AIVisionElement_MetadataA);
  f.distance = NULL;
  /* A frame lacking one of these pointers is dropped whole, which lets the sink read them
     unchecked; the plain numbers are not tested. */
  if (g_sink && f.window && f.labels && f.pose) g_sink(&f);
}

static void onHumanDetection(int frame)
{
  VisionHostFrame f;
  f.module = ModuleType_HumanDetection;
  f.window = (const unsigned char*)element(frame, HumanDetectionElement_Window);
  f.labels = (const unsigned char*)element(frame, HumanDetectionElement_Mask);
  f.distance = (const float*)element(frame, HumanDetectionElement_Distance);
  f.sequence = word(frame, HumanDetectionElement_FrameSequence);
  f.timeStamp = word(frame, HumanDetectionElement_TimeStamp);
  f.pose = (const float*)element(frame, HumanDetectionElement_Pose);
  f.recordingFrame = word(frame, HumanDetectionElement_MetadataA);
  /* Distance is required too, so a frame without it is dropped whatever depthStage says. */
  if (g_sink && f.window && f.labels && f.distance && f.pose) g_sink(&f);
}

/* Writes the model root into a module's settings block: read it, change root and length, write it back. */
static int setModelRoot(int id, int structId, const char* root)
{
  unsigned char block[368];
  void* p = block;
  int length = (int)strlen(root);
  int result = QuorKX_GetParameterStruct(id, structId, &p);
  if (result != 0) return result;
  /* Clearing all 260 bytes and copying at most 259 keeps a terminating zero. With a root of 300
     characters, 259 are copied, byte 259 stays 0 and the length field still says 300. */
  memset(block, 0, 260);
  memcpy(block, root, length < 259 ? (size_t)length : 259);
  memcpy(block + 260, &length, 4);
  return QuorKX_SetParameterStruct(id, structId, block);
}

/* A refine type and a device the AI vision module has not are refused, and what was set stays: 0 when so.
 * The run that follows shows the module working with what it kept. */
static int refusesWhatItCannotUse(int id, int refine)
{
  /* Results -100 to -103 tell which check failed, apart from the API's own codes. Call this after
     the refine type is set, since the value read back is compared with it. */
  unsigned char block[368];
  void* p = block;
  const int32_t device = 0;
  int back = -1;
  if (QuorKX_SetParameterInt(id, AIVisionParam_RefineType, AIVisionRefine_LargeRegions + 1) !=
      KXResult_ValueRefused)
    return -100;
  if (QuorKX_GetParameterInt(id, AIVisionParam_RefineType, &back) != 0 || back != refine) return -101;
  if (QuorKX_GetParameterStruct(id, AIVisionParam_Settings, &p) != 0) return -102;
  /* Only the device differs from the block just read, so a refusal can come from nothing else. */
  memcpy(block + 336, &device, 4);
  if (QuorKX_SetParameterStruct(id, AIVisionParam_Settings, block) != KXResult_ValueRefused) return -103;
  return 0;
}

/* Evaluates the call once and, on a nonzero result, returns from the enclosing function. Earlier
   steps are not undone. */
#define STEP(call, name)                  \
  do {                                    \
    int r_ = (call);                      \
    if (r_ != 0) {                        \
      if (failedStep) *failedStep = name; \
      return r_;                          \
    }                                     \
  } while (0)

int VisionHost_Start(const VisionHostOptions* o, VisionHostSink sink, const char** failedStep)
{
  g_sink = sink;
  g_seeThrough = g_aiVision = g_human = -1;
  STEP(QuorKX_Initial(), "QuorKX_Initial");
  STEP(QuorKX_CreateModule(ModuleType_SeeThrough, &g_seeThrough), "QuorKX_CreateModule see-through");
  if (o->withAIVision) {
    STEP(QuorKX_CreateModule(ModuleType_AIVision, &g_aiVision), "QuorKX_CreateModule AI vision");
    /* Settings go in before the start, because a started module refuses its settings block. */
    STEP(setModelRoot(g_aiVision, AIVisionParam_Settings, o->modelRoot), "AI vision settings");
    STEP(QuorKX_SetParameterInt(g_aiVision, AIVisionParam_RefineType, o->refineType),
         "AI vision refine type");
    STEP(refusesWhatItCannotUse(g_aiVision, o->refineType), "AI vision refusals");
  }
  if (o->withHumanDetection) {
    STEP(QuorKX_CreateModule(ModuleType_HumanDetection, &g_human), "QuorKX_CreateModule human detection");
    STEP(setModelRoot(g_human, HumanDetectionParam_Settings, o->modelRoot), "human detection settings");
    STEP(QuorKX_SetParameterBool(g_human, HumanDetectionParam_DepthStage, o->depthStage != 0),
         "human detection depth stage");
  }
  STEP(QuorKX_StartModule(g_seeThrough), "QuorKX_StartModule see-through");
  if (o->withAIVision) {
    STEP(QuorKX_StartModule(g_aiVision), "QuorKX_StartModule AI vision");
    STEP(QuorKX_RegisterCallback(g_aiVision, CallbackType_FrameData, (void*)&onAIVision),
         "callback AI vision");
    /* Linking comes last: it needs a started module, and the callback is then in place before
       frames arrive through the link. */
    STEP(QuorKX_ModuleLink(g_seeThrough, g_aiVision, LinkMode_Link), "QuorKX_ModuleLink AI vision");
  }
  if (o->withHumanDetection) {
    STEP(QuorKX_StartModule(g_human), "QuorKX_StartModule human detection");
    STEP(QuorKX_RegisterCallback(g_human, CallbackType_FrameData, (void*)&onHumanDetection),
         "callback human detection");
    STEP(QuorKX_ModuleLink(g_seeThrough, g_human, LinkMode_Default), "QuorKX_ModuleLink human detection");
  }
  return 0;
}

void VisionHost_Stop(void)
{
  QuorKX_Stop();
  /* Cleared after the library has stopped, so callbacks until then still find their sink. The ids
     stay readable. */
  g_sink = NULL;
}

int VisionHost_SeeThroughId(void) { return g_seeThrough; }
int VisionHost_AIVisionId(void) { return g_aiVision; }
int VisionHost_HumanDetectionId(void) { return g_human; }
