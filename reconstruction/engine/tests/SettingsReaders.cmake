# Only the engine reads the reconstruction's settings object: every other source of the tree (the parts
# below the engine, the other libraries, their tests, the samples and tools) gets its values as arguments
# or parameter records. The benchmarks stand in for a host that configures the engine and may use it, and
# api/tests/reconstructor/ holds the host's setting ids to the engine's settings, which it must read; the
# fuzz targets set the engine's settings up as a host would before they feed the dataset reader.
#
#   cmake -DROOT=<source tree> -P SettingsReaders.cmake
#
# Fails, naming every file and line, when a source outside reconstruction/engine/ and bench/ names the
# settings class.
cmake_policy(SET CMP0007 NEW)
if(NOT ROOT)
  message(FATAL_ERROR "SettingsReaders.cmake: pass -DROOT=<source tree>")
endif()
file(GLOB_RECURSE sources RELATIVE "${ROOT}" LIST_DIRECTORIES false
     "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.c" "${ROOT}/*.cc" "${ROOT}/*.cpp" "${ROOT}/*.cu" "${ROOT}/*.cuh")
set(readers "")
foreach(source IN LISTS sources)
  # The engine, the benchmarks, the setting ids' test, build trees, and this check's own fixture of a
  # deliberate offence.
  if(source MATCHES "^(reconstruction/engine/|bench/|fuzz/|api/tests/reconstructor/|build[^/]*/|\\.)")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" hits REGEX "GlobalAppState")
  foreach(hit IN LISTS hits)
    string(STRIP "${hit}" hit)
    list(APPEND readers "${source}: ${hit}")
  endforeach()
endforeach()
if(readers)
  list(JOIN readers "\n  " text)
  message(FATAL_ERROR "only reconstruction/engine/ may read the settings object (GlobalAppState):\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "settings object read only by the engine (${count} sources checked)")
