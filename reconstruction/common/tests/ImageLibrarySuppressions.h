// ThreadSanitizer suppressions for a test binary that reads or writes images; include it in one source
// file of the binary, and export the hook from the binary (its CMakeLists).
//
// The reports are inside libraries built without the sanitizer, about their own synchronisation: the GDAL
// codec of the image library takes its two mutexes in both orders as it registers (single threaded, at
// the first image read or written), and the image library's thread pool (TBB) synchronises through
// atomics the sanitizer does not see, so the image library's own parallel loops (colour conversion,
// scaling) look racy to it.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
  return "deadlock:libgdal.so.*\nrace:libtbb.so.*\nrace:libopencv_core.so.*\nrace:libopencv_imgproc.so.*\n";
}
#endif
