/* Every number a host passes to or reads from the QuorKX_* functions, by name: result codes, module
 * types, callback types, link modes, each module's parameter ids, command ids and output element indices,
 * the values some of those parameters and elements carry, the progress codes of the reconstruction and
 * the coordinate systems of exports. The module code takes its ids from here too, so that each number is
 * settled in this one place; the values are part of the binary interface and never change.
 *
 * Plain C (C89 enums), usable from C and C++ hosts. Each enumerator carries its enumeration's name as a
 * prefix, since C puts every enumerator in one scope.
 *
 * Parameters passed by pointer (QuorKX_GetParameterNativePtr, QuorKX_GetParameterStruct,
 * QuorKX_GetParameterFloatArray, QuorKX_SetParameterNativePtr, QuorKX_SetParameterStruct,
 * QuorKX_SetParameterFloatArray): the comment of each such id says exactly what its argument is, in one
 * of these words:
 *   "address of a pointer to N bytes": the host passes &p, where p points at its own N-byte destination;
 *       the module writes through p (void* p = buffer; QuorKX_GetParameterFloatArray(id, 9, &p)).
 *   "receives a pointer": the host passes &p; the module stores a pointer of its own (or one the host
 *       set earlier) into p.
 *   "N bytes at the argument": the argument itself is the host's N-byte block, read or written in place
 *       (cast it to void** for QuorKX_GetParameterStruct).
 *   "a pointer, kept": the module keeps the pointer the host passes (it must stay valid while used).
 * The same id can take different forms for reading and for writing; each comment says both. */
#ifndef QUORKX_IDS_H
#define QUORKX_IDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The interface --------------------------------------------------------------------------------- */

/* Results of the exported functions (returned as int) and of the module operations they pass on. */
typedef enum KXResult {
  KXResult_Success = 0,
  KXResult_Failed = -1,
  KXResult_NotInitialised = -2,
  KXResult_NotHandled = 1,
  KXResult_NoElementData = 13,
  KXResult_NotSupported = 1003,
  KXResult_NoIdDestination = 1004,
  KXResult_CameraNotFound = 1009, /* camera quality parameters: the camera's video input was not found */
  KXResult_NoModuleOfType = 1010, /* task manager only; never returned to the host */
  KXResult_NoSuchModule = 1011,
  KXResult_ModeNotHandled = 1013,
  KXResult_ModuleNotStarted = 1014,
  KXResult_UnlinkRefused = 1015,
  KXResult_CommandBusy = 1017,
  KXResult_ParameterNotHandled = 1018,
  KXResult_ControlNotSupported = 1018, /* camera quality parameters: the property is not supported */
  KXResult_StructRefused = 1021,
  /* A setter given a value the module or its library cannot use (the id's comment gives the values it
   * takes): nothing changes, the value the parameter had stays and reads back. */
  KXResult_ValueRefused = 1022
} KXResult;

/* The type argument of QuorKX_CreateModule. */
typedef enum ModuleType {
  ModuleType_SeeThrough = 1,
  ModuleType_CameraDevice = 2,
  ModuleType_Undistortion = 3,
  ModuleType_Depth = 4,
  ModuleType_RigidReconstruction = 5,
  ModuleType_HumanDetection = 6,
  ModuleType_AIVision = 7
} ModuleType;

/* The callback type argument of QuorKX_RegisterCallback and QuorKX_UnregisterCallback. */
typedef enum CallbackType {
  CallbackType_ReconstructionProgress = 1, /* reconstruction module only */
  CallbackType_SemanticProgress = 2,       /* reconstruction module only */
  CallbackType_FrameData = 1001            /* every module: a FrameDataCallback */
} CallbackType;

/* The mode argument of QuorKX_ModuleLink and QuorKX_ChangeModuleLinkStatus: 0 and 1 link alike; -1
 * unlinks (QuorKX_ChangeModuleLinkStatus only). */
typedef enum LinkMode { LinkMode_Unlink = -1, LinkMode_Default = 0, LinkMode_Link = 1 } LinkMode;

/* The device type argument of UnitySetGraphicsDevice; every other value counts as not Direct3D 11. */
typedef enum GraphicsDeviceType { GraphicsDeviceType_Direct3D11 = 2 } GraphicsDeviceType;

