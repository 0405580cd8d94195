# The install layout and the Debian package that scripts/package makes with cpack:
#   /usr/bin/respondo, /usr/bin/respondesk (a launcher running node on the console module in
#   /usr/lib/respondo/console), the examples, the manual page and the bash completion, the latter two
#   made by the built respondo from its --help text.

set(RESPONDO_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${RESPONDO_PACKAGE_FILES})

# The Debian changelog and copyright file, dated by the last commit (from a tarball: now).
set(RESPONDO_PACKAGE_MAINTAINER "Respondesk developers <respondesk@example.org>")
find_program(GIT git)
if(GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%aD
    OUTPUT_VARIABLE RESPONDO_PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ad --date=format:%Y
    OUTPUT_VARIABLE RESPONDO_PACKAGE_YEAR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT RESPONDO_PACKAGE_DATE OR NOT RESPONDO_PACKAGE_YEAR)
  string(TIMESTAMP RESPONDO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP RESPONDO_PACKAGE_YEAR "%Y" UTC)
endif()
# package.json's "UNLICENSED": no licence is granted.
file(WRITE ${RESPONDO_PACKAGE_FILES}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: respondesk\n\n"
  "Files: *\n"
  "Copyright: ${RESPONDO_PACKAGE_YEAR} the Respondesk developers\n"
  "License: UNLICENSED\n"
  " No licence is granted: all rights are reserved by the Respondesk developers.\n")
file(WRITE ${RESPONDO_PACKAGE_FILES}/changelog
  "respondo (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${PROJECT_VERSION}.\n\n"
  " -- ${RESPONDO_PACKAGE_MAINTAINER}  ${RESPONDO_PACKAGE_DATE}\n")

set(manual ${RESPONDO_PACKAGE_FILES}/respondo.1)
set(completion ${RESPONDO_PACKAGE_FILES}/respondo.bash)
add_custom_command(
  OUTPUT ${manual}.gz ${completion} ${RESPONDO_PACKAGE_FILES}/changelog.gz
  COMMAND sh -c "\"$0\" --manpage > \"$1\" && gzip -9nf \"$1\"" $<TARGET_FILE:respondo> ${manual}
  COMMAND sh -c "\"$0\" --bash-completion > \"$1\"" $<TARGET_FILE:respondo> ${completion}
  COMMAND gzip -9nkf ${RESPONDO_PACKAGE_FILES}/changelog
  DEPENDS respondo ${RESPONDO_PACKAGE_FILES}/changelog
  COMMENT "Making the manual page and the bash completion from respondo --help"
  VERBATIM)
# Sanitizer builds are not packaged (and a ThreadSanitizer binary may not start outside setarch -R).
if(RESPONDO_SANITIZE)
  set(build_with_all "")
else()
  set(build_with_all ALL)
endif()
add_custom_target(respondo_package_files ${build_with_all}
  DEPENDS ${manual}.gz ${completion} ${RESPONDO_PACKAGE_FILES}/changelog.gz)
# respondesk has the same options and page.
file(CREATE_LINK respondo ${RESPONDO_PACKAGE_FILES}/respondesk-completion SYMBOLIC)
file(CREATE_LINK respondo.1.gz ${RESPONDO_PACKAGE_FILES}/respondesk.1.gz SYMBOLIC)
file(CREATE_LINK ../../../bin/respondo ${RESPONDO_PACKAGE_FILES}/respondo-beside-module SYMBOLIC)

install(TARGETS respondo RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/respondo/examples)
install(FILES ${manual}.gz DESTINATION share/man/man1)
install(FILES ${completion} DESTINATION share/bash-completion/completions RENAME respondo)
install(FILES ${RESPONDO_PACKAGE_FILES}/copyright ${RESPONDO_PACKAGE_FILES}/changelog.gz
  DESTINATION share/doc/respondo)
if(TARGET respondesk)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/respondesk.in ${RESPONDO_PACKAGE_FILES}/respondesk
    @ONLY)
  install(PROGRAMS ${RESPONDO_PACKAGE_FILES}/respondesk DESTINATION bin)
  # Not in lib/respondo itself, where cpack would take the module for a library that needs
  # ldconfig.
  install(TARGETS respondesk LIBRARY DESTINATION lib/respondo/console)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/bin/respondesk.js DESTINATION lib/respondo/console)
  # respondesk --help asks the respondo beside the module.
  install(FILES ${RESPONDO_PACKAGE_FILES}/respondo-beside-module DESTINATION lib/respondo/console
    RENAME respondo)
  install(FILES ${RESPONDO_PACKAGE_FILES}/respondesk.1.gz DESTINATION share/man/man1)
  install(FILES ${RESPONDO_PACKAGE_FILES}/respondesk-completion
    DESTINATION share/bash-completion/completions RENAME respondesk)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME respondo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RESPONDO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RESPONDO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local mock HTTP API server with a desktop console")
set(CPACK_PACKAGE_DESCRIPTION "\
Respondo answers HTTP/1.1, HTTP/2 and HTTPS requests on one port from rules
in a TOML file: fixed texts or status codes, JSON, JSON5, CSV and other data
files, answers chosen by the request's body or query, delays, faults, CORS, a
request journal, and a proxy that records a real API. It runs headless as
respondo; respondesk opens a desktop console with the live log, a client for
curl-like commands and the list of routes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The run-time libraries are found by dpkg-shlibdeps; node runs the console.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= 18)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
