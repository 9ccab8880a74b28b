# Compiler options shared by every target of the system.

set(QUOR_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(QUOR_WERROR "Treat warnings in our own code as errors" OFF)
# Every PC that drives a tethered headset has AVX2; the CPU backend relies on it for its inner loops.
set(QUOR_ARCH "x86-64-v3" CACHE STRING "Target instruction set (-march value), empty for the compiler default")

add_library(quor_options INTERFACE)
target_compile_options(quor_options INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall> $<$<COMPILE_LANGUAGE:C,CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wno-unused-parameter>
  $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${QUOR_WERROR}>>:-Werror>)
if(QUOR_ARCH)
  target_compile_options(quor_options INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-march=${QUOR_ARCH}>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-march=${QUOR_ARCH}>)
endif()
target_compile_options(quor_options INTERFACE
  $<$<COMPILE_LANGUAGE:CUDA>:--extended-lambda> $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)

if(QUOR_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(_san_link -fsanitize=address,undefined)
elseif(QUOR_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  set(_san_link -fsanitize=thread)
elseif(NOT QUOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUOR_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  # Sanitizer instrumentation makes GCC's flow analysis report uninitialised values inside the standard
  # library that are not there.
  list(APPEND _san -Wno-maybe-uninitialized)
  foreach(flag IN LISTS _san)
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
  endforeach()
  add_link_options(${_san_link})
endif()

find_package(OpenMP REQUIRED)
find_package(Threads REQUIRED)
