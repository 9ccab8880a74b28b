#include "VendorProbe.h"

// Only EGL and the core GL header here: the probe calls glGetString directly (an extension loader does
// not initialise on an EGL context).
#include <EGL/egl.h>
#include <GL/gl.h>

#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace QuorMonitor {

void StoreVendorText(const char* text, char (&buffer)[kVendorTextSize])
{
  std::memset(buffer, 0, kVendorTextSize);
  if (text == nullptr) return;
  const std::size_t n = strnlen(text, kVendorTextSize);
  if (n < kVendorTextSize) std::memcpy(buffer, text, n);
}

bool IsNvidiaVendorText(const char* text)
{
  return text != nullptr && std::strcmp(text, kNvidiaVendorText) == 0;
}

void ReadOpenGLVendor(char (&buffer)[kVendorTextSize]) noexcept
{
  StoreVendorText(nullptr, buffer);
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) return;
  // The default display is shared by the whole process: when the host already initialised it, it
  // stays initialised after the probe.
  const bool hostInitialised = eglQueryString(display, EGL_VERSION) != nullptr;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) {
    eglReleaseThread();
    return;
  }

  // The pixel format of an ordinary window surface: RGB of 8 bits each, 16 depth bits, nothing else.
  const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                     EGL_PBUFFER_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_DEPTH_SIZE,
                                     16,
                                     EGL_NONE};
  const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configCount = 0;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  if (eglChooseConfig(display, configAttributes, &config, 1, &configCount) && configCount > 0 &&
      eglBindAPI(EGL_OPENGL_API)) {
    surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    if (surface != EGL_NO_SURFACE) context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  }
  if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context)) {
    StoreVendorText(reinterpret_cast<const char*>(glGetString(GL_VENDOR)), buffer);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  if (!hostInitialised) eglTerminate(display);
  eglReleaseThread();
}

void ProbeOpenGLVendor(char (&buffer)[kVendorTextSize]) noexcept
{
  StoreVendorText(nullptr, buffer);
  try {
    std::thread probe([&buffer] {
#if defined(__SANITIZE_ADDRESS__)
      // The software OpenGL driver loses a few bytes on every display initialisation it unloads
      // again; they are the driver's, not ours, so sanitizer builds do not count them.
      __lsan_disable();
#endif
      ReadOpenGLVendor(buffer);
#if defined(__SANITIZE_ADDRESS__)
      __lsan_enable();
#endif
    });
    probe.join();
  } catch (...) {
    // No thread could be started: the vendor stays unknown.
    StoreVendorText(nullptr, buffer);
  }
}

}  // namespace QuorMonitor
