// One vendor's GPU queries, as the graphics card monitor uses them. The owner calls Release (which shuts
// the vendor library down) and then deletes the object.
#pragma once

class GraphicsCardAPI {
public:
  virtual int Release() = 0;
  virtual int GetDriverVersion() = 0;
  virtual char* GetFullName(int gpuIndex) = 0;
  virtual int GetLoading(int gpuIndex) = 0;
  virtual float GetMemoryUsage(int gpuIndex) = 0;
  // Declared after the queries so that they keep the first five table slots; it lets the owner delete
  // an implementation through this interface.
  virtual ~GraphicsCardAPI() = default;
};
