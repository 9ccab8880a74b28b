# The camera modules of QuorKX_API: the see-through module with its Direct3D 11 display, the camera
# device module and the undistortion module. They need the camera pair library, the undistortion library
# and the Direct3D 11 layer; a build without them leaves the module types out (QuorKX_CreateModule then
# answers 1011 for them).
#
# The sources are compiled once into objects that go into QuorKX_API and into the modules' test binary,
# which drives the module classes directly (the library does not export them).
if(NOT TARGET CamPairInterface OR NOT TARGET UndistortCore OR NOT TARGET QuorD3D11)
  message(STATUS "QuorKX_API: camera modules left out (need camera, undistort and platform/d3d11)")
  return()
endif()

set(quorkx_modules_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(QuorKX_CameraModules OBJECT
  ${quorkx_modules_dir}/CameraPairModule.cpp
  ${quorkx_modules_dir}/SeeThroughModule.cpp
  ${quorkx_modules_dir}/SeeThroughDisplay.cpp
  ${quorkx_modules_dir}/SteamCameraDevice.cpp
  ${quorkx_modules_dir}/UndistortionModule.cpp)
target_include_directories(QuorKX_CameraModules
  PUBLIC ${quorkx_modules_dir} $<TARGET_PROPERTY:QuorKX_API,INTERFACE_INCLUDE_DIRECTORIES>)
# Compiled as part of the library: its export macro marks the framework's classes as its own.
target_compile_definitions(QuorKX_CameraModules PRIVATE QuorKX_API_EXPORTS)
target_link_libraries(QuorKX_CameraModules
  PUBLIC Tessaro_Log CamPairInterface UndistortCore QuorD3D11 Threads::Threads
  PRIVATE quor_options)
if(QUOR_SANITIZE STREQUAL "thread")
  set_target_properties(QuorKX_CameraModules PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

target_sources(QuorKX_API PRIVATE $<TARGET_OBJECTS:QuorKX_CameraModules>)
target_include_directories(QuorKX_API PRIVATE ${quorkx_modules_dir})
target_link_libraries(QuorKX_API PRIVATE CamPairInterface UndistortCore QuorD3D11)
target_compile_definitions(QuorKX_API PRIVATE QUORKX_WITH_CAMERA_MODULES=1)

add_subdirectory(${quorkx_modules_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/modules/tests)

# The interface tests then find the module classes behind the camera types.
if(TARGET QuorKX_Interface_tests)
  target_compile_definitions(QuorKX_Interface_tests PRIVATE QUORKX_TEST_WITH_CAMERA_MODULES=1)
endif()
