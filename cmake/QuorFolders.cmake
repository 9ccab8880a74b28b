# The folders of the system, what each needs, and the order in which they are configured.
#
# A folder is a part of the tree that joins the build on its own:
#   - every top-level directory with a CMakeLists.txt (gpu, core, depth, api, bench, ...);
#   - every directory with a CMakeLists.txt inside a top-level directory that has none (platform/log,
#     platform/d3d11, ...);
#   - any other second-level directory whose CMakeLists.txt declares itself a folder (reconstruction/common).
# Deeper CMakeLists.txt files (tests/, camera/CamPairInterface, bench/depth) belong to their folder.
#
# A folder names what it needs in its CMakeLists.txt, in one statement on one line:
#
#   quor_folder(REQUIRES platform/log gpu OPTIONAL platform/d3d11)
#
# REQUIRES: the folders whose targets it links. A QUOR_FOLDERS subset that names the folder but not what
# it requires is refused, and the message names the missing folders and the complete subset to ask for.
# OPTIONAL: folders it uses when they are part of the build (it checks their targets with if(TARGET ...));
# they are configured before it but not added for it. A folder that comes later can be asked for by name:
# QUOR_BUILD_FOLDERS holds every folder of this build.
#
# The folders are configured in dependency order, so a new folder needs no edit outside its own
# CMakeLists.txt. A folder without a declaration needs nothing and joins like the others.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)  # run on its own (below): the policies of the build
endif()
set(QUOR_FOLDERS "" CACHE STRING "Folders to build (each with the folders it requires; empty: all folders)")

# The one-line declaration read from a folder's CMakeLists.txt, before the folder is configured.
function(_quor_read_declaration folder out_requires out_optional)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt lines REGEX "^[ \t]*quor_folder[ \t]*\\(")
  set(requires "")
  set(optional "")
  list(LENGTH lines count)
  if(count GREATER 1)
    message(FATAL_ERROR "${folder}/CMakeLists.txt declares quor_folder() ${count} times; once is enough")
  elseif(count EQUAL 1)
    if(NOT lines MATCHES "quor_folder[ \t]*\\(([^)]*)\\)")
      message(FATAL_ERROR "${folder}/CMakeLists.txt: write quor_folder(REQUIRES ... OPTIONAL ...) on one line")
    endif()
    separate_arguments(args UNIX_COMMAND "${CMAKE_MATCH_1}")
    cmake_parse_arguments(DECL "" "" "REQUIRES;OPTIONAL" ${args})
    if(DECL_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "${folder}/CMakeLists.txt: quor_folder() takes REQUIRES and OPTIONAL lists, "
                          "not '${DECL_UNPARSED_ARGUMENTS}'")
    endif()
    set(requires ${DECL_REQUIRES})
    set(optional ${DECL_OPTIONAL})
  endif()
  set(${out_requires} "${requires}" PARENT_SCOPE)
  set(${out_optional} "${optional}" PARENT_SCOPE)
endfunction()

