# The exported QuorKX_* functions and the host engine entry points, added to QuorKX_API by
# api/CMakeLists.txt. They report through the system monitor and read the calibration through the camera
# libraries, so they join the library only when those are part of the build; a build restricted to the
# framework leaves them out.
if(NOT TARGET QuorKX_SystemMonitor OR NOT TARGET StereoIntrinsics)
  message(STATUS "QuorKX_API: exported interface left out (needs the monitor and camera folders)")
  return()
endif()

set(quorkx_interface_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(QuorKX_API PRIVATE
  ${quorkx_interface_dir}/InterfaceState.cpp
  ${quorkx_interface_dir}/ModuleFactory.cpp
  ${quorkx_interface_dir}/Lifecycle.cpp
  ${quorkx_interface_dir}/DataAccess.cpp
  ${quorkx_interface_dir}/HostEngine.cpp)
target_link_libraries(QuorKX_API PRIVATE QuorKX_SystemMonitor StereoIntrinsics)
if(TARGET CamPairInterface)
  target_link_libraries(QuorKX_API PRIVATE CamPairInterface)
  target_compile_definitions(QuorKX_API PRIVATE QUORKX_WITH_CAMERA_DEVICE=1)
endif()

# Tests of the exported functions, on the framework's test modules, which the test binary hands to the
# interface through its test-only module hook.
quor_add_tests(QuorKX_Interface_tests TSAN
  SOURCES ${quorkx_interface_dir}/tests/PublicInterfaceTest.cpp
  LIBS QuorKX_API Tessaro_Log)
if(TARGET QuorKX_Interface_tests)
  target_include_directories(QuorKX_Interface_tests PRIVATE ${quorkx_interface_dir} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # The hook is defined in the test binary and found by the library at load time.
  set_target_properties(QuorKX_Interface_tests PROPERTIES ENABLE_EXPORTS ON)
  if(TARGET CamPairInterface AND TARGET QuorOpenVR)
    # The camera modules over a virtual headset, with the headset tests' recording fixture.
    find_package(jsoncpp REQUIRED)
    find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
    target_compile_definitions(QuorKX_Interface_tests PRIVATE QUORKX_TEST_WITH_CAMERA=1)
    target_include_directories(QuorKX_Interface_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/openvr/tests)
    target_link_libraries(QuorKX_Interface_tests PRIVATE JsonCpp::JsonCpp opencv_core opencv_imgproc opencv_imgcodecs)
  endif()
endif()

# A host written in C: calls every exported function in the documented order and in wrong orders and
# checks every answer. It links QuorKX_API alone; a second run preloads a library of test modules, which
# the interface finds through its test-only module hook, so that the calls on started modules run too.
if(NOT QUOR_SANITIZE STREQUAL "thread")
  add_executable(QuorKX_HostProgram ${quorkx_interface_dir}/tests/HostProgram.c)
  target_link_libraries(QuorKX_HostProgram PRIVATE QuorKX_API quor_options)

  add_library(QuorKX_HostTestModules SHARED ${quorkx_interface_dir}/tests/HostTestModules.cpp)
  target_include_directories(QuorKX_HostTestModules PRIVATE ${quorkx_interface_dir} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(QuorKX_HostTestModules PRIVATE QuorKX_API quor_options)

  set(quorkx_host_work ${CMAKE_CURRENT_BINARY_DIR}/QuorKX_HostProgram_work)
  file(MAKE_DIRECTORY ${quorkx_host_work})
  add_test(NAME QuorKX_HostProgram COMMAND QuorKX_HostProgram WORKING_DIRECTORY ${quorkx_host_work})
  add_test(NAME QuorKX_HostProgram_TestModules COMMAND QuorKX_HostProgram --test-modules
           WORKING_DIRECTORY ${quorkx_host_work})
  set(quorkx_host_env "LD_PRELOAD=$<TARGET_FILE:QuorKX_HostTestModules>")
  if(QUOR_SANITIZE STREQUAL "address")
    # The preloaded library comes before the sanitizer runtime in the load order, which is harmless here.
    list(APPEND quorkx_host_env "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0")
  endif()
  set_tests_properties(QuorKX_HostProgram QuorKX_HostProgram_TestModules PROPERTIES LABELS api TIMEOUT 120)
  set_tests_properties(QuorKX_HostProgram_TestModules PROPERTIES ENVIRONMENT "${quorkx_host_env}")
endif()
