# The reconstruction module of QuorKX_API (module type 5). Its settings file, progress reporting and the
# host-side outputs (export paths, the copy into the host's Direct3D 11 buffers) need the core library and
# the Direct3D 11 layer; the module itself also needs the reconstruction library. A build without it
# leaves the type out (QuorKX_CreateModule then answers 1011).
#
# The sources are compiled once into objects that go into QuorKX_API and into the module's test
# binaries, which drive the module class directly (the library does not export it).
if(NOT TARGET QuorCoreLib OR NOT TARGET QuorD3D11)
  message(STATUS "QuorKX_API: reconstruction module left out (needs core and platform/d3d11)")
  return()
endif()

set(quorkx_recon_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(QuorKX_ReconstructionSupport OBJECT
  ${quorkx_recon_dir}/RigidReconstructConfig.cpp
  ${quorkx_recon_dir}/ReconstructionProgress.cpp
  ${quorkx_recon_dir}/ReconstructionOutput.cpp)
target_include_directories(QuorKX_ReconstructionSupport
  PUBLIC ${quorkx_recon_dir} $<TARGET_PROPERTY:QuorKX_API,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(QuorKX_ReconstructionSupport PRIVATE QuorKX_API_EXPORTS)
target_link_libraries(QuorKX_ReconstructionSupport PUBLIC QuorCoreLib QuorD3D11 PRIVATE quor_options)

set(quorkx_recon_objects $<TARGET_OBJECTS:QuorKX_ReconstructionSupport>)
if(TARGET QuorStaticReconstructionLib)
  add_library(QuorKX_ReconstructionModule OBJECT ${quorkx_recon_dir}/RigidReconstructionModule.cpp)
  target_include_directories(QuorKX_ReconstructionModule
    PUBLIC ${quorkx_recon_dir} $<TARGET_PROPERTY:QuorKX_API,INTERFACE_INCLUDE_DIRECTORIES>
           $<TARGET_PROPERTY:QuorStaticReconstructionLib,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(QuorKX_ReconstructionModule PRIVATE QuorKX_API_EXPORTS)
  target_link_libraries(QuorKX_ReconstructionModule
    PUBLIC Tessaro_Log QuorCoreLib QuorD3D11 Threads::Threads PRIVATE quor_options)
  list(APPEND quorkx_recon_objects $<TARGET_OBJECTS:QuorKX_ReconstructionModule>)
  target_link_libraries(QuorKX_API PRIVATE QuorStaticReconstructionLib)
  target_compile_definitions(QuorKX_API PRIVATE QUORKX_WITH_RECONSTRUCTION_MODULE=1)
else()
  message(STATUS "QuorKX_API: reconstruction module type left out (needs the reconstruction library)")
endif()
if(QUOR_SANITIZE STREQUAL "thread")
  set_target_properties(QuorKX_ReconstructionSupport PROPERTIES EXCLUDE_FROM_ALL ON)
  if(TARGET QuorKX_ReconstructionModule)
    set_target_properties(QuorKX_ReconstructionModule PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()

target_sources(QuorKX_API PRIVATE ${quorkx_recon_objects})
target_include_directories(QuorKX_API PRIVATE ${quorkx_recon_dir})
target_link_libraries(QuorKX_API PRIVATE QuorCoreLib QuorD3D11)

add_subdirectory(${quorkx_recon_dir}/tests ${CMAKE_CURRENT_BINARY_DIR}/modules/reconstruction/tests)
