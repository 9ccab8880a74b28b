# Declaring a library of the system, its tests and its benchmarks takes a few lines:
#
#   quor_add_library(QuorCoreLib
#     EXPORT_MACRO QUOR_CORE_API        # written to <build>/export/QuorCoreLibExport.h
#     SOURCES src/Serializer.cpp ...
#     CUDA_SOURCES src/FooKernelsCUDA.cu  # compiled only when QUOR_WITH_CUDA is on
#     PUBLIC_LIBS Eigen3::Eigen
#     PRIVATE_LIBS OpenMP::OpenMP_CXX)
#   quor_add_tests(QuorCoreLib_tests SOURCES tests/SerializerTest.cpp LIBS QuorCoreLib)
#   quor_add_tests(QuorKX_API_tests TSAN ...)   # TSAN: also built and run under ThreadSanitizer
#   quor_add_benchmark(bench_core SOURCES BenchCore.cpp LIBS QuorCoreLib)
#
# Libraries are shared unless STATIC is given. Public headers live in <folder>/include when that folder
# exists, else in the folder itself. Test binaries are labelled with their library folder (ctest -L '^core$').
#
# OBJECTS <target> compiles the sources once into an object library of that name, from which the library
# is made, so that tests and benchmarks can link the same objects and reach what the library does not
# export:
#
#   quor_add_library(DepthCore OBJECTS DepthCoreObjects EXPORT_MACRO DEPTHCORE_API SOURCES ... ...)
#
# The objects see <folder>/include and the export header publicly and <folder>/src privately, are
# compiled as the library's own (<name>_EXPORTS), and carry every library of PUBLIC_LIBS and PRIVATE_LIBS
# publicly, since whatever links them links their dependencies too.

include(GenerateExportHeader)
include(GNUInstallDirs)

set(QUOR_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata" CACHE PATH "Read-only real test data")

function(quor_add_library name)
  cmake_parse_arguments(ARG "STATIC" "EXPORT_MACRO;OBJECTS" "SOURCES;CUDA_SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind SHARED)
  if(ARG_STATIC)
    set(kind STATIC)
  endif()
  set(sources ${ARG_SOURCES})
  if(QUOR_WITH_CUDA)
    list(APPEND sources ${ARG_CUDA_SOURCES})
  endif()
  if(ARG_OBJECTS)
    _quor_add_objects(${name} ${ARG_OBJECTS} "${sources}" "${ARG_PUBLIC_LIBS};${ARG_PRIVATE_LIBS}"
                      "${ARG_CUDA_SOURCES}")
    set(sources $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  endif()
  add_library(${name} ${kind} ${sources})
  _quor_tsan_exclude(${name})
  if(kind STREQUAL "SHARED")
    # A host links the exported interface and loads the libraries beside it; `cmake --install` puts them
    # in lib/ (the fitted models go beside them, tools/segmodel).
    install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_EXPORT_MACRO)
    set(export_dir ${CMAKE_CURRENT_BINARY_DIR}/export)
    generate_export_header(${name}
      EXPORT_MACRO_NAME ${ARG_EXPORT_MACRO}
      EXPORT_FILE_NAME ${export_dir}/${name}Export.h
      STATIC_DEFINE ${name}_STATIC)
    target_include_directories(${name} PUBLIC ${export_dir})
    if(ARG_STATIC)
      target_compile_definitions(${name} PUBLIC ${name}_STATIC)
    endif()
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE quor_options ${ARG_PRIVATE_LIBS})
  if(QUOR_WITH_CUDA AND ARG_CUDA_SOURCES)
    if(ARG_OBJECTS)
      # The CUDA code is in the objects; the library only links its runtime.
      target_link_libraries(${name} PRIVATE CUDA::cudart)
    else()
      set_target_properties(${name} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
      target_compile_definitions(${name} PUBLIC QUOR_WITH_CUDA=1)
      target_link_libraries(${name} PUBLIC CUDA::cudart)
    endif()
  endif()
endfunction()

function(_quor_add_objects library objects sources libs cuda_sources)
  add_library(${objects} OBJECT ${sources})
  _quor_tsan_exclude(${objects})
  target_include_directories(${objects}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/export
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${objects} PRIVATE ${library}_EXPORTS)
  target_link_libraries(${objects} PUBLIC ${libs} PRIVATE quor_options)
  if(QUOR_WITH_CUDA AND cuda_sources)
    set_target_properties(${objects} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
    target_compile_definitions(${objects} PUBLIC QUOR_WITH_CUDA=1)
    target_link_libraries(${objects} PUBLIC CUDA::cudart)
  endif()
endfunction()

# The label of a test binary: its library folder relative to the source root, without "/tests".
function(_quor_folder_label out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/tests$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# The ThreadSanitizer build runs only the test binaries declared with TSAN: everything else is left out of
# its default target, so it builds just those binaries and the libraries they link.
function(_quor_tsan_exclude target)
  if(QUOR_SANITIZE STREQUAL "thread")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(quor_add_tests name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  _quor_folder_label(label)
  add_executable(${name} ${ARG_SOURCES})
  if(QUOR_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(ARG_TSAN)
    list(APPEND ARG_LABELS tsan)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quor_options GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE QUOR_TESTDATA_DIR="${QUOR_TESTDATA_DIR}")
  # Helpers every test binary may use (testsupport/FreshProcess.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testsupport)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  file(MAKE_DIRECTORY ${work})
  # Discovery at test time keeps the build from running test binaries (slow under sanitizers).
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${work}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${name}_TESTS)
  # Labels and timeout are set after discovery by a script of our own: handed to gtest_discover_tests as
  # PROPERTIES, a list of several labels would be split at its semicolons.
  set(labels ${label} ${ARG_LABELS})
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\" TIMEOUT ${ARG_TIMEOUT})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

function(quor_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  _quor_tsan_exclude(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quor_options benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE QUOR_TESTDATA_DIR="${QUOR_TESTDATA_DIR}")
endfunction()
