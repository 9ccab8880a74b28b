// What the Direct3D 11 layer of this platform offers beyond the interface itself: telling whether a pointer
// handed over as void* is a live object of the layer (the headset runtime takes a "device or resource" that
// way), counting live objects (tests prove that everything created is released), and switching driver
// types off (tests of the fallback from hardware to WARP to reference, and of a machine without any).
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuorD3D11Export.h"
#include "d3d11.h"

namespace quord3d11 {

enum class ObjectKind {
  None = 0,
  Device,
  DeviceContext,
  Texture2D,
  Buffer,
  ShaderResourceView,
};

// The kind of the live object whose interface pointer (ID3D11Device*, ID3D11DeviceContext*,
// ID3D11Texture2D*, ID3D11Buffer*, ID3D11ShaderResourceView*, or an ID3D11Resource* of a texture or
// buffer) this is; None for anything else, a released object included.
QUOR_D3D11_API ObjectKind KindOf(const void* object);

// A stamp of the content of a texture's or buffer's memory (ID3D11Texture2D*, ID3D11Buffer* or their
// ID3D11Resource*): it changes with every write (update, copy into it, map), and no other memory of the
// process ever had the same one. 0 for anything that is not a live texture or buffer. Lets a writer tell
// that memory still holds what it wrote last.
QUOR_D3D11_API uint64_t ContentStamp(const void* resource);

// Devices, textures, buffers and views alive in the process (immediate contexts are part of their
// device).
QUOR_D3D11_API size_t LiveObjectCount();

// Whether D3D11CreateDevice succeeds for a driver type (hardware, WARP, reference; all on at start).
QUOR_D3D11_API void SetDriverAvailable(D3D_DRIVER_TYPE driverType, bool available);

}  // namespace quord3d11
