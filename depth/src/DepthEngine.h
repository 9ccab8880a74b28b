// The depth engines' shared records and their abstract interface.
//
// A depth engine turns a rectified 8-bit gray stereo pair into a disparity map (or a distance map) of 32-bit
// floats, row-major, in which an invalid pixel holds -1.0. Engines are driven through `sgm::IDepthEngine`;
// the library's C interface keeps the current one in a `sgm::DepthEngine` holder.
#pragma once

#include "DepthCoreExport.h"

namespace sgm {

// What an engine hands out: 0 a disparity map, 1 a distance map (focal length x baseline / disparity).
// Any other stored value is treated as a disparity request.
enum OutputType : int {
  OUTPUT_DISPARITY = 0,
  OUTPUT_DISTANCE = 1,
};

struct SizeConfig {
  int width;
  int height;
  int disparitySize;  // 64 or 128
};

struct InoutConfig {
  int inputBits;   // 8, 16 or 24
  int outputBits;  // 32
  // Bit 0: the input images are device memory. Bit 1: results are handed out as device pointers
  // instead of being copied into the caller's buffers.
  int inputType;
  int outputType;  // an OutputType
};

struct CameraParameter {
  double baseline;
  double focalLength;
};

// The operations every engine offers. Instances are owned by whoever created them (the holder below
// for the C interface); the interface itself cannot be deleted through.
class DEPTHCORE_API IDepthEngine {
public:
  // left/right: 8-bit gray images; out, confidenceOut, labelOut: see the engines; leftColour: the left
  // image with four bytes a pixel (device memory), read only by the superpixel path.
  virtual void execute(const void* left, const void* right, void** out, void** confidenceOut, void** labelOut,
                       void* leftColour, int attenuation) = 0;
  virtual void release() = 0;
  virtual void SetBaseline(double baseline) = 0;
  virtual double GetBaseline() = 0;
  virtual double GetFocalLength() = 0;
  virtual void GetDepthDistance(void** destination, bool destinationOnDevice) = 0;
  virtual void GetDepthDisparity(void** destination, bool destinationOnDevice) = 0;
  virtual void SetConfidence_TH(float threshold) = 0;
  virtual float GetConfidence_TH() = 0;
  virtual void SetFilterRadius(int radius) = 0;
  virtual int GetFilterRadius() = 0;
  virtual void SetMedianFilterSize(int size) = 0;
  virtual int GetMedianFilterSize() = 0;
  virtual void SetTolerance(float tolerance) = 0;
  virtual float GetTolerance() = 0;
  virtual void SetCensusType(bool generalized) = 0;
  virtual bool GetCensusType() = 0;
  virtual void SetADCensusMode(bool adCensus) = 0;
  virtual bool GetADCensusMode() = 0;
  virtual void SetDepthType(OutputType type) = 0;
  virtual OutputType GetDepthType() = 0;
  virtual void SetRefineFlag(bool refine) = 0;
  virtual bool GetRefineFlag() = 0;
  virtual void SetHalfResFlag(bool halfRes) = 0;

protected:
  ~IDepthEngine() = default;
};

// Holds at most one engine and forwards every operation to it; with none held the setters do nothing
// and the getters answer 0, 0.0, false or OUTPUT_DISPARITY.
class DEPTHCORE_API DepthEngine : public IDepthEngine {
public:
  DepthEngine() = default;
  ~DepthEngine();
  DepthEngine(const DepthEngine&) = delete;
  DepthEngine& operator=(const DepthEngine&) = delete;

  // Takes ownership of `engine` (a concrete engine type), destroying the one held before.
  template <class Engine>
  void reset(Engine* engine)
  {
    destroyHeld();
    m_engine = engine;
    m_deleter = engine != nullptr ? &deleteAs<Engine> : nullptr;
  }
  IDepthEngine* get() const { return m_engine; }

  void execute(const void* left, const void* right, void** out, void** confidenceOut, void** labelOut,
               void* leftColour, int attenuation) override;
  // Releases the held engine's resources, destroys it and holds none after.
  void release() override;
  void SetBaseline(double baseline) override;
  double GetBaseline() override;
  double GetFocalLength() override;
  void GetDepthDistance(void** destination, bool destinationOnDevice) override;
  void GetDepthDisparity(void** destination, bool destinationOnDevice) override;
  void SetConfidence_TH(float threshold) override;
  float GetConfidence_TH() override;
  void SetFilterRadius(int radius) override;
  int GetFilterRadius() override;
  void SetMedianFilterSize(int size) override;
  int GetMedianFilterSize() override;
  void SetTolerance(float tolerance) override;
  float GetTolerance() override;
  void SetCensusType(bool generalized) override;
  bool GetCensusType() override;
  void SetADCensusMode(bool adCensus) override;
  bool GetADCensusMode() override;
  void SetDepthType(OutputType type) override;
  OutputType GetDepthType() override;
  void SetRefineFlag(bool refine) override;
  bool GetRefineFlag() override;
  void SetHalfResFlag(bool halfRes) override;

private:
  template <class Engine>
  static void deleteAs(IDepthEngine* engine)
  {
    delete static_cast<Engine*>(engine);
  }
  void destroyHeld();

  IDepthEngine* m_engine = nullptr;
  // The interface has no virtual destructor: the holder remembers how to destroy what it was given.
  void (*m_deleter)(IDepthEngine*) = nullptr;
};

}  // namespace sgm