/* The 18 doubles QuorKX_GetCameraParams writes, by index. */
typedef enum CameraParam {
  CameraParam_PrincipalXLeft = 0,
  CameraParam_PrincipalXRight = 1,
  CameraParam_PrincipalYLeft = 2,
  CameraParam_PrincipalYRight = 3,
  CameraParam_FocalLengthLeft = 4, /* 4 and 5: the rectified focal length, twice */
  CameraParam_FocalLengthRight = 5,
  CameraParam_Rotation = 6,     /* 6 to 14: the rotation between the cameras, 3 x 3, row by row */
  CameraParam_Translation = 15, /* 15 to 17: the translation between the cameras */
  CameraParam_Count = 18
} CameraParam;

/* Number of doubles QuorKX_GetCameraParams writes. */
#define QUORKX_CAMERA_PARAM_COUNT CameraParam_Count

/* The element type in the high 16 bits of an element descriptor's code (a label for the host). */
typedef enum ElementDataType {
  ElementDataType_Scalar = 1,    /* four-byte numbers, single or in arrays */
  ElementDataType_Integer = 2,   /* four-byte integers, single or in arrays */
  ElementDataType_Image8 = 3,    /* 8-bit image data */
  ElementDataType_FloatData = 5, /* poses, float images, vertex lists */
  ElementDataType_FloatImage = 6 /* a float image */
} ElementDataType;

/* Frame pacing: ids answered by every module but the AI vision module. */
typedef enum FramePacingParam {
  FramePacingParam_Enabled = 1001,  /* bool */
  FramePacingParam_FrameRate = 1002 /* int, frames per second; below 1 gives 30 */
} FramePacingParam;

/* ---- The two camera modules (see-through, camera device) -------------------------------------------- */

/* Their one command (bool or int, value not read). */
typedef enum CameraCommand {
  CameraCommand_ResetQuality = 0 /* every image-quality property back to its default */
} CameraCommand;

/* Native-pointer parameters of both camera modules, one image-quality record of 32 bytes (8 int32: status,
 * default, minimum, maximum, step, caps flags, value, flags) per property.
 * QuorKX_GetParameterNativePtr: address of a pointer to 32 bytes; the answer is the control's (0, -1,
 *   KXResult_CameraNotFound, KXResult_ControlNotSupported).
 * QuorKX_SetParameterNativePtr: a pointer to 32 bytes, copied; a value outside the property's minimum to
 *   maximum is refused by the camera (-1) and the property keeps its value. */
typedef enum CameraQualityParam {
  CameraQualityParam_Brightness = 100,
  CameraQualityParam_Contrast = 101,
  CameraQualityParam_Hue = 102,
  CameraQualityParam_Saturation = 103,
  CameraQualityParam_Sharpness = 104,
  CameraQualityParam_Gamma = 105,
  CameraQualityParam_ColorEnable = 106,
  CameraQualityParam_WhiteBalance = 107,
  CameraQualityParam_BacklightCompensation = 108,
  CameraQualityParam_Gain = 109,
  CameraQualityParam_Pan = 110,
  CameraQualityParam_Tilt = 111,
  CameraQualityParam_Roll = 112,
  CameraQualityParam_Zoom = 113,
  CameraQualityParam_Exposure = 114,
  CameraQualityParam_Iris = 115,
  CameraQualityParam_Focus = 116,
  CameraQualityParam_First = 100,
  CameraQualityParam_Last = 116
} CameraQualityParam;

/* ---- See-through module (type 1) -------------------------------------------------------------------- */

