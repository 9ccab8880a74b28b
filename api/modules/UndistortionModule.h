// Module type 3: observes the camera device module ("Device_Quor2"), undistorts and rectifies each
// distorted stereo frame to 1150 x 750 RGBA through the undistortion library, passes the frame's other
// elements through unchanged and publishes the result on its data subject "Undistorted". On the host's
// render thread it copies the newest published pair into two textures of the host, and it applies
// rectifying rotations handed to it through the on-the-fly data hook from the next frame on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "d3d11.h"
#include "quorkx/Observer.h"
#include "quorkx/OnFlyHook.h"

class UndistortionModule : public Observer, public ObserverInterface<OnFlyDataOutputSubject> {
public:
  static constexpr const char* kName = "Undistorted";
  static constexpr const char* kSourceName = "Device_Quor2";
  static constexpr uint16_t kElementCount = UndistortionElement_Count;
  static constexpr int kOutputWidth = 1150;
  static constexpr int kOutputHeight = 750;
  // Published frames after which the module counts as alive.
  static constexpr int kAliveFrames = 500;

  enum Param : int {
    kParamOutputWidth = UndistortionParam_OutputWidth,
    kParamOutputHeight = UndistortionParam_OutputHeight,
    kParamBytesPerPixel = UndistortionParam_BytesPerPixel,
    kParamPrincipalX = UndistortionParam_PrincipalX,
    kParamPrincipalY = UndistortionParam_PrincipalY,
    kParamMode = UndistortionParam_Mode,
    kParamFocalLength = UndistortionParam_FocalLength,
    kParamBlock1 = UndistortionParam_CalibrationBlock1,
    kParamBlock2 = UndistortionParam_CalibrationBlock2,
    kParamKLeft = UndistortionParam_KLeft,
    kParamKRight = UndistortionParam_KRight,
    kParamRLeft = UndistortionParam_RLeft,
    kParamRRight = UndistortionParam_RRight,
    kParamDLeft = UndistortionParam_DLeft,
    kParamDRight = UndistortionParam_DRight,
    kParamPLeft = UndistortionParam_PLeft,
    kParamPRight = UndistortionParam_PRight,
    kParamTableBytes = UndistortionParam_TableBytes,
    kParamTableLeft = UndistortionParam_TableLeft,
    kParamTableRight = UndistortionParam_TableRight,
    kParamUndistortedCenter = UndistortionParam_UndistortedCenter,
    kParamHostTextureLeft = UndistortionParam_HostTextureLeft,
    kParamHostTextureRight = UndistortionParam_HostTextureRight,
  };

  UndistortionModule(int inputWidth, int inputHeight);
  ~UndistortionModule() override;

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int id, void* out) override;
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int id, bool* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int id, const double* values) override;
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int id, bool value) override;
  void renderEvent(int eventId) override;
  void mainf() override { framePacingStep(); }
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // The rotations the on-the-fly hook hands over: pending until after the next frame's undistortion.
  void onFlyUpdate(OnFlyDataOutputSubject* subject, const std::string& what) override;

  int commandId() const { return m_commandId.load(); }
  int commandValue() const { return m_commandValue.load(); }
  bool rotationPending();

private:
  int m_inputWidth;
  int m_inputHeight;
  int m_outputWidth = kOutputWidth;
  int m_outputHeight = kOutputHeight;
  int m_mode = 2;
  double m_principalX[2] = {306.0, 306.0};
  double m_principalY[2] = {230.0, 230.0};
  double m_focalLength[2] = {2780.0, 2780.0};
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
  std::atomic<ID3D11Texture2D*> m_hostTextureLeft{nullptr};
  std::atomic<ID3D11Texture2D*> m_hostTextureRight{nullptr};
  std::atomic<int> m_commandId{-1};
  std::atomic<int> m_commandValue{0};

  std::mutex m_rotationMutex;
  bool m_rotationPending = false;
  double m_pendingLeft[9] = {};
  double m_pendingRight[9] = {};
  bool m_releasedOnce = false;
};
