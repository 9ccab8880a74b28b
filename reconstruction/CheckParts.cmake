# The include check of the reconstruction's parts. The parts stand in layers, lowest first:
#
#   common (reconstruction/common, a folder of its own) <- tracking <- surface <- scene <- engine
#
# A part's public headers are in <part>/include (the engine's also in reconstruction/include, the library's
# exported interface, where the labelled-mesh detector's interface is the scene's: it implements it), its
# private ones in <part>/src. A source may include
#   - its own part's headers (a public header only public ones: its includers elsewhere do not see src/);
#   - the public headers of a part below it, and anything of common;
#   - in tests/, also its own part's src/ and the test support (tests/) of the parts below.
# Everything else is refused: a private header of another part, or any header of a part above, whether
# included in quotes or in angle brackets. Headers are named by their path below include/, src/ or tests/
# (or, in quotes, relative to the including file), as the compiler finds them; names found in none of the
# parts are the other libraries' and pass.
#
#   cmake -P reconstruction/CheckParts.cmake              checks the tree this script is in
#   cmake -DROOT=<dir> -P reconstruction/CheckParts.cmake checks <dir> laid out like reconstruction/
#
# It exits non-zero and names each refused include with its file and line. The build runs it when it is
# configured (reconstruction/CMakeLists.txt) and the test suite runs it on this tree and on trees with
# deliberate faults (CheckPartsTest.cmake).
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)  # run on its own: the policies of the build
endif()

# No include of a higher part is reachable from below (the settings reach tracking and surface as
# records the engine fills).
set(_parts_allowed_upward "")

set(_parts_layers tracking surface scene engine)

function(_parts_rank part out)
  if(part STREQUAL "common")
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  list(FIND _parts_layers ${part} i)
  math(EXPR r "${i} + 1")
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# Part and area (include, src, tests) of a path relative to the root; empty part when outside the parts.
function(_parts_locate rel out_part out_area)
  set(part "")
  set(area "")
  if(rel MATCHES "^include/QuorLabeledMeshObjectDetection\\.h$")
    set(part scene)
    set(area include)
  elseif(rel MATCHES "^include/")
    set(part engine)
    set(area include)
  elseif(rel MATCHES "^common/")
    set(part common)
    set(area include)
  elseif(rel MATCHES "^([a-z]+)/(include|src|tests)/")
    if(CMAKE_MATCH_1 IN_LIST _parts_layers)
      set(part ${CMAKE_MATCH_1})
      set(area ${CMAKE_MATCH_2})
    endif()
  endif()
  set(${out_part} "${part}" PARENT_SCOPE)
  set(${out_area} "${area}" PARENT_SCOPE)
endfunction()

# Whether a file of part/area may include the header at `target` (relative path) of tpart/tarea; sets
# `out` to the empty string when it may and to the reason when not.
function(_parts_judge part area target tpart tarea out)
  set(reason "")
  if(tpart STREQUAL "" OR tpart STREQUAL "common")
    # outside the parts, or the common helpers below all of them
  elseif(tpart STREQUAL part)
    if(area STREQUAL "include" AND NOT tarea STREQUAL "include")
      set(reason "a public header includes ${target}, private to ${part}: its includers in other parts do not see it")
    elseif(area STREQUAL "src" AND tarea STREQUAL "tests")
      set(reason "a source includes the test support ${target}")
    endif()
  elseif(target IN_LIST _parts_allowed_upward)
  else()
    _parts_rank(${part} r)
    _parts_rank(${tpart} tr)
    if(tr GREATER r)
      set(reason "includes ${target} of ${tpart}, a part above ${part} (the layers: common <- ${_parts_chain})")
    elseif(tarea STREQUAL "src")
      set(reason "includes ${target}, private to ${tpart}: reach another part through its include/")
    elseif(tarea STREQUAL "tests" AND NOT area STREQUAL "tests")
      set(reason "a source includes the test support ${target}")
    endif()
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

