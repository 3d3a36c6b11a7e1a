# The order of layers in src/: a file may include its own folder and the
# folders of lower floors, never a folder above it. The areas share one floor;
# an area includes another area only along an edge declared here.
#
#   cmake -DSOURCE_DIR=<the src folder> -P check_layers.cmake
#
# Fails listing every include that runs against the order, every folder the
# table does not know, and any loop among the declared edges.

cmake_minimum_required(VERSION 3.25)

set(floor_common 0)
# The clipboard keeper, a program of its own that links Xlib alone: on the
# lowest floor, beside common, it includes no other folder; the shell names it.
set(floor_keeper 0)
set(floor_platform 1)
set(floor_worker 2)
set(floor_context 3)
set(areas audio speech session translate models dictation tts)
foreach(area IN LISTS areas)
  set(floor_${area} 4)
endforeach()
set(floor_app 5)
# One program per data folder: beside the core's top, below the shell that
# claims the data folder before anything else runs.
set(floor_instance 5)
set(floor_shell 6)
set(floor_main 7)  # main.cpp at the top of src/

# An area's uses of other areas: the speech stream resamples the audio it
# feeds the engine; a recording session captures audio,
# recognises it with the speech engine, translates its transcript and stops
# speech output when it starts; installing a model loads it into the engine
# and refreshes the translation packs; a dictation captures audio, streams it
# to the engine, translates the text and stops speech output first, and holds
# the main window's recordings off while it starts.
set(edges_speech audio)
set(edges_session audio speech translate tts)
set(edges_models translate speech)
set(edges_dictation audio speech translate tts session)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(problems "")

# No loops among the areas: no area reaches itself along the edges.
foreach(area IN LISTS areas)
  set(reached ${edges_${area}})
  set(frontier ${edges_${area}})
  while(frontier)
    set(next "")
    foreach(step IN LISTS frontier)
      foreach(to IN LISTS edges_${step})
        if(NOT to IN_LIST reached)
          list(APPEND reached ${to})
          list(APPEND next ${to})
        endif()
      endforeach()
    endforeach()
    set(frontier ${next})
  endwhile()
  if(area IN_LIST reached)
    string(APPEND problems "  the area ${area} reaches itself through the declared edges\n")
  endif()
endforeach()

file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/${folder}" AND NOT DEFINED floor_${folder})
    string(APPEND problems "  the folder ${folder} has no place in the order of layers\n")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h")
list(SORT sources)
foreach(source IN LISTS sources)
  if(source MATCHES "^([^/]+)/")
    set(from "${CMAKE_MATCH_1}")
  else()
    set(from main)
  endif()
  if(NOT DEFINED floor_${from})
    continue()
  endif()
  # Both forms: "…" and <…> (a <…> include names one of these folders only when it is ours).
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "include[ \t]*(\"([^\"]+)\"|<([^>]+)>)")
      continue()
    endif()
    set(included "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    if(NOT included MATCHES "^([^/]+)/")
      continue()  # beside the including file, or a system header
    endif()
    set(to "${CMAKE_MATCH_1}")
    if(NOT IS_DIRECTORY "${SOURCE_DIR}/${to}" OR to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED floor_${to})
      continue()  # reported above
    endif()
    if(floor_${to} LESS floor_${from})
      continue()
    endif()
    if(from IN_LIST areas AND to IN_LIST areas AND to IN_LIST edges_${from})
      continue()
    endif()
    string(APPEND problems "  ${source} includes ${included}: ${from} may not use ${to}\n")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "includes against the order of layers "
                      "(common, keeper < platform < worker < context < areas < app, instance < shell < main.cpp):\n${problems}")
endif()
list(LENGTH sources count)
message(STATUS "order of layers kept by ${count} files")