typedef enum SeeThroughParam {
  SeeThroughParam_InitVR = 0,          /* bool: start the headset runtime */
  SeeThroughParam_ApplicationType = 1, /* int, 0 to 7; others are refused with 1 */
  SeeThroughParam_DistortedWidth = 2,  /* int, read */
  SeeThroughParam_DistortedHeight = 3,
  SeeThroughParam_DistortedChannels = 4,
  SeeThroughParam_UndistortedWidth = 5,
  SeeThroughParam_UndistortedHeight = 6,
  SeeThroughParam_UndistortedChannels = 7,
  SeeThroughParam_NotSupported = 8, /* int: always answered 1003 */
  /* 9 and 10, QuorKX_GetParameterFloatArray: address of a pointer to 6 floats (24 bytes; left then right
   * camera position, metres), and to 12 floats (48 bytes; the play area's four corners). */
  SeeThroughParam_CameraOffsets = 9,
  SeeThroughParam_PlayArea = 10,
  /* 11 to 14, native pointer. Set: a pointer, kept. Get: receives a pointer (the one set, or null). 11: the
   * Direct3D 11 device or resource for the camera, 12: its view slot; 13, 14: the host's textures. */
  SeeThroughParam_HostResource = 11,
  SeeThroughParam_HostViewSlot = 12,
  SeeThroughParam_HostTextureLeft = 13,
  SeeThroughParam_HostTextureRight = 14,
  /* The calibration, pushed by QuorKX_StartModule (double arrays; 200 an int, not handled). */
  SeeThroughParam_CalibrationMode = 200,
  SeeThroughParam_PrincipalX = 201,
  SeeThroughParam_PrincipalY = 202,
  SeeThroughParam_FocalLength = 203,
  SeeThroughParam_CalibrationBlock1 = 204,
  SeeThroughParam_CalibrationBlock2 = 205,
  SeeThroughParam_KLeft = 206,
  SeeThroughParam_KRight = 207,
  SeeThroughParam_RLeft = 208,
  SeeThroughParam_RRight = 209,
  SeeThroughParam_DLeft = 210,
  SeeThroughParam_DRight = 211,
  SeeThroughParam_PLeft = 212,
  SeeThroughParam_PRight = 213,
  SeeThroughParam_TableBytes = 214, /* int, read: a product of the undistorted size, not a table's bytes */
  /* 215, 216, QuorKX_GetParameterFloatArray: address of a pointer to distorted width x distorted height x
   * 16 bytes (4 floats a camera pixel; 4,504,320 bytes for 612 x 460); the answer is the undistortion
   * library's (-1 not initialised, -2 no table, -3 null pointer). */
  SeeThroughParam_TableLeft = 215,
  SeeThroughParam_TableRight = 216,
  /* QuorKX_GetParameterFloatArray: address of a pointer to 32 bytes (4 doubles: left x, left y, right x,
   * right y); -1 while the library has no tables. */
  SeeThroughParam_UndistortedCenter = 217,
  /* The display: vertex buffers, model positions and switches of quad sets A and B. 218, 219, 222, 223,
   * QuorKX_SetParameterNativePtr: a pointer to the host's vertex buffer, kept. 220, 221, 224, 225,
   * QuorKX_SetParameterNativePtr: a pointer to 48 bytes (x, y, z floats of each of the quad's 4 vertices),
   * copied at once; null is refused with -1. */
  SeeThroughParam_QuadBufferALeft = 218,
  SeeThroughParam_QuadBufferARight = 219,
  SeeThroughParam_QuadModelALeft = 220,
  SeeThroughParam_QuadModelARight = 221,
  SeeThroughParam_QuadBufferBLeft = 222,
  SeeThroughParam_QuadBufferBRight = 223,
  SeeThroughParam_QuadModelBLeft = 224,
  SeeThroughParam_QuadModelBRight = 225,
  SeeThroughParam_ShowALeft = 226,
  SeeThroughParam_ShowARight = 227,
  SeeThroughParam_ShowBLeft = 228,
  SeeThroughParam_ShowBRight = 229
} SeeThroughParam;

typedef enum SeeThroughElement {
  SeeThroughElement_LeftImage = 0, /* as the camera delivers it */
  SeeThroughElement_RightImage = 1,
  SeeThroughElement_LeftUndistorted = 2, /* 1150 x 750 RGBA */
  SeeThroughElement_RightUndistorted = 3,
  SeeThroughElement_FrameSequence = 4,
  SeeThroughElement_TimeStamp = 5,
  SeeThroughElement_LeftPose = 6, /* 16 floats */
  SeeThroughElement_RightPose = 7,
  SeeThroughElement_MetadataALeft = 8, /* 8 to 17: camera metadata values A to E, left then right */
  SeeThroughElement_MetadataARight = 9,
  SeeThroughElement_MetadataBLeft = 10,
  SeeThroughElement_MetadataBRight = 11,
  SeeThroughElement_MetadataCLeft = 12,
  SeeThroughElement_MetadataCRight = 13,
  SeeThroughElement_MetadataDLeft = 14,
  SeeThroughElement_MetadataDRight = 15,
  SeeThroughElement_MetadataELeft = 16,
  SeeThroughElement_MetadataERight = 17,
  SeeThroughElement_Count = 18
} SeeThroughElement;

/* ---- Camera device module (type 2) ------------------------------------------------------------------ */

typedef enum CameraDeviceParam {
  CameraDeviceParam_InitVR = 0,
  CameraDeviceParam_ApplicationType = 1, /* int, 0 to 7; others are refused with 1 */
  CameraDeviceParam_Width = 2,           /* int, read */
  CameraDeviceParam_Height = 3,
  CameraDeviceParam_Channels = 4,
  CameraDeviceParam_NotSupported = 5, /* int: always answered 1003 */
  /* 6 and 7, QuorKX_GetParameterFloatArray: address of a pointer to 6 floats (24 bytes), and to 12 floats
   * (48 bytes), as the see-through module's 9 and 10. */
  CameraDeviceParam_CameraOffsets = 6,
  CameraDeviceParam_PlayArea = 7,
  /* 8, 9, native pointer. Set: a pointer, kept. Get: receives a pointer. The Direct3D 11 device or
   * resource for the camera, and its view slot. */
  CameraDeviceParam_HostResource = 8,
  CameraDeviceParam_HostViewSlot = 9
} CameraDeviceParam;

