// Module type 1, "SeeThrough": the source module of the see-through path. Each pass of its thread takes
// the newest stereo frame with poses from the camera pair device, decodes the camera metadata carried in
// the images, undistorts and rectifies both images to 1150 x 750 RGBA through the undistortion library
// and publishes the frame. For see-through display it keeps the undistorted pair in two Direct3D 11
// textures of its own and poses two sets of quads with the camera poses; the host's render event copies
// them into the host's textures and vertex buffers (SeeThroughDisplay.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CameraPairModule.h"
#include "d3d11.h"

// One quad vertex as the host's vertex buffers take it: position, the constant (0, 0, -1), texture
// coordinate.
struct QuadVertex {
  float x, y, z;
  float zero, constant0, constantMinusOne;
  float u, v;
};
static_assert(sizeof(QuadVertex) == 32, "a quad vertex is 32 bytes in the host's vertex buffers");

class SeeThroughModule : public CameraPairModule {
public:
  static constexpr const char* kName = "SeeThrough";
  static constexpr int kUndistortedWidth = 1150;
  static constexpr int kUndistortedHeight = 750;
  static constexpr int kChannels = 4;
  static constexpr uint16_t kElementCount = SeeThroughElement_Count;

  // Output elements.
  enum Element : uint16_t {
    kLeftImage = SeeThroughElement_LeftImage,
    kRightImage = SeeThroughElement_RightImage,
    kLeftUndistorted = SeeThroughElement_LeftUndistorted,
    kRightUndistorted = SeeThroughElement_RightUndistorted,
    kFrameSequence = SeeThroughElement_FrameSequence,
    kTimeStamp = SeeThroughElement_TimeStamp,
    kLeftPose = SeeThroughElement_LeftPose,
    kRightPose = SeeThroughElement_RightPose,
    kFirstMetadata = SeeThroughElement_MetadataALeft,  // 8 to 17: values A to E, left then right
  };

  // Parameter ids.
  enum Param : int {
    kParamDistortedWidth = SeeThroughParam_DistortedWidth,
    kParamDistortedHeight = SeeThroughParam_DistortedHeight,
    kParamDistortedChannels = SeeThroughParam_DistortedChannels,
    kParamUndistortedWidth = SeeThroughParam_UndistortedWidth,
    kParamUndistortedHeight = SeeThroughParam_UndistortedHeight,
    kParamUndistortedChannels = SeeThroughParam_UndistortedChannels,
    kParamNotSupported = SeeThroughParam_NotSupported,
    kParamCameraOffsets = SeeThroughParam_CameraOffsets,
    kParamPlayArea = SeeThroughParam_PlayArea,
    kParamHostPointer11 =
        SeeThroughParam_HostResource,  // Direct3D 11 device or resource handed to the camera device
    kParamHostPointer12 = SeeThroughParam_HostViewSlot,  // the view slot handed to the camera device
    kParamHostTextureLeft = SeeThroughParam_HostTextureLeft,
    kParamHostTextureRight = SeeThroughParam_HostTextureRight,
    kParamPrincipalX = SeeThroughParam_PrincipalX,
    kParamPrincipalY = SeeThroughParam_PrincipalY,
    kParamFocalLength = SeeThroughParam_FocalLength,
    kParamBlock1 = SeeThroughParam_CalibrationBlock1,
    kParamBlock2 = SeeThroughParam_CalibrationBlock2,
    kParamKLeft = SeeThroughParam_KLeft,
    kParamKRight = SeeThroughParam_KRight,
    kParamRLeft = SeeThroughParam_RLeft,
    kParamRRight = SeeThroughParam_RRight,
    kParamDLeft = SeeThroughParam_DLeft,
    kParamDRight = SeeThroughParam_DRight,
    kParamPLeft = SeeThroughParam_PLeft,
    kParamPRight = SeeThroughParam_PRight,
    kParamTableBytes = SeeThroughParam_TableBytes,
    kParamTableLeft = SeeThroughParam_TableLeft,
    kParamTableRight = SeeThroughParam_TableRight,
    kParamUndistortedCenter = SeeThroughParam_UndistortedCenter,
    kParamQuadBufferALeft = SeeThroughParam_QuadBufferALeft,
    kParamQuadBufferARight = SeeThroughParam_QuadBufferARight,
    kParamQuadModelALeft = SeeThroughParam_QuadModelALeft,
    kParamQuadModelARight = SeeThroughParam_QuadModelARight,
    kParamQuadBufferBLeft = SeeThroughParam_QuadBufferBLeft,
    kParamQuadBufferBRight = SeeThroughParam_QuadBufferBRight,
    kParamQuadModelBLeft = SeeThroughParam_QuadModelBLeft,
    kParamQuadModelBRight = SeeThroughParam_QuadModelBRight,
    kParamShowALeft = SeeThroughParam_ShowALeft,
    kParamShowARight = SeeThroughParam_ShowARight,
    kParamShowBLeft = SeeThroughParam_ShowBLeft,
    kParamShowBRight = SeeThroughParam_ShowBRight,
  };

