#include "GraphicsCardMonitor.h"

#include <new>

#include "NVIDIAGraphicsCardAPI.h"
#include "VendorProbe.h"

using namespace QuorMonitor;

GraphicsCardMonitor::GraphicsCardMonitor() : m_api(nullptr), m_vendor(VENDOR_OTHER)
{
  // The driver interface is loaded only on an NVIDIA card.
  if (GetGPUVendor() == VENDOR_NVIDIA && m_api == nullptr) m_api = new (std::nothrow) NVIDIAGraphicsCardAPI();
}

GraphicsCardMonitor::~GraphicsCardMonitor()
{
  if (m_api != nullptr) {
    m_api->Release();
    delete m_api;
    m_api = nullptr;
  }
}

GraphicsCardMonitor::Vendor GraphicsCardMonitor::GetGPUVendor()
{
  // Only a positive answer is kept: any other vendor is probed again on each call.
  if (m_vendor == VENDOR_NVIDIA) return m_vendor;
  char vendor[kVendorTextSize];
  ProbeOpenGLVendor(vendor);
  m_vendor = IsNvidiaVendorText(vendor) ? VENDOR_NVIDIA : VENDOR_OTHER;
  return m_vendor;
}

int GraphicsCardMonitor::GetDriverVersion() { return m_api ? m_api->GetDriverVersion() : 0; }

char* GraphicsCardMonitor::GetFullName(int gpuIndex)
{
  return m_api ? m_api->GetFullName(gpuIndex) : nullptr;
}

int GraphicsCardMonitor::GetLoading(int gpuIndex) { return m_api ? m_api->GetLoading(gpuIndex) : 0; }

float GraphicsCardMonitor::GetMemoryUsage(int gpuIndex)
{
  return m_api ? m_api->GetMemoryUsage(gpuIndex) : 0.0f;
}