function(_quor_declares_folder file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*quor_folder[ \t]*\\(")
  if(lines)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Every folder of the tree, sorted by name.
function(_quor_find_folders out)
  set(found "")
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  foreach(top IN LISTS tops)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top} OR top MATCHES "^\\.")
      continue()
    endif()
    set(top_is_folder FALSE)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
      list(APPEND found ${top})
      set(top_is_folder TRUE)
    endif()
    file(GLOB subs LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${top}/*)
    foreach(sub IN LISTS subs)
      set(lists ${PROJECT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${sub} OR NOT EXISTS ${lists})
        continue()
      endif()
      if(top_is_folder)
        _quor_declares_folder(${lists} declared)
        if(NOT declared)
          continue()
        endif()
      endif()
      list(APPEND found ${sub})
    endforeach()
  endforeach()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Depth-first: a folder after everything it requires or optionally uses that is in the build.
function(_quor_visit folder chain)
  get_property(done GLOBAL PROPERTY _QUOR_FOLDER_ORDER)
  if(folder IN_LIST done)
    return()
  endif()
  if(folder IN_LIST chain)
    list(APPEND chain ${folder})
    list(JOIN chain " -> " cycle)
    message(FATAL_ERROR "The folders' dependencies form a cycle: ${cycle}")
  endif()
  foreach(dep IN LISTS _quor_requires_${folder} _quor_optional_${folder})
    if(dep IN_LIST QUOR_BUILD_FOLDERS)
      _quor_visit(${dep} "${chain};${folder}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _QUOR_FOLDER_ORDER ${folder})
endfunction()

# Every folder that `folders` require, directly or through each other, with them.
function(_quor_closure folders out)
  set(result ${folders})
  set(pending ${folders})
  while(pending)
    list(POP_FRONT pending folder)
    foreach(dep IN LISTS _quor_requires_${folder})
      if(NOT dep IN_LIST result)
        list(APPEND result ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Sets QUOR_ALL_FOLDERS (every folder of the tree), QUOR_BUILD_FOLDERS (those of this build) and
# QUOR_FOLDER_ORDER (the build's folders in configuration order), or stops with the reason.
macro(quor_resolve_folders)
  _quor_find_folders(QUOR_ALL_FOLDERS)
  foreach(_quor_f IN LISTS QUOR_ALL_FOLDERS)
    _quor_read_declaration(${_quor_f} _quor_requires_${_quor_f} _quor_optional_${_quor_f})
    foreach(_quor_dep IN LISTS _quor_requires_${_quor_f})
      if(NOT _quor_dep IN_LIST QUOR_ALL_FOLDERS)
        message(FATAL_ERROR "Folder ${_quor_f} requires folder ${_quor_dep}, which is not in the tree "
                            "(folders: ${QUOR_ALL_FOLDERS})")
      endif()
    endforeach()
  endforeach()

  if(QUOR_FOLDERS)
    set(QUOR_BUILD_FOLDERS "")
    foreach(_quor_f IN LISTS QUOR_FOLDERS)
      string(REGEX REPLACE "/+$" "" _quor_f "${_quor_f}")
      if(_quor_f STREQUAL "")
        continue()
      endif()
      if(NOT _quor_f IN_LIST QUOR_ALL_FOLDERS)
        message(FATAL_ERROR "QUOR_FOLDERS names '${_quor_f}', which is not a folder of the tree "
                            "(folders: ${QUOR_ALL_FOLDERS})")
      endif()
      list(APPEND QUOR_BUILD_FOLDERS ${_quor_f})
    endforeach()
    list(REMOVE_DUPLICATES QUOR_BUILD_FOLDERS)
    set(_quor_missing_text "")
    foreach(_quor_f IN LISTS QUOR_BUILD_FOLDERS)
      set(_quor_missing "")
      foreach(_quor_dep IN LISTS _quor_requires_${_quor_f})
        if(NOT _quor_dep IN_LIST QUOR_BUILD_FOLDERS)
          list(APPEND _quor_missing ${_quor_dep})
        endif()
      endforeach()
      if(_quor_missing)
        list(JOIN _quor_missing ", " _quor_missing)
        string(APPEND _quor_missing_text "\n  ${_quor_f} requires ${_quor_missing}")
      endif()
    endforeach()
    if(_quor_missing_text)
      _quor_closure("${QUOR_BUILD_FOLDERS}" _quor_complete)
      message(FATAL_ERROR "QUOR_FOLDERS leaves out folders that its folders require:${_quor_missing_text}\n"
                          "Ask for them too: -DQUOR_FOLDERS=\"${_quor_complete}\"")
    endif()
  else()
    set(QUOR_BUILD_FOLDERS ${QUOR_ALL_FOLDERS})
  endif()

  set_property(GLOBAL PROPERTY _QUOR_FOLDER_ORDER "")
  foreach(_quor_f IN LISTS QUOR_BUILD_FOLDERS)
    _quor_visit(${_quor_f} "")
  endforeach()
  get_property(QUOR_FOLDER_ORDER GLOBAL PROPERTY _QUOR_FOLDER_ORDER)
endmacro()

# The declaration itself, as the folder's CMakeLists.txt runs: the root has read it already; this checks
# that what it read is what the folder says.
function(quor_folder)
  cmake_parse_arguments(ARG "" "" "REQUIRES;OPTIONAL" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT "${ARG_REQUIRES}" STREQUAL "${_quor_requires_${folder}}"
     OR NOT "${ARG_OPTIONAL}" STREQUAL "${_quor_optional_${folder}}")
    message(FATAL_ERROR "${folder}/CMakeLists.txt: quor_folder() must stand on one line of its own")
  endif()
endfunction()

# `cmake -P cmake/QuorFolders.cmake` prints every folder in configuration order, one a line, followed by
# the folders it requires directly or through them: the smallest QUOR_FOLDERS subset that builds it.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(PROJECT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  set(QUOR_FOLDERS "")
  quor_resolve_folders()
  foreach(folder IN LISTS QUOR_FOLDER_ORDER)
    _quor_closure(${folder} subset)
    list(JOIN subset " " subset)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${subset}")
  endforeach()
endif()
