# The install rules and the Debian package (included by the top CMakeLists.txt
# once the program's targets exist). Everything the package holds is installed
# here, from the build: the program, and the files tamsel_desktop_files makes
# from the program's own code (desktop entry, metainfo, icons). CPack's DEB
# generator packs what these rules install; scripts/package.sh runs it.
include(GNUInstallDirs)

# The package's desktop files, made at build time by our own tool: the
# app-menu switch's entry for the program on PATH, the metainfo with the
# entry's MIME types, the mark as SVG and as PNGs at every size, the
# changelog. They install into the data folder as they lie (doc/tamsel is
# ${CMAKE_INSTALL_DOCDIR}).
add_executable(tamsel_desktop_files ${CMAKE_CURRENT_LIST_DIR}/desktop_files.cpp)
target_link_libraries(tamsel_desktop_files PRIVATE tamsel_window tamsel_desktop tamsel_identity tamsel_warnings)

set(tamsel_desktop_files_dir ${PROJECT_BINARY_DIR}/desktop-files)
set(tamsel_package_templates
  ${CMAKE_CURRENT_LIST_DIR}/example.orvane.Tamsel.metainfo.xml.in
  ${CMAKE_CURRENT_LIST_DIR}/changelog.in)
set(tamsel_desktop_file_outputs
  ${tamsel_desktop_files_dir}/applications/Orvane.Tamsel.desktop
  ${tamsel_desktop_files_dir}/metainfo/example.orvane.Tamsel.metainfo.xml
  ${tamsel_desktop_files_dir}/icons/hicolor/scalable/apps/Orvane.Tamsel.svg
  ${tamsel_desktop_files_dir}/doc/tamsel/changelog.gz
  ${tamsel_desktop_files_dir}/kio/servicemenus/Orvane.Tamsel.fit.desktop
  "${tamsel_desktop_files_dir}/tamsel/nautilus-scripts/Make it fit for Discord"
  "${tamsel_desktop_files_dir}/tamsel/nautilus-scripts/Make it fit for e-mail"
  ${tamsel_desktop_files_dir}/tamsel/thunar/uca.xml)
foreach(size 16 22 24 32 48 64 128 256 512)
  list(APPEND tamsel_desktop_file_outputs ${tamsel_desktop_files_dir}/icons/hicolor/${size}x${size}/apps/Orvane.Tamsel.png)
endforeach()
# The changelog compressed as Debian wants it: the most, and no name or time
# in the header, so that the same sources make the same file.
add_custom_command(OUTPUT ${tamsel_desktop_file_outputs}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tamsel_desktop_files_dir}
  COMMAND tamsel_desktop_files ${CMAKE_CURRENT_LIST_DIR} ${tamsel_desktop_files_dir}
  COMMAND gzip -9n ${tamsel_desktop_files_dir}/doc/tamsel/changelog
  DEPENDS tamsel_desktop_files ${tamsel_package_templates}
  COMMENT "Making the desktop entry, metainfo, icons and changelog"
  VERBATIM)
add_custom_target(tamsel_desktop_file_set ALL DEPENDS ${tamsel_desktop_file_outputs})

# Installing builds nothing: "all" holds every test and benchmark, which no
# install needs. Build tamsel (which builds tamsel_window_program), tamsel_desktop_file_set, tamsel_man_page_gz and
# tamsel_bash_completion first (package.sh does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tamsel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window program, where `tamsel` looks for it: lib/tamsel/ beside the
# folder of the program (app/src/console/window_program.h), a folder of our
# own under /usr/lib, as Debian keeps a program's private programs.
install(TARGETS tamsel_window_program RUNTIME DESTINATION lib/tamsel)
# Dolphin's service menu lands in kio/servicemenus, where KIO looks; the
# Nautilus scripts and Thunar's actions in tamsel/, for a user to take (the
# README says how): neither file manager reads such actions from the system.
install(DIRECTORY ${tamsel_desktop_files_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}
  REGEX "/tamsel/nautilus-scripts/[^/]+$"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the bash completion, made from the command line's table
# (app/CMakeLists.txt): the page compressed as Debian wants it (the most, no
# name or time in the header), the completion under the name bash looks for
# when "tamsel" is typed.
set(tamsel_man_dir ${PROJECT_BINARY_DIR}/man)
add_custom_command(OUTPUT ${tamsel_man_dir}/tamsel.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/app/tamsel.1 ${tamsel_man_dir}/tamsel.1
  COMMAND gzip -9nf ${tamsel_man_dir}/tamsel.1
  DEPENDS tamsel_man_page ${PROJECT_BINARY_DIR}/app/tamsel.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(tamsel_man_page_gz ALL DEPENDS ${tamsel_man_dir}/tamsel.1.gz)
install(FILES ${tamsel_man_dir}/tamsel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/app/tamsel.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tamsel)

# [SECTION] The Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamsel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_CONTACT "Orvane <tamsel@orvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Make any video small enough to send")
# The first line is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tamsel makes a copy of a video small enough to send to Discord, e-mail,
WhatsApp, a size you choose, or just smaller at the same quality, and
places it beside the original without ever touching the original.
.
For each video it plans a picture size, frame rate and bit rates that keep
the copy under the limit, makes an MP4 copy with H.264 or HEVC video and
AAC sound, checks its size and, should it come out too big, makes it once
more a little smaller.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvane.example/tamsel/)
# tamsel_<version>_<architecture>.deb, the architecture from dpkg.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries it links, as dpkg-shlibdeps finds them; then what the program
# starts or reads by name: xdg-open opens copies and folders; the text faces
# are loaded by file (Inter, DejaVu for symbols and figures). The file dialogs
# try the desktop portal, then zenity, then kdialog; the fonts of Noto draw
# names in Chinese, Japanese or Korean and emoji.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, fonts-inter, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kdialog, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
