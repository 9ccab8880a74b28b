// Test modules for the C host program, in a library of their own that the test preloads: the program
// itself links QuorKX_API alone, and the interface finds these modules through its test-only module hook.
// Each module answers its parameters as the framework's test module does and, on command 100 (an
// integer), publishes one patterned frame with that sequence number from the sending thread.
#include "ModuleFactory.h"
#include "TestModules.h"

namespace {

constexpr int kPublishCommand = 100;

class HostTestModule : public testmodules::TestModule {
public:
  HostTestModule() : TestModule("HostTestModule") {}

protected:
  void onCommandLocked(const Command& command) override
  {
    if (command.tag == SubjectType3::kTagInt && command.id == kPublishCommand) {
      publishPatterned(static_cast<uint32_t>(command.intValue));
    }
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Observer* QuorKX_TestOnly_CreateModule(
    const quorkx::ModuleCreateContext* ctx)
{
  // The camera modules need a headset; every other type gets a test module.
  if (!ctx || ctx->type < 3 || ctx->type > 7) return nullptr;
  return new HostTestModule();
}
