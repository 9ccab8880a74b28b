/*
 * Gives out the one process-wide state, looks up modules in it by id, and forwards events to
 * whichever log that state holds at the moment.
 */
#include "InterfaceState.h"

#include "quorkx/Observer.h"

namespace quorkx {

InterfaceState& State()
{
  // C++ runs this initialisation once, even when several threads arrive together.
  static InterfaceState* state = new InterfaceState();
  return *state;
}

Observer* FindModule(int id)
{
  InterfaceState& state = State();
  if (id < 0 || static_cast<size_t>(id) >= state.modules.size()) return nullptr;
  Observer* module = state.modules[static_cast<size_t>(id)];
  return module && module->m_id == id ? module : nullptr;
}

void LogInfo(unsigned code, const std::string& message, Tessaro_Log::KXLogLevel level)
{
  // One load serves both the test and the call, so a swap by QuorKX_Initial cannot come between
  // them.
  if (TessaroLogSystem* log = State().log.load()) log->DispatchInfo(code, message, level);
}

void LogWarning(unsigned code, const std::string& message, const std::string& location)
{
  if (TessaroLogSystem* log = State().log.load()) log->DispatchWarning(code, message, location);
}

void LogError(unsigned code, const std::string& message, const std::string& location)
{
  if (TessaroLogSystem* log = State().log.load()) log->DispatchError(code, message, location);
}

}  // namespace quorkx
