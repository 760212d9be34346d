# The mingw-w64 cross compilers of the build's Windows programs (the game starter, the Windows
# stand-in game) and the flags each is compiled with: a console program linked statically,
# optimised, stripped and without a time stamp, so the same source gives the same bytes on every
# build. qelvo_windows_program (launcher-app/game-starter) builds them at build time; the dev
# client's game (DevGame.cmake) is compiled with them at configure time.
find_program(QELVO_MINGW_GCC_32 i686-w64-mingw32-gcc REQUIRED)
find_program(QELVO_MINGW_GCC_64 x86_64-w64-mingw32-gcc REQUIRED)
set(QELVO_WINDOWS_PROGRAM_FLAGS -std=c11 -Wall -Wextra -O2 -s -static -Wl,--no-insert-timestamp)
if(QELVO_WARNINGS_AS_ERRORS)
  list(APPEND QELVO_WINDOWS_PROGRAM_FLAGS -Werror)
endif()