function(quor_check_recon_parts root out_count)
  list(JOIN _parts_layers " <- " _parts_chain)
  # Every header of the parts by the name it is included by: <name> -> "<relative path>;..."
  set(names "")
  set(areas "")
  foreach(part IN LISTS _parts_layers)
    foreach(area include src tests)
      list(APPEND areas ${part}/${area})
    endforeach()
  endforeach()
  list(APPEND areas include common/include common/tests)
  foreach(dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${root}/${dir})
      continue()
    endif()
    file(GLOB_RECURSE headers RELATIVE ${root}/${dir} ${root}/${dir}/*.h ${root}/${dir}/*.hpp ${root}/${dir}/*.cuh)
    foreach(h IN LISTS headers)
      string(MAKE_C_IDENTIFIER "${h}" key)
      list(APPEND _parts_name_${key} ${dir}/${h})
      list(APPEND names ${key})
    endforeach()
  endforeach()

  set(count 0)
  foreach(part IN LISTS _parts_layers)
    file(GLOB_RECURSE files RELATIVE ${root} ${root}/${part}/*.h ${root}/${part}/*.hpp ${root}/${part}/*.cuh
         ${root}/${part}/*.cpp ${root}/${part}/*.cc ${root}/${part}/*.cu)
    list(SORT files)
    foreach(file IN LISTS files)
      _parts_locate(${file} fpart farea)
      if(NOT fpart STREQUAL part)
        continue()
      endif()
      get_filename_component(fdir ${root}/${file} DIRECTORY)
      file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
          set(name ${CMAKE_MATCH_1})
          set(spelled "\"${name}\"")
          set(quoted TRUE)
        elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
          set(name ${CMAKE_MATCH_1})
          set(spelled "<${name}>")
          set(quoted FALSE)
        else()
          continue()
        endif()
        # A quoted name relative to the including file first; otherwise (and always for a name in angle
        # brackets, which the compiler looks up only on the include path) by name below the parts'
        # include/, src/, tests/. A bracketed name that climbs out of the include path is taken from one of
        # its folders: the parts' include/, src/ and tests/ all sit two levels below the root.
        set(from "")
        if(quoted)
          set(from ${fdir})
        elseif(name MATCHES "^\\.\\./")
          set(from ${root}/${part}/${farea})
        endif()
        set(candidates "")
        if(from AND EXISTS ${from}/${name} AND NOT IS_DIRECTORY ${from}/${name})
          get_filename_component(abs ${from}/${name} REALPATH)
          get_filename_component(rootabs ${root} REALPATH)
          file(RELATIVE_PATH rel ${rootabs} ${abs})
          list(APPEND candidates ${rel})
        else()
          string(MAKE_C_IDENTIFIER "${name}" key)
          set(candidates ${_parts_name_${key}})
        endif()
        if(NOT candidates)
          continue()
        endif()
        # The include passes when any header of that name may be reached; otherwise the first refusal
        # is the reason given.
        set(refusal "")
        set(passed FALSE)
        foreach(c IN LISTS candidates)
          _parts_locate(${c} tpart tarea)
          _parts_judge(${part} ${farea} ${c} "${tpart}" "${tarea}" reason)
          if(reason STREQUAL "")
            set(passed TRUE)
            break()
          elseif(refusal STREQUAL "")
            set(refusal "${reason}")
          endif()
        endforeach()
        if(NOT passed)
          # The line number, for the message: the first line of the file with this include.
          file(STRINGS ${root}/${file} all)
          set(n 0)
          foreach(l IN LISTS all)
            math(EXPR n "${n} + 1")
            if(l STREQUAL line)
              break()
            endif()
          endforeach()
          message("${file}:${n}: #include ${spelled}: ${refusal}")
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out_count} ${count} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED ROOT)
    set(ROOT ${CMAKE_CURRENT_LIST_DIR})
  endif()
  if(NOT IS_DIRECTORY ${ROOT})
    message(FATAL_ERROR "CheckParts: ${ROOT} is not a folder")
  endif()
  quor_check_recon_parts(${ROOT} refused)
  if(refused GREATER 0)
    message(FATAL_ERROR "CheckParts: ${refused} include(s) across the reconstruction's parts refused (see above)")
  endif()
  message("CheckParts: the includes of ${ROOT} keep to the parts' layers")
endif()
