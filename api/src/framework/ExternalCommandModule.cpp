#include "quorkx/ExternalCommandModule.h"

ExternalCommandModule::ExternalCommandModule() : m_commandSubject(*this, kName)
{
  m_name = kName;
  m_outputSubject = &m_commandSubject;
}

ExternalCommandModule::~ExternalCommandModule()
{
  // The subject is a member, not the base's to delete.
  m_outputSubject = nullptr;
}

void ExternalCommandModule::receive(Subject*) {}
int ExternalCommandModule::receiveRaw(const unsigned char*, float*) { return 0; }
int ExternalCommandModule::initial() { return 0; }

int ExternalCommandModule::start()
{
  m_running.store(false);
  return 0;
}

int ExternalCommandModule::release() { return 0; }
void ExternalCommandModule::process() {}
int ExternalCommandModule::GetParameterNativePtr(int, void**) { return -1; }
int ExternalCommandModule::GetParameterDoubleArray(int, double*) { return -1; }
int ExternalCommandModule::GetParameterDouble(int, double*) { return -1; }
int ExternalCommandModule::GetParameterString(int, void*) { return -1; }
int ExternalCommandModule::GetParameterFloatArray(int, void*) { return -1; }
int ExternalCommandModule::GetParameterFloat(int, float*) { return -1; }
int ExternalCommandModule::GetParameterInt(int, int*) { return -1; }
int ExternalCommandModule::GetParameterBool(int, bool*) { return -1; }
int ExternalCommandModule::SetParameterNativePtr(int, void*) { return -1; }
int ExternalCommandModule::SetParameterDoubleArray(int, const double*) { return -1; }
int ExternalCommandModule::SetParameterDouble(int, double) { return -1; }
int ExternalCommandModule::SetParameterString(int, const char*) { return -1; }
int ExternalCommandModule::SetParameterFloatArray(int, const float*) { return -1; }
int ExternalCommandModule::SetParameterFloat(int, float) { return -1; }
int ExternalCommandModule::SetParameterInt(int, int) { return -1; }
int ExternalCommandModule::SetParameterBool(int, bool) { return -1; }
void ExternalCommandModule::renderEvent(int) {}
void ExternalCommandModule::mainf() {}
int ExternalCommandModule::threadEnd() { return 0; }
bool ExternalCommandModule::createOutputDescriptors() { return true; }

void ExternalCommandModule::startThread(std::thread& out)
{
  m_running.store(true);
  out = std::thread([] {});
}
