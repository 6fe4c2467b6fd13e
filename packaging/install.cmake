# What `make install` and the .deb put in place (GNU directories under
# CMAKE_INSTALL_PREFIX): the program, its window module in a private
# directory, the desktop entry, icons, AppStream metainfo, the man page
# written from --help, bash and zsh completions. The page is packed into the
# program, so it has no files of its own here.
include(GNUInstallDirs)

set(tavolin_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(TAVOLIN_WINDOW_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/tavolin)
# The program looks for its window module beside itself (the build tree),
# then at this path relative to its own folder (an installed tree).
file(RELATIVE_PATH tavolin_window_reldir /${CMAKE_INSTALL_BINDIR} /${TAVOLIN_WINDOW_INSTALL_DIR})
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/app/window_loader.cpp TARGET_DIRECTORY tavolin_app APPEND PROPERTY
             COMPILE_DEFINITIONS TAVOLIN_WINDOW_RELDIR="${tavolin_window_reldir}")

# tavolin.1.gz from the binary's --help; gzip -n keeps it the same for the
# same text.
set(tavolin_man ${PROJECT_BINARY_DIR}/tavolin.1.gz)
add_custom_command(
  OUTPUT ${tavolin_man}
  # A sanitizer build's program runs here too: its leak report at exit is
  # not this step's business (the tests have theirs).
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          sh ${tavolin_pkg}/manpage.sh $<TARGET_FILE:tavolin> ${PROJECT_VERSION} > ${PROJECT_BINARY_DIR}/tavolin.1
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/tavolin.1
  DEPENDS tavolin ${tavolin_pkg}/manpage.sh
  COMMENT "Writing the man page from --help"
  VERBATIM)
add_custom_target(tavolin_man ALL DEPENDS ${tavolin_man})

set(tavolin_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${tavolin_changelog}
  COMMAND gzip -9nc ${tavolin_pkg}/changelog > ${tavolin_changelog}
  DEPENDS ${tavolin_pkg}/changelog
  VERBATIM)
add_custom_target(tavolin_changelog ALL DEPENDS ${tavolin_changelog})

install(TARGETS tavolin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tavolin_window LIBRARY DESTINATION ${TAVOLIN_WINDOW_INSTALL_DIR})
install(FILES ${tavolin_pkg}/tavolin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tavolin_pkg}/org.tavolin.Tavolin.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${tavolin_pkg}/icons/tavolin.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${tavolin_pkg}/icons/${size}x${size}/tavolin.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${tavolin_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tavolin_pkg}/completions/tavolin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tavolin)
# Debian's zsh reads vendor-completions; elsewhere site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tavolin_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(tavolin_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(FILES ${tavolin_pkg}/completions/_tavolin DESTINATION ${tavolin_zsh_dir})
install(FILES ${tavolin_pkg}/copyright ${tavolin_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The .deb (packaging/deb.sh runs cpack with the Depends and Recommends that
# dpkg-shlibdeps computed from the two binaries).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavolin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tavolin developers <developers@tavolin.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scriptable HTTP server workbench")
# The extended description; CPack puts the summary before it.
set(CPACK_PACKAGE_DESCRIPTION "Tavolin fakes the HTTP services your code talks to: routes that answer with
a fixed JSON, XML or text body, or with a JavaScript handler that keeps
state, logs, waits and calls other services. It serves them over HTTP and
HTTPS (certificates from a local CA), logs every exchange for replay, imports
OpenAPI and HAR files, and passes unmatched requests on to a real service.
It runs with a window or headless, for CI.")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
