// The entry points a game engine calls on a native plug-in: its graphics device and its render event.
// Neither needs QuorKX_Initial. The device stays an opaque pointer here; the modules that draw use it.
#include "InterfaceState.h"
#include "QuorKX_API.h"
#include "quorkx/Observer.h"

using namespace quorkx;

extern "C" {

void UnitySetGraphicsDevice(void* device, int deviceType, int eventType)
{
  try {
    if (deviceType != GraphicsDeviceType_Direct3D11) {
      LogInfo(kLogGraphicsDeviceOther, "UnitySetGraphicsDevice:: NOT_D3D11", Tessaro_Log::KXLogLevel_4);
      return;
    }
    LogInfo(kLogGraphicsDeviceD3D11, "UnitySetGraphicsDevice:: D3D11", Tessaro_Log::KXLogLevel_4);
    InterfaceState& state = State();
    state.graphicsDevice.store(device);
    for (Observer* entry : state.modules) {
      if (entry) entry->m_graphicsDevice.store(device);
    }
  } catch (...) {
    // Nothing may reach the engine.
  }
}

void UnityRenderEvent(int eventId)
{
  try {
    const std::vector<Observer*>& modules = State().modules;
    if (eventId < 0 || static_cast<size_t>(eventId) >= modules.size()) return;  // names no entry
    Observer* entry = modules[static_cast<size_t>(eventId)];
    if (entry && entry->m_registered) entry->renderEvent(eventId);
  } catch (...) {
    // Nothing may reach the engine.
  }
}

}  // extern "C"
