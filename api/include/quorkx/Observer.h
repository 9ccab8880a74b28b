// The base of every processing module: 27 virtual operations, its own thread, one output subject, and
// links to at most one data source and one command source.
//
// The module thread loops: per-pass step (mainf), then, unless the pass is skipped, wait until a frame
// (or a stop request) is ready and process it. A module keeps at most one pending frame: a newer frame
// replaces it, so a slow module drops frames instead of building a backlog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QuorKX_APIExport.h"
#include "QuorKX_Ids.h"
#include "quorkx/ElementDescriptor.h"

class Subject;
class SubjectType;
class TessaroLogSystem;

// One element of a module's output list: its code (type << 16 | index) and its size in bytes.
struct OutputElement {
  uint32_t code;
  int32_t size;
};

class QUORKX_API Observer {
public:
  // Lifecycle flags; after every change they are copied into the output subject.
  static constexpr uint32_t kFlagConstructed = 0x1;
  static constexpr uint32_t kFlagOutputRegistered = 0x10;
  static constexpr uint32_t kFlagInitialised = 0x100;
  static constexpr uint32_t kFlagStarted = 0x1000;
  static constexpr uint32_t kFlagThreadEnded = 0x10000;
  static constexpr uint32_t kFlagReleased = 0x100000;
  static constexpr uint32_t kFlagAlive = 0x10000000;

  // Frame pacing parameters shared by the modules.
  static constexpr int kParamPacingEnabled = FramePacingParam_Enabled;  // bool
  static constexpr int kParamPacingRate =
      FramePacingParam_FrameRate;  // int, frames per second; below 1 gives 30

  Observer();
  virtual ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Told by a subject this module observes, on the thread that published or sent the command.
  virtual void receive(Subject* source) = 0;
  virtual int receiveRaw(const unsigned char* colour, float* posteriors) = 0;
  virtual int initial() = 0;
  virtual int start() = 0;
  virtual int release() = 0;
  virtual void process() = 0;
  virtual int GetParameterNativePtr(int id, void** out);
  virtual int GetParameterDoubleArray(int id, double* out) = 0;
  virtual int GetParameterDouble(int id, double* out) = 0;
  virtual int GetParameterString(int id, void* out) = 0;
  virtual int GetParameterFloatArray(int id, void* out) = 0;
  virtual int GetParameterFloat(int id, float* out) = 0;
  virtual int GetParameterInt(int id, int* out) = 0;
  virtual int GetParameterBool(int id, bool* out) = 0;
  virtual int SetParameterNativePtr(int id, void* value);
  virtual int SetParameterDoubleArray(int id, const double* values) = 0;
  virtual int SetParameterDouble(int id, double value) = 0;
  virtual int SetParameterString(int id, const char* value) = 0;
  virtual int SetParameterFloatArray(int id, const float* values) = 0;
  virtual int SetParameterFloat(int id, float value) = 0;
  virtual int SetParameterInt(int id, int value) = 0;
  virtual int SetParameterBool(int id, bool value) = 0;
  virtual void renderEvent(int eventId);
  // The per-pass step of the module thread.
  virtual void mainf() = 0;
  // The last call of the module thread.
  virtual int threadEnd() = 0;
  virtual bool createOutputDescriptors() = 0;

  // Observes source unless a subject of the same kind is observed already (then only messages).
  void link(Subject* source);
  void unlink(Subject* source);
  // Sets running and starts the module thread; the caller keeps and joins the thread object.
  void startThread(std::thread& out);
  void notifyDataReady();
  // Wakes the module thread for a command whose work its process step does (an export): that pass runs
  // whether a frame is pending or not, and a command that comes while process runs wakes one more pass,
  // so the command is carried out without waiting for a frame that may never come.
  void notifyCommandReady();
  int threadLoop();

