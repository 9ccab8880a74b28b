# The AI vision module (type 7) and the human detection module (type 6) of QuorKX_API. They need the
# segmentation and refinement libraries, the stereo depth library and the camera modules (they read the
# see-through frame); a build without them leaves the types out (QuorKX_CreateModule then answers 1011).
#
# The sources are compiled once into objects that go into QuorKX_API and into the modules' test binary.
if(NOT TARGET QuorSegmentationLib OR NOT TARGET QuorSegmentRefinementLib OR NOT TARGET DepthCore
   OR NOT TARGET QuorKX_CameraModules)
  message(STATUS "QuorKX_API: AI vision and human detection modules left out (need segmentation, depth and the camera modules)")
  return()
endif()
find_package(OpenCV REQUIRED COMPONENTS core imgproc)

set(quorkx_vision_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(QuorKX_VisionModules OBJECT
  ${quorkx_vision_dir}/SegmentationAccess.cpp
  ${quorkx_vision_dir}/AIVisionModule.cpp
  ${quorkx_vision_dir}/HumanDetectionModule.cpp)
target_include_directories(QuorKX_VisionModules
  PUBLIC ${quorkx_vision_dir} ${quorkx_vision_dir}/.. ${quorkx_vision_dir}/../depth
         $<TARGET_PROPERTY:QuorKX_API,INTERFACE_INCLUDE_DIRECTORIES>
         $<TARGET_PROPERTY:QuorSegmentationLib,INTERFACE_INCLUDE_DIRECTORIES>
         $<TARGET_PROPERTY:QuorSegmentRefinementLib,INTERFACE_INCLUDE_DIRECTORIES>
         $<TARGET_PROPERTY:DepthCore,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(QuorKX_VisionModules PRIVATE QuorKX_API_EXPORTS)
target_link_libraries(QuorKX_VisionModules PUBLIC Tessaro_Log Threads::Threads opencv_core opencv_imgproc
  PRIVATE quor_options)
if(QUOR_SANITIZE STREQUAL "thread")
  set_target_properties(QuorKX_VisionModules PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

target_sources(QuorKX_API PRIVATE $<TARGET_OBJECTS:QuorKX_VisionModules>)
target_include_directories(QuorKX_API PRIVATE ${quorkx_vision_dir})
target_link_libraries(QuorKX_API PRIVATE QuorSegmentationLib QuorSegmentRefinementLib DepthCore opencv_imgproc)
target_compile_definitions(QuorKX_API PRIVATE QUORKX_WITH_VISION_MODULES=1)

if(EXISTS ${quorkx_vision_dir}/tests/CMakeLists.txt)
  add_subdirectory(${quorkx_vision_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/modules/vision/tests)
endif()
