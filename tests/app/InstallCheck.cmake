# Installs the build into a scratch prefix, as `cmake --install` would into
# /usr/local, and checks that a desktop finds the program, its entry and its icon,
# and that the modules it loads on first use lie where it looks for them.
# Run with -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(path bin/harklet share/applications/harklet.desktop share/icons/hicolor/32x32/apps/harklet.png
             share/icons/hicolor/16x16/apps/harklet.png share/pixmaps/harklet.png
             ${LIBDIR}/harklet/sms-modemmanager.so)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/harklet --version RESULT_VARIABLE runs OUTPUT_VARIABLE version)
if(NOT runs EQUAL 0 OR NOT version MATCHES "^harklet ")
  message(FATAL_ERROR "the installed harklet does not run: ${runs} ${version}")
endif()
file(STRINGS ${PREFIX}/share/applications/harklet.desktop entry)
foreach(line "[Desktop Entry]" "Type=Application" "Exec=harklet" "Icon=harklet")
  list(FIND entry "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "harklet.desktop lacks the line ${line}")
  endif()
endforeach()
# The icon is the program's own, the one its window shows.
file(SHA256 ${PREFIX}/share/icons/hicolor/32x32/apps/harklet.png installed)
file(SHA256 ${SOURCE_DIR}/resources/icons/101.png original)
if(NOT installed STREQUAL original)
  message(FATAL_ERROR "the installed icon is not icon 101")
endif()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${PREFIX}/share/applications/harklet.desktop RESULT_VARIABLE valid)
  if(NOT valid EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate refuses harklet.desktop")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
