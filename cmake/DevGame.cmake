# The game program of the dev pristine client: its bin32/velmoran.exe, whose identity the dev
# launcher's compiled catalog names. QELVO_DEV_GAME picks one of the stand-in games, each compiled
# here at configure time into dev-release/games/<kind>/velmoran.exe (again when its sources are
# newer):
#   linux       tools/stand-in-game, compiled the way every fixture compiles it (system cc, -O2,
#               from its own folder); the Linux program the suites play. Without cc or its source
#               the client gets the release builder's fixed placeholder.
#   windows-32  tools/stand-in-game-windows, 32-bit like the real client, played through Wine and
#               the game starter.
#   windows-64  the same program built 64-bit, for a desktop whose Wine runs no 32-bit program.
# Both Windows builds are made whatever the choice, so that scripts/run can try them under the
# desktop's Wine before it sets QELVO_DEV_GAME in its own build folder. Sets `game_args`, the
# release builder's game option.
set(QELVO_DEV_GAME "linux" CACHE STRING "The dev client's game program: linux, windows-32 or windows-64")
set(dev_game_kinds linux windows-32 windows-64)
set_property(CACHE QELVO_DEV_GAME PROPERTY STRINGS ${dev_game_kinds})
if(NOT QELVO_DEV_GAME IN_LIST dev_game_kinds)
  message(FATAL_ERROR "QELVO_DEV_GAME must be one of ${dev_game_kinds}, not \"${QELVO_DEV_GAME}\"")
endif()

# qelvo_dev_game(<kind> <compiler> SOURCE <file.c> [HEADERS <file>...] [FLAGS <flag>...]
#                [LIBS <library>...])
#   Compiles <kind>'s game from its source's folder when it is missing or older than a source. The
#   program is written beside its place and then renamed into it, so a program being run keeps
#   its file. A failed compile leaves no program and warns with the compiler's words.
function(qelvo_dev_game kind compiler)
  cmake_parse_arguments(G "" "SOURCE" "HEADERS;FLAGS;LIBS" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${G_SOURCE} ${G_HEADERS})
  set(out ${QELVO_DEV_RELEASE_DIR}/games/${kind}/velmoran.exe)
  set(stale FALSE)
  foreach(input ${G_SOURCE} ${G_HEADERS})
    if("${input}" IS_NEWER_THAN "${out}")
      set(stale TRUE)
    endif()
  endforeach()
  if(NOT stale)
    return()
  endif()
  file(REMOVE ${out})
  file(MAKE_DIRECTORY ${QELVO_DEV_RELEASE_DIR}/games/${kind})
  get_filename_component(folder ${G_SOURCE} DIRECTORY)
  get_filename_component(name ${G_SOURCE} NAME)
  execute_process(COMMAND ${compiler} ${G_FLAGS} -o ${out}.new ${name} ${G_LIBS}
                  WORKING_DIRECTORY ${folder}
                  OUTPUT_QUIET ERROR_VARIABLE compile_error RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    file(RENAME ${out}.new ${out})
  else()
    file(REMOVE ${out}.new)
    message(WARNING "the ${kind} stand-in game did not compile: ${compile_error}")
  endif()
endfunction()

set(stand_in_dir ${CMAKE_SOURCE_DIR}/tools/stand-in-game)
# Globbed: a source tree without the test tools makes the client with the placeholder.
file(GLOB stand_in_source CONFIGURE_DEPENDS ${stand_in_dir}/stand_in_game.c)
file(GLOB windows_stand_in_source CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tools/stand-in-game-windows/stand_in_game_windows.c)
find_program(QELVO_HOST_CC cc)
if(stand_in_source AND QELVO_HOST_CC)
  qelvo_dev_game(linux ${QELVO_HOST_CC} SOURCE ${stand_in_source}
                 HEADERS ${stand_in_dir}/stand_in_ticket.h FLAGS -O2)
endif()
if(windows_stand_in_source)
  foreach(bits 32 64)
    qelvo_dev_game(windows-${bits} ${QELVO_MINGW_GCC_${bits}} SOURCE ${windows_stand_in_source}
                   HEADERS ${stand_in_dir}/stand_in_ticket.h FLAGS ${QELVO_WINDOWS_PROGRAM_FLAGS}
                   LIBS -lshell32)
  endforeach()
endif()

set(dev_game ${QELVO_DEV_RELEASE_DIR}/games/${QELVO_DEV_GAME}/velmoran.exe)
if(EXISTS ${dev_game})
  set(game_args --game ${dev_game})
elseif(QELVO_DEV_GAME STREQUAL "linux")
  set(game_args "")
else()
  message(FATAL_ERROR "QELVO_DEV_GAME is ${QELVO_DEV_GAME}, but that stand-in game was not built")
endif()
