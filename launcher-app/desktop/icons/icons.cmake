# icon.png (256 px) and icon.ico (16, 32, 48, 64, 128 and 256 px, each entry a 32-bit PNG), made
# at build time from the page's mark: the SVG rendered as a 512 px master, each size scaled down
# from it. The window shows icon.png, so a build without the mark or either tool stops at the
# configure step, naming what is missing.
set(QELVO_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons)
set_property(GLOBAL PROPERTY QELVO_ICON_DIR ${QELVO_ICON_DIR})

set(mark ${QELVO_INCLUDE_ROOT}/ui/corvane-mark.svg)
find_program(QELVO_RSVG_CONVERT rsvg-convert)
# ImageMagick 6 itself (Debian installs it as convert-im6.q16 behind the convert alternative).
find_program(QELVO_IM_CONVERT NAMES convert-im6.q16 convert-im6 convert PATHS /usr/bin NO_DEFAULT_PATH)
set(icon_needs_missing)
if(NOT EXISTS ${mark})
  list(APPEND icon_needs_missing "the mark ${mark}")
endif()
if(NOT QELVO_RSVG_CONVERT)
  list(APPEND icon_needs_missing "rsvg-convert (Debian package librsvg2-bin)")
endif()
if(NOT QELVO_IM_CONVERT)
  list(APPEND icon_needs_missing "ImageMagick 6's convert (Debian package imagemagick)")
endif()
if(icon_needs_missing)
  list(JOIN icon_needs_missing ", " icon_needs_text)
  message(FATAL_ERROR "The launcher's icons cannot be made: missing ${icon_needs_text}")
endif()

set(out ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(work ${CMAKE_CURRENT_BINARY_DIR}/icons-work)
set(sizes 16 32 48 64 128 256)
set(pngs)
set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${out} ${work}
             COMMAND ${QELVO_RSVG_CONVERT} -w 512 -h 512 ${mark} -o ${work}/master.png)
foreach(size ${sizes})
  list(APPEND commands COMMAND ${QELVO_IM_CONVERT} ${work}/master.png -resize ${size}x${size}
                       -strip -define png:exclude-chunks=date,time,tIME PNG32:${work}/icon-${size}.png)
  list(APPEND pngs ${work}/icon-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${out}/icon.png ${out}/icon.ico
  ${commands}
  COMMAND ${CMAKE_COMMAND} -E copy ${work}/icon-256.png ${out}/icon.png
  COMMAND asset_pack ico ${out}/icon.ico ${pngs}
  DEPENDS ${mark} asset_pack
  COMMENT "Making the launcher icons"
  VERBATIM)
add_custom_target(desktop_icons DEPENDS ${out}/icon.png ${out}/icon.ico)
# Every file of the icon folder, each made by the rule above.
set(QELVO_ICON_FILES ${out}/icon.png ${out}/icon.ico)