typedef enum CameraDeviceElement {
  CameraDeviceElement_LeftImage = 0,
  CameraDeviceElement_RightImage = 1,
  CameraDeviceElement_FrameSequence = 2,
  CameraDeviceElement_TimeStamp = 3,
  CameraDeviceElement_LeftPose = 4,
  CameraDeviceElement_RightPose = 5,
  CameraDeviceElement_MetadataALeft = 6, /* 6 to 15: values A to E, left then right */
  CameraDeviceElement_MetadataARight = 7,
  CameraDeviceElement_MetadataBLeft = 8,
  CameraDeviceElement_MetadataBRight = 9,
  CameraDeviceElement_MetadataCLeft = 10,
  CameraDeviceElement_MetadataCRight = 11,
  CameraDeviceElement_MetadataDLeft = 12,
  CameraDeviceElement_MetadataDRight = 13,
  CameraDeviceElement_MetadataELeft = 14,
  CameraDeviceElement_MetadataERight = 15,
  CameraDeviceElement_Count = 16
} CameraDeviceElement;

/* ---- Undistortion module (type 3) ------------------------------------------------------------------- */

typedef enum UndistortionParam {
  UndistortionParam_OutputWidth = 0, /* int, read */
  UndistortionParam_OutputHeight = 1,
  UndistortionParam_BytesPerPixel = 2,
  UndistortionParam_PrincipalX = 3, /* double arrays 3 to 18: the calibration, pushed at start */
  UndistortionParam_PrincipalY = 4,
  UndistortionParam_Mode = 5, /* int */
  UndistortionParam_FocalLength = 6,
  UndistortionParam_CalibrationBlock1 = 7,
  UndistortionParam_CalibrationBlock2 = 8,
  UndistortionParam_KLeft = 9,
  UndistortionParam_KRight = 10,
  UndistortionParam_RLeft = 13,
  UndistortionParam_RRight = 14,
  UndistortionParam_DLeft = 15,
  UndistortionParam_DRight = 16,
  UndistortionParam_PLeft = 17,
  UndistortionParam_PRight = 18,
  UndistortionParam_TableBytes = 19, /* int, read */
  /* 20, 21, QuorKX_GetParameterFloatArray: address of a pointer to input width x input height x 16 bytes
   * (4 floats a camera pixel); 1013 when the library has none to give. */
  UndistortionParam_TableLeft = 20,
  UndistortionParam_TableRight = 21,
  /* QuorKX_GetParameterFloatArray: address of a pointer to 32 bytes (4 doubles: left x, left y, right x,
   * right y); 1013 while the library has no tables. */
  UndistortionParam_UndistortedCenter = 22,
  /* 23, 24, native pointer. Set: a pointer to the host's texture, kept. Get: receives a pointer. */
  UndistortionParam_HostTextureLeft = 23,
  UndistortionParam_HostTextureRight = 24
} UndistortionParam;

typedef enum UndistortionElement {
  UndistortionElement_LeftImage = 0, /* undistorted, 1150 x 750 RGBA */
  UndistortionElement_RightImage = 1,
  UndistortionElement_FrameSequence = 2, /* 2 to 15: the camera device frame's elements 2 to 15 */
  UndistortionElement_TimeStamp = 3,
  UndistortionElement_LeftPose = 4,
  UndistortionElement_RightPose = 5,
  UndistortionElement_MetadataALeft = 6,
  UndistortionElement_MetadataARight = 7,
  UndistortionElement_MetadataBLeft = 8,
  UndistortionElement_MetadataBRight = 9,
  UndistortionElement_MetadataCLeft = 10,
  UndistortionElement_MetadataCRight = 11,
  UndistortionElement_MetadataDLeft = 12,
  UndistortionElement_MetadataDRight = 13,
  UndistortionElement_MetadataELeft = 14,
  UndistortionElement_MetadataERight = 15,
  UndistortionElement_Count = 16
} UndistortionElement;

/* ---- Depth module (type 4) -------------------------------------------------------------------------- */

