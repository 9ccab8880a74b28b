# Checks that the host's numbers are settled in QuorKX_Ids.h alone:
#
#  - host code (the samples, the benchmarks, the tools and the host programs in C that drive the real
#    modules) passes no bare number
#    where the exported functions take a module type, a parameter or command id, an element index, a
#    callback type, a link mode or a graphics device type;
#  - the module code takes its parameter, command and element ids from the header's names: no module
#    enumeration of ids, no case label and no calibration push carries a number of its own.
#
#   cmake -DROOT=<tree> [-DHOST_PATHS=<files or folders>] [-DMODULE_PATHS=<files or folders>] -P NamedIdsCheck.cmake
#
# Paths are relative to ROOT. Each offending line is listed as file:line: text; any offence makes the
# script fail.
if(NOT ROOT)
  message(FATAL_ERROR "NamedIdsCheck: ROOT not given")
endif()
if(NOT DEFINED HOST_PATHS)
  set(HOST_PATHS samples bench tools api/tests/NamedIdsHost.c api/modules/reconstruction/tests/ReconstructionHost.c
                 api/modules/vision/tests/VisionHost.c)
endif()
if(NOT DEFINED MODULE_PATHS)
  set(MODULE_PATHS api/modules api/interface api/include/quorkx)
endif()

set(s "[ \t\r\n]*")    # spacing
set(arg "[^,~()]*")    # one argument without a call in it (a semicolon reads as ~ here)
set(num "-?[0-9]+")    # a bare number
set(host_patterns
    # QuorKX_GetParameterInt(module, 22, ...), QuorKX_SetCommandBool(module, 0, ...)
    "QuorKX_[GS]et(Parameter|Command)[A-Za-z0-9]*\\(${arg},${s}${num}${s}[,)]"
    "QuorKX_CreateModule\\(${s}${num}${s},"
    "QuorKX_(Register|Unregister)Callback\\(${arg},${s}${num}${s},"
    "QuorKX_GetPointer\\(${arg},${s}${num}${s},"
    "QuorKX_(ModuleLink|ChangeModuleLinkStatus)\\(${arg},${arg},${s}${num}${s}\\)"
    "UnitySetGraphicsDevice\\(${arg},${s}${num}${s},"
    # the modules driven directly: module.SetParameterInt(22, ...), SetCommandBool(0, ...) (the
    # reconstruction library's own untyped SetParameter, which benchmarks call beside the modules, is the
    # library's interface and not the host's)
    "(\\.|->)[GS]et(Parameter|Command)[A-Z][A-Za-z0-9]*\\(${s}${num}${s},"
    "m_moduleType${s}=${s}[0-9]"
    # copy requests: {destination, 6, &size} and request.index = 6
    "DataElementRequest[^~{]*\\{${arg},${s}[0-9]+${s},"
    "\\.index${s}=${s}[0-9]")
set(module_patterns
    "static constexpr int kParam[A-Za-z0-9]*${s}=${s}[0-9]"
    "case${s}${num}${s}:"
    "[GS]etParameter[A-Za-z0-9]*\\(${s}${num}${s},")
# The modules' enumerations of ids, whose enumerators must be the header's names.
set(module_enums "enum${s}(Element|SourceElement|Param|Command|RefineType|SeeThroughElement)[^{]*\\{[^}]*\\}")

# The sources under the paths; with SKIP_TESTS the tests' folders of a folder are left out (module tests
# feed modules wrong ids on purpose).
function(collect out skipTests)
  set(files)
  foreach(path IN LISTS ARGN)
    if(IS_DIRECTORY ${ROOT}/${path})
      file(GLOB_RECURSE found ${ROOT}/${path}/*.c ${ROOT}/${path}/*.cpp ${ROOT}/${path}/*.h)
      if(skipTests)
        list(FILTER found EXCLUDE REGEX "/tests/")
      endif()
      list(APPEND files ${found})
    elseif(EXISTS ${ROOT}/${path})
      list(APPEND files ${ROOT}/${path})
    else()
      message(FATAL_ERROR "NamedIdsCheck: ${path} does not exist")
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

set(offences 0)
# Lists every line of `file` that matches one of the patterns, and with `enums` every module id
# enumeration of the file that gives an enumerator a number.
function(scan file enums)
  file(READ ${file} text)
  file(RELATIVE_PATH rel ${ROOT} ${file})
  string(REPLACE ";" "~" text "${text}")
  set(count 0)
  if(enums)
    string(REGEX MATCHALL "${module_enums}" blocks "${text}")
    foreach(block IN LISTS blocks)
      if(block MATCHES "=${s}[0-9]")
        string(REGEX MATCH "enum${s}[A-Za-z]+" name "${block}")
        message("${rel}: ${name} gives an id a number of its own")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(pattern IN LISTS ARGN)
      if(line MATCHES "${pattern}")
        string(STRIP "${line}" shown)
        string(REPLACE "~" ";" shown "${shown}")
        message("${rel}:${number}: ${shown}")
        math(EXPR count "${count} + 1")
        break()
      endif()
    endforeach()
  endforeach()
  set(found ${count} PARENT_SCOPE)
endfunction()

collect(host_files OFF ${HOST_PATHS})
foreach(file IN LISTS host_files)
  scan(${file} OFF ${host_patterns})
  math(EXPR offences "${offences} + ${found}")
endforeach()
collect(module_files ON ${MODULE_PATHS})
foreach(file IN LISTS module_files)
  scan(${file} ON ${module_patterns})
  math(EXPR offences "${offences} + ${found}")
endforeach()

list(LENGTH host_files host_count)
list(LENGTH module_files module_count)
if(offences GREATER 0)
  message(FATAL_ERROR "${offences} bare numbers where a named id of QuorKX_Ids.h belongs")
endif()
message("no bare ids in ${host_count} host files and ${module_count} module files")
