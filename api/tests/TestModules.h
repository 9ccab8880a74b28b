// Small modules of the tests' own over the framework: a source that publishes patterned frames, a
// consumer with the standard intake, and helpers to check that a frame seen by a reader is whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "quorkx/FrameBufferPool.h"
#include "quorkx/Observer.h"
#include "quorkx/Subject.h"

namespace testmodules {

// Element 0 of every test frame: the sequence number; element 1: a payload derived from it.
constexpr uint16_t kHeaderElement = 0;
constexpr uint16_t kPayloadElement = 1;

inline uint32_t patternWord(uint32_t sequence, uint32_t i)
{
  return sequence * 2654435761u + i * 40503u + 1u;
}

inline void writePattern(void* header, void* payload, int32_t payloadBytes, uint32_t sequence)
{
  auto* words = static_cast<uint32_t*>(payload);
  const uint32_t count = static_cast<uint32_t>(payloadBytes) / 4u;
  for (uint32_t i = 0; i < count; ++i) words[i] = patternWord(sequence, i);
  std::memcpy(header, &sequence, sizeof sequence);
}

// True when the payload belongs to the sequence in the header, word for word.
inline bool patternIsWhole(const void* header, const void* payload, int32_t payloadBytes,
                           uint32_t* sequenceOut = nullptr)
{
  uint32_t sequence;
  std::memcpy(&sequence, header, sizeof sequence);
  const auto* words = static_cast<const uint32_t*>(payload);
  const uint32_t count = static_cast<uint32_t>(payloadBytes) / 4u;
  for (uint32_t i = 0; i < count; ++i) {
    if (words[i] != patternWord(sequence, i)) return false;
  }
  if (sequenceOut) *sequenceOut = sequence;
  return true;
}

// Reads a frame of the pool by handle, as a frame callback does.
inline bool frameIsWhole(FrameHandle handle, int32_t payloadBytes, uint32_t* sequenceOut = nullptr)
{
  FrameBufferPool* pool = FrameBufferPool::Instance();
  const void* header = pool->GetElementPointer(handle, kHeaderElement);
  const void* payload = pool->GetElementPointer(handle, kPayloadElement);
  return header && payload && patternIsWhole(header, payload, payloadBytes, sequenceOut);
}

// A module with every operation answered plainly and the standard frame and command intake. It
// exposes the base's helpers so that tests can drive it step by step from their own thread.
class TestModule : public Observer {
public:
  explicit TestModule(const char* name, int32_t payloadBytes = 64) : m_payloadBytes(payloadBytes)
  {
    m_name = name;
    m_outputSubject = new SubjectType(*this, name);
    setLifecycleFlags(kFlagConstructed);
  }

  using Observer::acquireOutputFrame;
  using Observer::dropPendingFrame;
  using Observer::outputElement;
  using Observer::publishOutputFrame;
  using Observer::registerOutputElements;
  using Observer::takePendingFrame;

  void receive(Subject* source) override
  {
    std::unique_lock<std::mutex> lock(inputMutex());
    switch (observedKindLocked(source)) {
      case Subject::kCommand:
        readCommandLocked(static_cast<SubjectType3*>(source));
        break;
      case Subject::kData:
        if (queueFrameLocked(static_cast<SubjectType*>(source))) {
          lock.unlock();
          notifyDataReady();
        }
        break;
      default:
        ++m_foreignReceives;
        break;
    }
  }
  int receiveRaw(const unsigned char* colour, float* posteriors) override
  {
    m_rawColour = colour;
    m_rawPosteriors = posteriors;
    return ++m_rawReceives;
  }
  int initial() override { return 0; }
  int start() override { return createOutputDescriptors() ? 0 : -1; }
  int release() override { return 0; }

