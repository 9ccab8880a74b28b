# The include check (CheckParts.cmake) on small trees laid out like reconstruction/, one per case: each
# case adds one file with one include to the same base tree and names whether the check must pass it
# or refuse it, and what the refusal must say.
#
#   cmake -DWORK=<scratch folder> -P reconstruction/CheckPartsTest.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "CheckPartsTest: give -DWORK=<scratch folder>")
endif()
set(check ${CMAKE_CURRENT_LIST_DIR}/CheckParts.cmake)

# The base tree: a public and a private header and test support in each of the three lower parts, the
# engine's public headers (its settings object among them) and a common helper.
set(base
    tracking/include/Volume.h tracking/src/VolumePrivate.h tracking/tests/VolumeSupport.h
    surface/include/Mesh.h surface/src/MeshPrivate.h surface/tests/MeshSupport.h
    scene/include/Labels.h scene/src/LabelsPrivate.h
    engine/include/Engine.h engine/include/GlobalAppState.h engine/src/EnginePrivate.h
    include/Exported.h include/QuorLabeledMeshObjectDetection.h common/include/quorrecon/Helper.h)

# file | include (a name in angle brackets as written, else in quotes) | PASS or the text the refusal must hold
set(cases
    "surface/src/a.cpp|Volume.h|PASS"
    "surface/src/a.cpp|VolumePrivate.h|private to tracking"
    "surface/src/a.cpp|../../tracking/src/VolumePrivate.h|private to tracking"
    "scene/src/a.cpp|MeshPrivate.h|private to surface"
    "engine/src/a.cpp|LabelsPrivate.h|private to scene"
    "tracking/src/a.cpp|Mesh.h|a part above tracking"
    "surface/include/a.h|Labels.h|a part above surface"
    "scene/src/a.cpp|Engine.h|a part above scene"
    "tracking/src/a.cpp|Exported.h|a part above tracking"
    "tracking/tests/t.cpp|Engine.h|a part above tracking"
    "tracking/include/a.h|VolumePrivate.h|a public header includes"
    "surface/src/a.cpp|MeshSupport.h|test support"
    "surface/src/a.cpp|VolumeSupport.h|test support"
    "surface/tests/t.cpp|MeshPrivate.h|PASS"
    "surface/tests/t.cpp|VolumeSupport.h|PASS"
    "engine/src/a.cpp|Mesh.h|PASS"
    "engine/src/a.cpp|Exported.h|PASS"
    "scene/src/a.cpp|quorrecon/Helper.h|PASS"
    "scene/include/a.h|QuorLabeledMeshObjectDetection.h|PASS"
    "engine/src/a.cpp|QuorLabeledMeshObjectDetection.h|PASS"
    "surface/src/a.cpp|QuorLabeledMeshObjectDetection.h|a part above surface"
    "scene/src/a.cpp|quorgpu/Texture.h|PASS"
    "tracking/src/a.cpp|GlobalAppState.h|a part above tracking"
    "tracking/src/a.cpp|<Mesh.h>|a part above tracking"
    "tracking/tests/t.cpp|<Labels.h>|a part above tracking"
    "scene/src/a.cpp|<Exported.h>|a part above scene"
    "surface/src/a.cpp|<VolumePrivate.h>|private to tracking"
    "surface/src/a.cpp|<../../tracking/src/VolumePrivate.h>|private to tracking"
    "surface/include/a.h|<MeshPrivate.h>|a public header includes"
    "surface/src/a.cpp|<VolumeSupport.h>|test support"
    "surface/tests/t.cpp|<VolumeSupport.h>|PASS"
    "engine/src/a.cpp|<Mesh.h>|PASS"
    "scene/src/a.cpp|<quorrecon/Helper.h>|PASS"
    "scene/src/a.cpp|<Eigen/Core>|PASS"
    "tracking/src/a.cpp|<omp.h>|PASS")

set(failures 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 expect)
  if(include MATCHES "^<")
    set(spelled "${include}")
  else()
    set(spelled "\"${include}\"")
  endif()
  math(EXPR n "${n} + 1")
  set(tree ${WORK}/case${n})
  file(REMOVE_RECURSE ${tree})
  foreach(h IN LISTS base)
    file(WRITE ${tree}/${h} "#pragma once\n")
  endforeach()
  file(WRITE ${tree}/${file} "// case ${n}\n#include <vector>\n\n#include ${spelled}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(expect STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      message("case ${n}: ${file} including ${spelled} was refused:\n${text}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${text}" "${file}:4: #include ${spelled}" at)
    string(FIND "${text}" "${expect}" why)
    if(rc EQUAL 0 OR at EQUAL -1 OR why EQUAL -1)
      message("case ${n}: ${file} including ${spelled} must be refused with \"${expect}\" at line 4; "
              "the check said (exit ${rc}):\n${text}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures GREATER 0)
  message(FATAL_ERROR "CheckPartsTest: ${failures} of ${n} cases failed")
endif()
message("CheckPartsTest: ${n} cases as expected")
