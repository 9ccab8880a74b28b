// What the two modules that stream the headset's camera pair share (the see-through module and the camera
// device module): the device and its image-quality controls, the stream they start and stop, the two host
// pointers handed to the device, the last command read, the fetch of one frame into their elements, and
// the parameters both answer under their own ids (runtime start, application type, camera offsets and play
// area, quality records, host pointers).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CamPairInterface.h"
#include "CameraFrameMetadata.h"
#include "CameraQualityControl.h"
#include "ModuleSupport.h"
#include "quorkx/Observer.h"

class CameraPairModule : public Observer {
public:
  // The last command read (id -1 before any).
  int commandId() const { return m_commandId.load(); }
  int commandValue() const { return m_commandValue.load(); }

  // Both modules' ids of these: 0 the runtime start (bool), 1 the application type (int).
  static constexpr int kParamInitVR = SeeThroughParam_InitVR;
  static constexpr int kParamApplicationType = SeeThroughParam_ApplicationType;
  static_assert(kParamInitVR == CameraDeviceParam_InitVR &&
                    kParamApplicationType == CameraDeviceParam_ApplicationType,
                "both camera modules answer these under the same ids");

  // Commands only: command 0 resets every image-quality property to its default.
  void receive(Subject* source) override;
  // The application type and the frame pacing; the module's id for "not supported" answers 1003.
  int SetParameterInt(int id, int value) override;
  int GetParameterBool(int id, bool* out) override;
  // The runtime start and the frame pacing.
  int SetParameterBool(int id, bool value) override;

protected:
  CameraPairModule(dualcamera::CamPairInterface* device, int notSupportedParam);

  // Ends the stream this module started; for the module's thread end.
  void stopStreaming();

  // The next frame of the pair into the left and right image elements, through the host's pointers;
  // its sequence number, time stamp, poses and metadata into the other elements. False: no frame now.
  bool fetchFrame(void* const* element, const quorkx::CameraFrameElements& at, uint32_t imageBytes);

  // The parameters both modules answer, by what they mean; each module maps its own ids onto them.
  int setInitVR(bool value);
  int setApplicationType(int value);
  // out holds the address of a pointer to the host's destination: the camera offsets or the play area.
  int getCameraFloats(bool offsets, void* out);
  // Slot 0: the Direct3D 11 device or resource handed to the device; slot 1: the view slot.
  int getHostPointer(int slot, void** out);
  int setHostPointer(int slot, void* value);

  dualcamera::CamPairInterface* m_device;
  dualcamera::CameraQualityControlInterface* m_qualityControl = nullptr;
  bool m_opened = false;
  bool m_streaming = false;
  bool m_initVR = false;
  int m_applicationType = 1;
  quorkx::CameraFrameMetadata m_leftMetadata{};
  quorkx::CameraFrameMetadata m_rightMetadata{};

private:
  // Set by the host, read (and the view slot written by the camera device) on the module thread.
  int m_notSupportedParam;
  std::mutex m_hostPointerMutex;
  void* m_hostPointers[2] = {};
  std::atomic<int> m_commandId{-1};
  std::atomic<int> m_commandValue{0};
};