  void process() override
  {
    const FrameHandle handle = takePendingFrame();
    if (handle < 0) return;
    onFrame(handle);
    FrameBufferPool::Instance()->Release(handle);
  }

  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int, void*) override { return -1; }
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int, int*) override { return -1; }
  int GetParameterBool(int id, bool* out) override { return getFramePacingBool(id, out) ? 0 : -1; }
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  int SetParameterInt(int id, int value) override { return setFramePacingInt(id, value) ? 0 : -1; }
  int SetParameterBool(int id, bool value) override { return setFramePacingBool(id, value) ? 0 : -1; }

  void mainf() override { framePacingStep(); }
  int threadEnd() override
  {
    ++m_threadEnds;
    dropPendingFrame();
    return 7;
  }
  bool createOutputDescriptors() override
  {
    const OutputElement elements[] = {{MakeElementCode(kElementInteger, kHeaderElement), 4},
                                      {MakeElementCode(kElementImage8, kPayloadElement), m_payloadBytes}};
    return registerOutputElements(elements, 2);
  }

  // Publishes one patterned frame from the calling thread (standing in for the module thread);
  // returns its handle, or -1 when no buffer was free.
  FrameHandle publishPatterned(uint32_t sequence)
  {
    if (!acquireOutputFrame()) return -1;
    writePattern(outputElement(kHeaderElement), outputElement(kPayloadElement), m_payloadBytes, sequence);
    const FrameHandle handle = m_writeHandle;
    return publishOutputFrame() ? handle : -1;
  }

  // What a frame does in process; the base checks the pattern and keeps its sequence.
  virtual void onFrame(FrameHandle handle)
  {
    uint32_t sequence = 0;
    if (frameIsWhole(handle, m_inputPayloadBytes, &sequence)) {
      m_lastSequence.store(sequence);
    } else {
      ++m_badFrames;
    }
    ++m_processed;
  }

  // The command record as the module read it last; guarded by the input mutex (tests read it after
  // the command call returned on their own thread or after the sender has been joined).
  struct Command {
    int tag = -1;
    int id = -1;
    bool boolValue = false;
    int intValue = 0;
    std::string stringValue;
    float float3[3] = {0, 0, 0};
  };
  Command lastCommand()
  {
    std::lock_guard<std::mutex> lock(inputMutex());
    return m_command;
  }

  int32_t m_payloadBytes;
  int32_t m_inputPayloadBytes = 64;
  std::atomic<int> m_processed{0};
  std::atomic<int> m_badFrames{0};
  std::atomic<uint32_t> m_lastSequence{0};
  std::atomic<int> m_threadEnds{0};
  std::atomic<int> m_commands{0};
  std::atomic<int> m_busyReads{0};
  std::atomic<int> m_foreignReceives{0};
  std::atomic<int> m_rawReceives{0};
  const unsigned char* m_rawColour = nullptr;
  float* m_rawPosteriors = nullptr;

protected:
  // Runs on the sender's thread with the input mutex held.
  virtual void onCommandLocked(const Command&) {}

private:
  void readCommandLocked(SubjectType3* subject)
  {
    int tag = -1;
    if (subject->GetCommandTag(&tag) != 0) {
      ++m_busyReads;
      return;
    }
    Command command = m_command;
    command.tag = tag;
    int result = 0;
    switch (tag) {
      case SubjectType3::kTagBool:
        result = subject->GetCommandBool(&command.id, &command.boolValue);
        break;
      case SubjectType3::kTagInt:
        result = subject->GetCommandInt(&command.id, &command.intValue);
        break;
      case SubjectType3::kTagString:
        result = subject->GetCommandString(&command.id, &command.stringValue);
        break;
      case SubjectType3::kTagFloat3:
        result = subject->GetCommandFloat3(&command.id, &command.float3[0], &command.float3[1],
                                           &command.float3[2]);
        break;
      default:  // no getter for floats: the module learns only that one came
        break;
    }
    if (result != 0) {
      ++m_busyReads;
      return;
    }
    m_command = command;
    ++m_commands;
    onCommandLocked(m_command);
  }

  Command m_command;
};

// Waits until pred holds or the time is up; true when it holds.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testmodules