typedef enum DepthParam {
  DepthParam_Width = 0, /* int, read */
  DepthParam_Height = 1,
  DepthParam_ColourChannels = 2,
  DepthParam_DepthChannels = 3,
  /* The setters of 4, 5, 6, 10, 12 and 13 refuse any other value than they name with
   * KXResult_ValueRefused, and keep the value they had. */
  DepthParam_OutputType = 4,        /* int: a DepthOutputType (0 or 1) */
  DepthParam_FocalLength = 5,       /* double, pixels: finite and above 0 */
  DepthParam_Baseline = 6,          /* double: finite and above 0 */
  DepthParam_MeshSamplingStep = 7,  /* int, 1 to 30: below 2 sets 1, above 30 sets 30 */
  DepthParam_NearDepth = 8,         /* double */
  DepthParam_FarDepth = 9,          /* double */
  DepthParam_MedianFilterSize = 10, /* int, 0 to 5 */
  DepthParam_Confidence = 11,       /* float */
  DepthParam_FilterRadius = 12,     /* int, 0 to 7 */
  DepthParam_DepthCase = 13,        /* int: a DepthCase (0 or 1) */
  DepthParam_DropDepthJumps = 14    /* bool: the depth along depth jumps dropped (default on) */
} DepthParam;

typedef enum DepthOutputType { DepthOutputType_Disparity = 0, DepthOutputType_Distance = 1 } DepthOutputType;

typedef enum DepthCase { DepthCase_DefaultRange = 0, DepthCase_CloseRange = 1 } DepthCase;

typedef enum DepthCommand {
  DepthCommand_Mesh = 0,            /* bool: the mesh on (close range, refined) or off */
  DepthCommand_SkipDepthFilter = 1, /* bool */
  DepthCommand_AdaptiveSearch = 2,  /* bool */
  DepthCommand_Refine = 3,          /* bool */
  DepthCommand_ADCensus = 4,        /* bool */
  DepthCommand_DepthCase = 5        /* int: a DepthCase */
} DepthCommand;

typedef enum DepthElement {
  DepthElement_Colour = 0, /* the left 640 x 480 RGBA window */
  DepthElement_Depth = 1,  /* 640 x 480 floats */
  DepthElement_FrameSequence = 2,
  DepthElement_TimeStamp = 3,
  DepthElement_Pose = 4,
  DepthElement_VertexCount = 5,
  DepthElement_VertexStride = 6,
  DepthElement_Vertices = 7,
  DepthElement_IndexCount = 8,
  DepthElement_Indices = 9,
  DepthElement_MetadataA = 10, /* 10 to 14: the left image's values A to E */
  DepthElement_MetadataB = 11,
  DepthElement_MetadataC = 12,
  DepthElement_MetadataD = 13,
  DepthElement_MetadataE = 14,
  DepthElement_Count = 15
} DepthElement;

/* ---- Reconstruction module (type 5) ----------------------------------------------------------------- */

