/*
 * Passes each call on to the one engine held, or answers with a neutral value when there is none,
 * so callers need no null test of their own. The held pointer and its deleter are set and cleared
 * together: reset in the header stores both, and destroyHeld uses and then clears both. The
 * destructor destroys the engine without calling its release, so a caller that wants that step
 * must call release first.
 */
#include "DepthEngine.h"

namespace sgm {

DepthEngine::~DepthEngine() { destroyHeld(); }

void DepthEngine::destroyHeld()
{
  // The deleter casts back to the concrete type before deleting, because the interface has no
  // virtual destructor.
  if (m_engine != nullptr && m_deleter != nullptr) m_deleter(m_engine);
  // Cleared so that a later reset or the destructor does not delete the same engine again.
  m_engine = nullptr;
  m_deleter = nullptr;
}

void DepthEngine::execute(const void* left, const void* right, void** out, void** confidenceOut,
                          void** labelOut, void* leftColour, int attenuation)
{
  if (m_engine != nullptr)
    m_engine->execute(left, right, out, confidenceOut, labelOut, leftColour, attenuation);
}

void DepthEngine::release()
{
  // The engine must free its resources while it still exists. If this call throws, the line below
  // is skipped and the engine stays held.
  if (m_engine != nullptr) m_engine->release();
  destroyHeld();
}

void DepthEngine::SetBaseline(double baseline)
{
  if (m_engine != nullptr) m_engine->SetBaseline(baseline);
}
double DepthEngine::GetBaseline() { return m_engine != nullptr ? m_engine->GetBaseline() : 0.0; }
double DepthEngine::GetFocalLength() { return m_engine != nullptr ? m_engine->GetFocalLength() : 0.0; }

void DepthEngine::GetDepthDistance(void** destination, bool destinationOnDevice)
{
  if (m_engine != nullptr) m_engine->GetDepthDistance(destination, destinationOnDevice);
}

void DepthEngine::GetDepthDisparity(void** destination, bool destinationOnDevice)
{
  if (m_engine != nullptr) m_engine->GetDepthDisparity(destination, destinationOnDevice);
}

void DepthEngine::SetConfidence_TH(float threshold)
{
  if (m_engine != nullptr) m_engine->SetConfidence_TH(threshold);
}
float DepthEngine::GetConfidence_TH() { return m_engine != nullptr ? m_engine->GetConfidence_TH() : 0.0f; }

void DepthEngine::SetFilterRadius(int radius)
{
  if (m_engine != nullptr) m_engine->SetFilterRadius(radius);
}
int DepthEngine::GetFilterRadius() { return m_engine != nullptr ? m_engine->GetFilterRadius() : 0; }

void DepthEngine::SetMedianFilterSize(int size)
{
  if (m_engine != nullptr) m_engine->SetMedianFilterSize(size);
}
int DepthEngine::GetMedianFilterSize() { return m_engine != nullptr ? m_engine->GetMedianFilterSize() : 0; }

void DepthEngine::SetTolerance(float tolerance)
{
  if (m_engine != nullptr) m_engine->SetTolerance(tolerance);
}
float DepthEngine::GetTolerance() { return m_engine != nullptr ? m_engine->GetTolerance() : 0.0f; }

void DepthEngine::SetCensusType(bool generalized)
{
  if (m_engine != nullptr) m_engine->SetCensusType(generalized);
}
bool DepthEngine::GetCensusType() { return m_engine != nullptr && m_engine->GetCensusType(); }

void DepthEngine::SetADCensusMode(bool adCensus)
{
  if (m_engine != nullptr) m_engine->SetADCensusMode(adCensus);
}
bool DepthEngine::GetADCensusMode() { return m_engine != nullptr && m_engine->GetADCensusMode(); }

void DepthEngine::SetDepthType(OutputType type)
{
  if (m_engine != nullptr) m_engine->SetDepthType(type);
}
OutputType DepthEngine::GetDepthType()
{
  // With no engine the answer is the enum's zero value, matching the other getters.
  return m_engine != nullptr ? m_engine->GetDepthType() : OUTPUT_DISPARITY;
}

void DepthEngine::SetRefineFlag(bool refine)
{
  if (m_engine != nullptr) m_engine->SetRefineFlag(refine);
}
bool DepthEngine::GetRefineFlag() { return m_engine != nullptr && m_engine->GetRefineFlag(); }

void DepthEngine::SetHalfResFlag(bool halfRes)
{
  if (m_engine != nullptr) m_engine->SetHalfResFlag(halfRes);
}

}  // namespace sgm
