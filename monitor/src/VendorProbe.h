// Finding out who made the graphics card: the vendor text of an OpenGL context made for the purpose.
#pragma once

#include <cstddef>

namespace QuorMonitor {

constexpr std::size_t kVendorTextSize = 256;
constexpr const char* kNvidiaVendorText = "NVIDIA Corporation";

// Keeps a vendor text that fits the buffer with its terminator; a longer text, or none, leaves the
// buffer empty.
void StoreVendorText(const char* text, char (&buffer)[kVendorTextSize]);

// True only for exactly "NVIDIA Corporation".
bool IsNvidiaVendorText(const char* text);

// Makes a 1 x 1 off-screen OpenGL context on the default EGL display, current on the calling thread
// only, stores GL_VENDOR into the buffer and tears everything down again. An empty buffer means no
// context could be made (no display, no OpenGL driver). Never throws.
void ReadOpenGLVendor(char (&buffer)[kVendorTextSize]) noexcept;

// ReadOpenGLVendor on a short-lived thread of its own, joined before returning, so that the caller's
// own current context, if any, is not disturbed.
void ProbeOpenGLVendor(char (&buffer)[kVendorTextSize]) noexcept;

}  // namespace QuorMonitor
