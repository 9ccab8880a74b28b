/*
 * Implements a module that owns a command subject but does no work of its own. Lifecycle calls
 * report KXResult_Success, while the parameter getters and setters report KXResult_Failed and
 * leave their outputs untouched. The constructor exposes the member subject through
 * m_outputSubject and the destructor withdraws it. startThread still hands back a real thread, one
 * with an empty body.
 */
#include "quorkx/ExternalCommandModule.h"

#include "QuorKX_API.h"

ExternalCommandModule::ExternalCommandModule() : m_commandSubject(*this, kName)
{
  m_name = kName;
  m_outputSubject = &m_commandSubject;
}

// The members are destroyed between this body and the base destructor, so a pointer left in
// m_outputSubject would dangle by the time the base looks at it.
ExternalCommandModule::~ExternalCommandModule()
{
  // The subject is a member, not the base's to delete.
  m_outputSubject = nullptr;
}

void ExternalCommandModule::receive(Subject*) {}
int ExternalCommandModule::receiveRaw(const unsigned char*, float*) { return KXResult_Success; }
int ExternalCommandModule::initial() { return KXResult_Success; }

int ExternalCommandModule::start()
{
  // Only startThread raises this flag; calling start after it would clear the flag again.
  m_running.store(false);
  return KXResult_Success;
}

int ExternalCommandModule::release() { return KXResult_Success; }
void ExternalCommandModule::process() {}
int ExternalCommandModule::GetParameterNativePtr(int, void**) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterDoubleArray(int, double*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterDouble(int, double*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterString(int, void*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterFloatArray(int, void*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterFloat(int, float*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterInt(int, int*) { return KXResult_Failed; }
int ExternalCommandModule::GetParameterBool(int, bool*) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterNativePtr(int, void*) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterDoubleArray(int, const double*) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterDouble(int, double) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterString(int, const char*) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterFloatArray(int, const float*) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterFloat(int, float) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterInt(int, int) { return KXResult_Failed; }
int ExternalCommandModule::SetParameterBool(int, bool) { return KXResult_Failed; }
void ExternalCommandModule::renderEvent(int) {}
void ExternalCommandModule::mainf() {}
int ExternalCommandModule::threadEnd() { return KXResult_Success; }
bool ExternalCommandModule::createOutputDescriptors() { return true; }

void ExternalCommandModule::startThread(std::thread& out)
{
  m_running.store(true);
  // The thread finishes at once, but out stays joinable until its owner joins or detaches it. out
  // must not hold a joinable thread on entry, because assigning over one terminates the process.
  out = std::thread([] {});
}