typedef enum ReconstructionParam {
  /* The reconstructor's own settings, forwarded by the module (bool, int or float). The sizes 0, 1, 11, 12
   * and 15 (float, metres) must be finite and above 0: others are refused with KXResult_ValueRefused. */
  ReconstructionParam_SDFVoxelSize = 0,
  ReconstructionParam_ColorVoxelSize = 1,
  ReconstructionParam_SensorIdx = 2, /* int: a ReconstructionSource; others: KXResult_ValueRefused */
  ReconstructionParam_DatasetFolderPath = 3,
  ReconstructionParam_DatasetColorImgSuffix = 4,
  ReconstructionParam_DatasetTotalFrame = 5,
  ReconstructionParam_SensorDepthMax = 6,
  ReconstructionParam_SensorDepthMin = 7,
  ReconstructionParam_DatasetFocalLength = 8,
  ReconstructionParam_PointRenderSize = 9,
  ReconstructionParam_UseDualMarchingCube = 10,
  ReconstructionParam_LowestTreeNodeSize = 11,
  ReconstructionParam_FinestTreeNodeSize = 12,
  ReconstructionParam_CurvatureThreshold = 13,
  ReconstructionParam_DatasetExternalPose = 14,
  ReconstructionParam_SectorSize = 15,
  ReconstructionParam_SectorNumPerSide = 16,
  ReconstructionParam_SemanticLabelFromExternalSrc = 17, /* bool: labels from the dataset's own frames */
  ReconstructionParam_SemanticEnableDebugDump = 18,      /* bool: keep the keyframes and debug images */
  ReconstructionParam_SemanticSaveDebugDumpToFile = 19,  /* bool: write the dumps, "Eval" at export */
  ReconstructionParam_EnableFrustumCulling = 20,
  ReconstructionParam_SemanticEnableRefinement = 43, /* bool */
  /* The module's own. */
  ReconstructionParam_ConfigFile = 21,       /* string: the configuration file, read at once */
  ReconstructionParam_Quality = 22,          /* int: a ReconstructionPreset; others: KXResult_ValueRefused */
  ReconstructionParam_ExportCollider = 23,   /* bool */
  ReconstructionParam_ExportTextured = 24,   /* bool */
  ReconstructionParam_ExternalPose = 31,     /* set: the array itself, 16 floats (a pose no camera has: -1) */
  ReconstructionParam_LiveRaycast = 32,      /* bool */
  ReconstructionParam_LivePointCloud = 33,   /* bool */
  ReconstructionParam_LiveAdaptiveMesh = 34, /* bool */
  ReconstructionParam_SceneColliders = 35,   /* bool; as an int: the ColliderKind of element 7 */
  ReconstructionParam_ExportRoot = 36,       /* string */
  ReconstructionParam_LiveInterval = 37,     /* int, milliseconds: below 300 the reconstructor waits 300 */
  ReconstructionParam_Sectors = 38,          /* bool */
  ReconstructionParam_Segmentation = 40,     /* bool */
  ReconstructionParam_LiveSemantic = 41,     /* bool */
  /* Struct or native pointer: 24 bytes at the argument (6 int32, by SemanticInstance), both ways: the
   * getter writes them into the argument itself (pass the block cast to void**, not its address), the
   * setter copies them from it. */
  ReconstructionParam_SemanticInstanceLimits = 42,
  /* 99, 100, native pointer. Set: a pointer to the host's Direct3D 11 buffer, kept. Get: receives a
   * pointer. */
  ReconstructionParam_HostVertexBuffer = 99,
  ReconstructionParam_HostIndexBuffer = 100
} ReconstructionParam;

/* The frame sources of ReconstructionParam_SensorIdx and of the configuration file's dataSource. */
typedef enum ReconstructionSource {
  ReconstructionSource_Live = 0,   /* the depth module's frames */
  ReconstructionSource_Dataset = 1 /* the dataset folder of the configuration file */
} ReconstructionSource;

/* The presets of ReconstructionParam_Quality (and of the configuration file's quality). */
typedef enum ReconstructionPreset {
  ReconstructionPreset_CameraPairSensor = 0,
  ReconstructionPreset_DefaultSensor = 1,
  ReconstructionPreset_LowQuality = 2,
  ReconstructionPreset_MiddleQuality = 3,
  ReconstructionPreset_HighQuality = 4,
  ReconstructionPreset_CameraPairTracker = 5
} ReconstructionPreset;

typedef enum ReconstructionCommand {
  ReconstructionCommand_Start = 0,              /* bool, value not read */
  ReconstructionCommand_Stop = 1,               /* bool, value not read */
  ReconstructionCommand_FrameLog = 2,           /* bool */
  ReconstructionCommand_LiveExtraction = 3,     /* bool */
  ReconstructionCommand_PointCloudMode = 4,     /* int: a PointCloudMode */
  ReconstructionCommand_ExportBase = 5,         /* string: export name; CoordinateSystem_Base */
  ReconstructionCommand_Export = 6,             /* string: export name; CoordinateSystem_MirrorXZ */
  ReconstructionCommand_ExportObjectsRight = 7, /* not supported: only logged */
  ReconstructionCommand_SemanticExport = 8      /* string: export name; scene objects */
} ReconstructionCommand;

typedef enum PointCloudMode {
  PointCloudMode_Points = 0,
  PointCloudMode_WithIndices = 2 /* the live point cloud keeps its triangle indices */
} PointCloudMode;

typedef enum ReconstructionElement {
  ReconstructionElement_FrameCount = 0,
  ReconstructionElement_Pose = 1,
  ReconstructionElement_VertexCount = 2,
  ReconstructionElement_VertexStride = 3,
  ReconstructionElement_Vertices = 4,
  ReconstructionElement_IndexCount = 5,
  ReconstructionElement_Indices = 6,
  ReconstructionElement_ColliderKind = 7, /* a ColliderKind */
  ReconstructionElement_ColliderSubMeshCount = 8,
  ReconstructionElement_ColliderVertexCounts = 9,
  ReconstructionElement_ColliderIndexCounts = 10,
  ReconstructionElement_ColliderVertices = 11,
  ReconstructionElement_ColliderIndices = 12,
  ReconstructionElement_SectorCount = 13,
  ReconstructionElement_SectorIds = 14,
  ReconstructionElement_SectorVertexCounts = 15,
  ReconstructionElement_SectorIndexCounts = 16,
  ReconstructionElement_Count = 17
} ReconstructionElement;

