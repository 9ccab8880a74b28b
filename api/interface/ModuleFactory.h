// The one place where module types meet their classes. QuorKX_CreateModule asks it for a new module of a
// type; a type whose class has not been built answers null, which the interface reports as 1011. Each
// module class plugs itself in here (ModuleFactory.cpp): its constructor call, and for the reconstruction
// module its progress listeners.
#pragma once

class Observer;

namespace dualcamera {
class CamPairInterface;
}

namespace quorkx {

// What a module is constructed with.
struct ModuleCreateContext {
  int type = 0;
  // Types 1 and 2: the first available camera pair device (lives for the whole process).
  dualcamera::CamPairInterface* cameraDevice = nullptr;
  // Type 3: the calibration copy's image size as it stands (0 before any camera module).
  unsigned imageWidth = 0;
  unsigned imageHeight = 0;
};

// A new module of ctx.type (1 to 7), owned by the caller; null when that type's class is not available.
Observer* CreateModuleOfType(const ModuleCreateContext& ctx);

// The log handler name of a type without the id ("ENGINE_DEPTH_"), and whether the type gets a second
// log object (the name + "_DLL").
const char* ModuleHandlerName(int type);
bool ModuleHasSecondLog(int type);
// The event text of a graphics device handed to a new module of that type, or null when the type takes
// no device.
const char* ModuleGraphicsDeviceText(int type);

// The reconstruction module's progress listeners (callback types 1 and 2): 0 taken, 1 when the module
// class that keeps them is not available.
int AddReconstructionProgressCallback(void* callback);
int SetSemanticProgressCallback(void* callback);

}  // namespace quorkx

// Tests give the interface modules of their own through this hook: a test binary that defines it is
// asked first for every type; a null answer falls through to the module classes. Library builds leave it
// undefined (a weak reference), so no host can reach it through the library.
extern "C" Observer* QuorKX_TestOnly_CreateModule(const quorkx::ModuleCreateContext* ctx)
    __attribute__((weak));