  // Display log codes.
  enum DisplayLogCode : unsigned {
    kLogNoLeftTexture = 70501,
    kLogNoRightTexture = 70502,
    kLogNoLeftPoseA = 70503,
    kLogNoRightPoseA = 70504,
    kLogNoLeftPoseB = 70505,
    kLogNoRightPoseB = 70506,
    kLogNoContext = 70507,
    kLogNoOwnDevice = 70508,
    kLogNoInternalTextures = 70509,
    kLogTextureCreationFailed = 70510,
  };
  static constexpr unsigned kLogStreaming = 40002;

  explicit SeeThroughModule(dualcamera::CamPairInterface* device);
  ~SeeThroughModule() override;

  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override {}
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int id, void* out) override;
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int id, int* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int id, const double* values) override;
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  int SetParameterBool(int id, bool value) override;
  void renderEvent(int eventId) override;
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // The quad templates of sets A and B, in vertex order.
  static const QuadVertex kQuadTemplateA[4];
  static const QuadVertex kQuadTemplateB[4];

private:
  // The quad lists, indexed by set (0 A, 1 B) and camera (0 left, 1 right).
  using QuadList = std::vector<QuadVertex>;
  QuadList& modelList(int set, int camera) { return m_quadModel[2 * set + camera]; }
  QuadList& worldList(int set, int camera) { return m_quadWorld[2 * set + camera]; }

  bool displayWanted() const;
  // The display step of a pass: the undistorted pair into the internal textures, the quads posed.
  void _DisplayStep(const uint8_t* left, const uint8_t* right, const float* leftPose, const float* rightPose);
  // Creates the internal textures that are missing; true when both exist. Texture lock held.
  bool _AllocateInternalD3D11Texture2D();
  // world = pose x model, per vertex; false when the lists are empty or of different lengths.
  static bool _PoseQuads(const QuadList& model, QuadList& world, const float* pose);
  // The render step's copy of one internal texture into a host texture through its shared handle.
  void _CopyToHostTexture(ID3D11Texture2D* internal, ID3D11Texture2D* host);
  // The render step's write of a posed quad list into a host vertex buffer through the host's context.
  void _WriteQuads(const QuadList& list, ID3D11Buffer* buffer, ID3D11DeviceContext* context);
  void _ReleaseDisplay();

  int m_distortedWidth = 0;
  int m_undistortedWidth = kUndistortedWidth;
  int m_distortedHeight = 0;
  int m_undistortedHeight = kUndistortedHeight;
  int m_distortedChannels = kChannels;
  int m_undistortedChannels = kChannels;
  uint8_t* m_leftUndistortedOutput = nullptr;
  uint8_t* m_rightUndistortedOutput = nullptr;
  bool m_undistortionOn = true;
  int m_undistortionMode = 2;
  double m_principalX[2] = {};
  double m_principalY[2] = {};
  double m_focalLength[2] = {};
  double m_block1[16] = {};
  double m_block2[16] = {};
  double m_kLeft[9] = {};
  double m_kRight[9] = {};
  double m_dLeft[4] = {};
  double m_dRight[4] = {};
  double m_rLeft[9] = {};
  double m_rRight[9] = {};
  double m_pLeft[12] = {};
  double m_pRight[12] = {};

  // The display: host objects and flags may change at any time; they count from the next pass or event.
  std::atomic<ID3D11Texture2D*> m_hostTextureLeft{nullptr};
  std::atomic<ID3D11Texture2D*> m_hostTextureRight{nullptr};
  std::atomic<ID3D11Buffer*> m_quadBufferALeft{nullptr};
  std::atomic<ID3D11Buffer*> m_quadBufferARight{nullptr};
  std::atomic<ID3D11Buffer*> m_quadBufferBLeft{nullptr};
  std::atomic<ID3D11Buffer*> m_quadBufferBRight{nullptr};
  std::atomic<bool> m_showA[2] = {{false}, {false}};
  std::atomic<bool> m_showB[2] = {{false}, {false}};
  // Model lists A left, A right, B left, B right; world lists likewise.
  QuadList m_quadModel[4];
  QuadList m_quadWorld[4];
  // Guards the own device and context, the internal textures and the quad lists between the module
  // thread, the render thread and the host's model positions.
  std::mutex m_textureLock;
  ID3D11Device* m_ownDevice = nullptr;
  ID3D11DeviceContext* m_ownContext = nullptr;
  D3D11_TEXTURE2D_DESC m_internalTextureDesc{};
  ID3D11Texture2D* m_internalTextureLeft = nullptr;
  ID3D11Texture2D* m_internalTextureRight = nullptr;

  bool m_releasedOnce = false;
};