typedef enum ColliderKind { ColliderKind_Convex = 0, ColliderKind_Box = 1 } ColliderKind;

/* The entries of ReconstructionParam_SemanticInstanceLimits. */
typedef enum SemanticInstance {
  SemanticInstance_Floor = 0,
  SemanticInstance_Wall = 1,
  SemanticInstance_Ceiling = 2,
  SemanticInstance_Chair = 3,
  SemanticInstance_Table = 4,
  SemanticInstance_Bed = 5,
  SemanticInstance_Count = 6
} SemanticInstance;

/* The scene classes of the segmentation and the semantic labels (byte 15 of a live mesh vertex) that the
 * scene objects are made of; the other labels up to 15 have no object. */
typedef enum SemanticLabel {
  SemanticLabel_None = 0,
  SemanticLabel_Bed = 1,
  SemanticLabel_Ceiling = 3,
  SemanticLabel_Chair = 4,
  SemanticLabel_Floor = 5,
  SemanticLabel_Table = 10,
  SemanticLabel_Wall = 12
} SemanticLabel;

/* The code of a CallbackType_ReconstructionProgress callback (its value: a percentage). A room export
 * (commands 5 and 6) that wrote its mesh file reports (25, 100), and its collider file (26, 100); one that
 * ends without them reports (ReconstructionProgress_ExportFailed, a ModelExportError). */
typedef enum ReconstructionProgress {
  ReconstructionProgress_Extraction = 23,
  ReconstructionProgress_TexturePacking = 24,
  ReconstructionProgress_MeshFileWriting = 25,
  ReconstructionProgress_Colliders = 26,
  ReconstructionProgress_ExportFailed = 27
} ReconstructionProgress;

/* The value of (ReconstructionProgress_ExportFailed, value). */
typedef enum ModelExportError {
  ModelExportError_Stopped = 1,        /* QuorKX_Stop came before the export ended (or started) */
  ModelExportError_NothingToWrite = 2, /* the reconstruction holds no surface */
  ModelExportError_Failed = 3,         /* not initialised, or an error */
  ModelExportError_Refused = 4,        /* the export root or name is refused */
  ModelExportError_WriteFailed = 5     /* a file could not be written whole (a full disk); the earlier
                                          files of the export's names are kept as they were */
} ModelExportError;

/* The stage of a CallbackType_SemanticProgress callback (its percent: 0 to 100). (49, 100) ends an export
 * that wrote its objects; (SemanticProgress_Failed, a SemanticExportError) ends one that did not, and the
 * module's log holds the reason. */
typedef enum SemanticProgress {
  SemanticProgress_Fusion = 48,
  SemanticProgress_ObjectExport = 49,
  SemanticProgress_Failed = 50
} SemanticProgress;

/* Why a scene-object export (command 8) ended without its objects. */
typedef enum SemanticExportError {
  SemanticExportError_SegmentationOff = 1, /* bool 40 not set, or the reconstructor has no semantic fusion */
  SemanticExportError_FusionOff = 2,       /* the reconstructor's semantic fusion is not running */
  SemanticExportError_NoVolume = 3,        /* the reconstruction holds no volume (not initialised) */
  SemanticExportError_FolderRefused = 4,   /* the export root or name is refused */
  SemanticExportError_WriteFailed = 5,     /* an object file could not be written, or an old one removed */
  SemanticExportError_NoneFound = 6,       /* the export ran and found no object */
  SemanticExportError_Failed = 7,          /* the export ended by an error */
  SemanticExportError_TimedOut = 8,        /* the export reported no progress within the module's limit */
  SemanticExportError_Stopped = 9          /* QuorKX_Stop came before the export ended (or started) */
} SemanticExportError;

/* The coordinate conventions of exported files: MirrorZ differs from Base by the sign of z, MirrorXZ
 * from MirrorZ by the sign of x. The reconstruction works in MirrorZ. */
typedef enum CoordinateSystem {
  CoordinateSystem_Base = 0,
  CoordinateSystem_MirrorZ = 1,
  CoordinateSystem_MirrorXZ = 2
} CoordinateSystem;

/* ---- Human detection module (type 6) ---------------------------------------------------------------- */