  void setLifecycleFlags(uint32_t bits);
  uint32_t lifecycleFlags() const { return m_lifecycleFlags.load(); }
  Subject* outputSubject() const { return m_outputSubject; }
  // The output subject when it is a data subject, else null.
  SubjectType* dataSubject() const;
  // The observed subject of that kind, or null. Both take the input mutex.
  Subject* observedSubject(int32_t kind);
  FrameHandle pendingFrame();

  // Fields the public interface and the module share.
  int32_t m_id = -1;
  int32_t m_moduleType = 0;
  const char* m_name = "";
  int32_t m_commandModuleId = -1;
  int32_t m_registered = 0;
  int32_t m_started = 0;
  TessaroLogSystem* m_log = nullptr;   // owned
  TessaroLogSystem* m_log2 = nullptr;  // owned; the one handed to the libraries the module drives
  std::atomic<void*> m_graphicsDevice{nullptr};
  std::atomic<bool> m_running{true};

  // Frame pacing: set from the host's thread, read by the module thread.
  std::atomic<bool> m_pacingEnabled{false};
  std::atomic<int32_t> m_targetFrameRate{30};
  std::atomic<double> m_framePeriod{33.33};  // milliseconds
  // Owned by the module thread.
  bool m_skip = false;
  int64_t m_lastStepTime = 0;  // steady clock, nanoseconds
  int64_t m_takenArrival = 0;  // of the frame takePendingFrame returned last, steady clock
  int64_t m_currentTime = 0;
  double m_elapsed = 0.0;  // seconds

  // The output list, built by registerOutputElements; the pool's descriptors point at these sizes.
  uint16_t m_elementCount = 0;
  ElementDescriptor* m_elementList = nullptr;
  FrameHandle m_writeHandle = 0;

protected:
  // Owned; created by the module's constructor (a command module points it at a subject it holds).
  Subject* m_outputSubject = nullptr;

  // Frame pacing parameters: true when id was a pacing id and the value was taken.
  bool setFramePacingBool(int id, bool value);
  bool setFramePacingInt(int id, int value);
  bool getFramePacingBool(int id, bool* out) const;
  // The standard per-pass step: with pacing on, skips passes until a frame period has gone by since
  // the last step time, sleeping 1 ms each.
  void framePacingStep();
  void stampStepTime();

  // The frame and command intake. observedKindLocked and queueFrameLocked need the input mutex.
  std::mutex& inputMutex() { return m_inputMutex; }
  int32_t observedKindLocked(const Subject* source) const;  // 0 data, 1 command, -1 not observed
  // References the source's current frame and makes it the pending one; an older one is released.
  // False (nothing changes) when the source has published nothing.
  bool queueFrameLocked(SubjectType* source);
  // Takes the pending frame (-1 when none) and stamps the last step time; the steady-clock time at
  // which that frame was queued goes to m_takenArrival.
  FrameHandle takePendingFrame();
  void dropPendingFrame();

  // Builds the output list (every element with its own pool block), registers it as a pool group and
  // keeps the base handle as write handle; sets kFlagOutputRegistered. Registers once.
  bool registerOutputElements(const OutputElement* elements, uint16_t count);
  // Takes the next free buffer of the module's group as write handle; false when none is free.
  bool acquireOutputFrame();
  void* outputElement(uint16_t index) const;
  // Marks the write buffer written and publishes it on the data subject.
  bool publishOutputFrame();

private:
  void runThread() noexcept;
  int endThread();

  std::atomic<uint32_t> m_lifecycleFlags{0};

  bool m_dataReady = false;
  bool m_commandReady = false;  // under m_readyMutex, like m_dataReady
  std::mutex m_readyMutex;
  std::condition_variable m_readyCondition;

  std::mutex m_inputMutex;  // guards the pending frame, the observed lists and command handling
  FrameHandle m_pendingFrame = -1;
  int64_t m_pendingArrival = 0;
  std::vector<Subject*> m_observedSubjects;
  std::vector<int32_t> m_observedKinds;

  std::unique_ptr<int32_t[]> m_elementSizes;
  std::unique_ptr<ElementDescriptor[]> m_elementStorage;
};
