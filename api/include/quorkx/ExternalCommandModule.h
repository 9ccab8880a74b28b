// The command source of every module: the public interface creates one beside each module, and the
// host's commands reach that module through the command subject held here. It processes nothing; its
// thread returns at once.
#pragma once

#include <thread>

#include "QuorKX_APIExport.h"
#include "quorkx/Observer.h"
#include "quorkx/Subject.h"

class QUORKX_API ExternalCommandModule : public Observer {
public:
  static constexpr const char* kName = "ExternalCommandModule";

  ExternalCommandModule();
  ~ExternalCommandModule() override;

  SubjectType3& commandSubject() { return m_commandSubject; }

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char* colour, float* posteriors) override;
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int id, double* out) override;
  int GetParameterDouble(int id, double* out) override;
  int GetParameterString(int id, void* out) override;
  int GetParameterFloatArray(int id, void* out) override;
  int GetParameterFloat(int id, float* out) override;
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int id, bool* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int id, const double* values) override;
  int SetParameterDouble(int id, double value) override;
  int SetParameterString(int id, const char* value) override;
  int SetParameterFloatArray(int id, const float* values) override;
  int SetParameterFloat(int id, float value) override;
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int id, bool value) override;
  void renderEvent(int eventId) override;
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // Sets running and starts a thread whose body returns at once; the caller joins it like a module
  // thread.
  void startThread(std::thread& out);

private:
  SubjectType3 m_commandSubject;
};