typedef enum HumanDetectionParam {
  HumanDetectionParam_Width = 0, /* int, read */
  HumanDetectionParam_Height = 1,
  HumanDetectionParam_ColourChannels = 2,
  HumanDetectionParam_MaskChannels = 3,
  HumanDetectionParam_FocalLength = 4, /* double: finite and above 0, else KXResult_ValueRefused */
  HumanDetectionParam_Baseline = 5,    /* double: finite and above 0, else KXResult_ValueRefused */
  /* Struct. Get: address of a pointer to 268 bytes, which the module fills. Set: a pointer to 268 bytes
   * (model root, its length at byte 260, a SegmentationDevice at byte 264; another device:
   * KXResult_ValueRefused), before QuorKX_StartModule (after it: KXResult_StructRefused). */
  HumanDetectionParam_Settings = 6,
  HumanDetectionParam_PlayArea = 7,      /* float array, set: the array itself, 12 floats */
  HumanDetectionParam_DepthStage = 8,    /* bool */
  HumanDetectionParam_PlayAreaFilter = 9 /* bool */
} HumanDetectionParam;

typedef enum HumanDetectionElement {
  HumanDetectionElement_Window = 0,
  HumanDetectionElement_Mask = 1,
  HumanDetectionElement_Distance = 2,
  HumanDetectionElement_FrameSequence = 3,
  HumanDetectionElement_TimeStamp = 4,
  HumanDetectionElement_Pose = 5,
  HumanDetectionElement_MetadataA = 6, /* 6 to 10: the left image's values A to E */
  HumanDetectionElement_MetadataB = 7,
  HumanDetectionElement_MetadataC = 8,
  HumanDetectionElement_MetadataD = 9,
  HumanDetectionElement_MetadataE = 10,
  HumanDetectionElement_Count = 11
} HumanDetectionElement;

/* ---- AI vision module (type 7) ---------------------------------------------------------------------- */

typedef enum AIVisionParam {
  /* Struct. Get: address of a pointer to 368 bytes, which the module fills. Set: a pointer to 368 bytes
   * (model root, its length at byte 260, a SegmentationDevice at byte 336; another device:
   * KXResult_ValueRefused), before QuorKX_StartModule (after it: KXResult_StructRefused). */
  AIVisionParam_Settings = 0,
  AIVisionParam_RefineType = 1 /* int: an AIVisionRefine; others: KXResult_ValueRefused */
} AIVisionParam;

/* QuorKX_StartModule's answers for the AI vision and human detection modules when their segmentation
 * library cannot be made ready (the module is not started; the log holds the reason). */
typedef enum SegmentationStartError {
  SegmentationStartError_ModelMissing =
      1,                                  /* the model folder has no symbol (.json) or parameters (.params) */
  SegmentationStartError_ModelBroken = 7, /* the network cannot be built from the model files (or device) */
  SegmentationStartError_ModelUnreadable = 8 /* a model file cannot be read */
} SegmentationStartError;

typedef enum AIVisionRefine {
  AIVisionRefine_None = 0,
  AIVisionRefine_SmallRegions = 1, /* labels voted on superpixels */
  AIVisionRefine_LargeRegions = 2  /* labels voted on regions of merged superpixels */
} AIVisionRefine;

/* The device type in the settings struct of the AI vision and human detection modules. */
typedef enum SegmentationDevice { SegmentationDevice_CPU = 1, SegmentationDevice_GPU = 2 } SegmentationDevice;

/* Elements 2, 3, 7 and the odd ones from 9 to 17 are not written. */
typedef enum AIVisionElement {
  AIVisionElement_Window = 0,
  AIVisionElement_Labels = 1, /* 640 x 480 bytes, AIVisionLabel values */
  AIVisionElement_FrameSequence = 4,
  AIVisionElement_TimeStamp = 5,
  AIVisionElement_Pose = 6,
  AIVisionElement_MetadataA = 8, /* 8, 10, 12, 14, 16: the left image's values A to E */
  AIVisionElement_MetadataB = 10,
  AIVisionElement_MetadataC = 12,
  AIVisionElement_MetadataD = 14,
  AIVisionElement_MetadataE = 16,
  AIVisionElement_Count = 18
} AIVisionElement;

/* The published label values of AIVisionElement_Labels. */
typedef enum AIVisionLabel {
  AIVisionLabel_Other = 0,
  AIVisionLabel_Bed = 1,
  AIVisionLabel_Ceiling = 2,
  AIVisionLabel_Chair = 3,
  AIVisionLabel_Floor = 4,
  AIVisionLabel_Table = 5,
  AIVisionLabel_Wall = 6
} AIVisionLabel;

#ifdef __cplusplus
}
#endif

#endif /* QUORKX_IDS_H */
