// The outputs of a module. A data subject (SubjectType) holds the module's current frame, the host's
// frame callbacks and the observing modules; a command subject (SubjectType3) holds the last command
// the host sent and announces it to the module that observes it.
//
// Lock order across the framework, outer to inner: a module's input mutex, a subject mutex, a pool
// group mutex; a module's ready mutex is taken alone. A data subject's callback lock guards its list
// of frame callbacks and is held while they run, and only then: no framework lock is held meanwhile,
// so a callback may send commands, copy frames or change callbacks of any module (the callback lock is
// recursive for the last).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorKX_API.h"
#include "QuorKX_APIExport.h"
#include "quorkx/ElementDescriptor.h"

class Observer;
class TessaroLogSystem;

class QUORKX_API Subject {
public:
  enum Kind : int32_t { kData = 0, kCommand = 1 };

  // Takes the owner's type, id, element list and log object as they stand when the subject is built.
  Subject(const Observer& owner, const char* name, int32_t kind);
  virtual ~Subject();
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  // Appends the observer unless it is listed already.
  void attach(Observer* observer);
  void detach(Observer* observer);
  // Calls every observer's receive, in attach order, on the calling thread. The observers are taken
  // from a snapshot of the list, so links may change while frames flow.
  void notify();
  void notifyRaw(const unsigned char* colour, float* posteriors);

  std::vector<Observer*> observers();
  std::recursive_mutex& mutex() { return m_mutex; }

  const char* m_name;
  const int32_t m_kind;
  std::atomic<int32_t> m_moduleType;
  std::atomic<int32_t> m_moduleId;
  std::atomic<uint32_t> m_lifecycleFlags{0};
  // The owner's list as it stood at construction (empty for a module that builds it at start).
  uint16_t m_elementCount;
  std::vector<ElementDescriptor> m_elements;
  // Not owned: it is the owner's log object, which outlives the subject.
  TessaroLogSystem* m_log;

protected:
  using ObserverList = std::vector<Observer*>;
  std::shared_ptr<const ObserverList> observerSnapshot();

  std::recursive_mutex m_mutex;

private:
  std::shared_ptr<const ObserverList> m_observers;
};

class QUORKX_API SubjectType : public Subject {
public:
  SubjectType(const Observer& owner, const char* name);
  ~SubjectType() override;

  // Makes the frame current (the subject holds one pool reference on it), calls the frame callbacks
  // (under the callback lock alone), then tells the observers. On the owning module's thread.
  void publish(FrameHandle handle);
  // The current frame with one more pool reference, which the caller releases; -1 when there is none.
  FrameHandle acquireCurrentFrame();
  FrameHandle currentFrame();

  // Copies elements of the current frame: 0 done, 1 a lookup failed or an element has no block of
  // the pool, 13 an element has no data.
  int GetMultiData(DataElementRequest* requests, int count);
  // Points each request's size at its element's size: 0 done, 1 a lookup failed.
  int GetMultiDataSize(DataElementRequest* requests, int count);

  // 0 registered (also when it was already), 1 null.
  int addCallback(FrameDataCallback callback);
  // 0 removed, -1 not registered, 1 null.
  int removeCallback(FrameDataCallback callback);

private:
  FrameHandle m_current = -1;
  // Guards m_callbacks and is held while they run (never together with m_mutex).
  std::recursive_mutex m_callbackMutex;
  std::vector<FrameDataCallback> m_callbacks;
};

class QUORKX_API SubjectType3 : public Subject {
public:
  enum ValueTag : int32_t { kTagBool = 0, kTagInt = 1, kTagFloat = 5, kTagString = 7, kTagFloat3 = 8 };
  static constexpr int kBusy = KXResult_CommandBusy;

  SubjectType3(const Observer& owner, const char* name);
  ~SubjectType3() override;

  // Store a command and deliver it to the observers on the calling thread: 0, or 1017 when the record
  // is being written or a previous command is still being delivered (nothing is stored then).
  int SetCommandBool(int commandId, bool value);
  int SetCommandInt(int commandId, int value);
  int SetCommandFloat(int commandId, float value);
  int SetCommandString(int commandId, const char* value);  // copied; null counts as ""
  int SetCommandFloat3(int commandId, float x, float y, float z);

  // Read the record: 0, or 1017 when someone holds the record (the outputs are left unchanged).
  int GetCommandTag(int* tag);
  int GetCommandBool(int* commandId, bool* value);
  int GetCommandInt(int* commandId, int* value);
  int GetCommandString(int* commandId, std::string* value);
  int GetCommandFloat3(int* commandId, float* x, float* y, float* z);

private:
  template <class Assign>
  int store(int commandId, int32_t tag, Assign&& assign);
  template <class Read>
  int read(Read&& readOut);

  int32_t m_commandId = 0;
  int32_t m_intValue = 0;
  float m_floatValue = 0.0f;
  bool m_boolValue = false;
  std::string m_stringValue;
  float m_float3Value[3] = {0.0f, 0.0f, 0.0f};
  int32_t m_valueTag = 0;
  // Set from the store until the delivery of that command has returned.
  std::atomic<bool> m_delivering{false};
};
