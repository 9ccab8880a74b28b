/* A host written in C for the vision pipeline tests: see-through module, then the AI vision module, the
 * human detection module or both, linked behind it, with frame callbacks that hand each frame's values
 * to a sink of the test. */
#ifndef QUORKX_VISION_HOST_H
#define QUORKX_VISION_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VisionHostOptions {
  const char* modelRoot; /* set through each module's settings block */
  int withAIVision;
  int withHumanDetection;
  int refineType; /* AI vision int parameter 1 */
  int depthStage; /* human detection bool parameter 8 */
} VisionHostOptions;

/* One frame as a callback saw it; the pointers are the frame's own, valid during the sink call. */
typedef struct VisionHostFrame {
  int module;        /* 7 AI vision, 6 human detection */
  unsigned sequence; /* the see-through frame sequence */
  unsigned timeStamp;
  unsigned recordingFrame;     /* metadata value A of the left image */
  const float* pose;           /* 16 floats */
  const unsigned char* window; /* 640 x 480 x 4 */
  const unsigned char* labels; /* 640 x 480: reduced labels, or the person mask */
  const float* distance;       /* human detection: 640 x 480, else null */
} VisionHostFrame;

typedef void (*VisionHostSink)(const VisionHostFrame* frame);

/* 0 when every step passed; otherwise the failing call's result, its name in *failedStep. */
int VisionHost_Start(const VisionHostOptions* options, VisionHostSink sink, const char** failedStep);
void VisionHost_Stop(void);
/* Module ids of the last start (-1 when not created). */
int VisionHost_SeeThroughId(void);
int VisionHost_AIVisionId(void);
int VisionHost_HumanDetectionId(void);

#ifdef __cplusplus
}
#endif

#endif
