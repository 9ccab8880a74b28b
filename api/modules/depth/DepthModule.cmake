# The depth module of QuorKX_API (module type 4). It needs the stereo depth library and the depth
# spatial analyzer; a build without them leaves the type out (QuorKX_CreateModule then answers 1011).
#
# The sources are compiled once into objects that go into QuorKX_API and into the module's test
# binaries, which drive the module class directly (the library does not export it).
if(NOT TARGET DepthCore OR NOT TARGET QuorDepthSpatialAnalyzerLib)
  message(STATUS "QuorKX_API: depth module left out (needs depth and depthmesh)")
  return()
endif()

set(quorkx_depth_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(QuorKX_DepthModule OBJECT ${quorkx_depth_dir}/DepthModule.cpp ${quorkx_depth_dir}/DepthJumps.cpp)
target_include_directories(QuorKX_DepthModule
  PUBLIC ${quorkx_depth_dir} ${quorkx_depth_dir}/.. $<TARGET_PROPERTY:QuorKX_API,INTERFACE_INCLUDE_DIRECTORIES>
         $<TARGET_PROPERTY:QuorDepthSpatialAnalyzerLib,INTERFACE_INCLUDE_DIRECTORIES>
         $<TARGET_PROPERTY:DepthCore,INTERFACE_INCLUDE_DIRECTORIES>)
# Compiled as part of the library: its export macro marks the framework's classes as its own.
target_compile_definitions(QuorKX_DepthModule PRIVATE QuorKX_API_EXPORTS)
target_link_libraries(QuorKX_DepthModule PUBLIC Tessaro_Log Threads::Threads QuorGpu PRIVATE quor_options)
if(QUOR_SANITIZE STREQUAL "thread")
  set_target_properties(QuorKX_DepthModule PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

target_sources(QuorKX_API PRIVATE $<TARGET_OBJECTS:QuorKX_DepthModule>)
target_include_directories(QuorKX_API PRIVATE ${quorkx_depth_dir})
target_link_libraries(QuorKX_API PRIVATE DepthCore QuorDepthSpatialAnalyzerLib QuorGpu)
target_compile_definitions(QuorKX_API PRIVATE QUORKX_WITH_DEPTH_MODULE=1)

add_subdirectory(${quorkx_depth_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/modules/depth/tests)
