# Install rules and the Debian package: `cmake --install build [--prefix P]`, and `cpack -G DEB` in the
# build directory for orlenta_<version>_amd64.deb (its dependencies computed from the binaries).
# Only a build that makes both programs itself installs them (the sanitizer and fuzz builds do not).
if(ORLENTA_TEST_FEED OR ORLENTA_FUZZ)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS orlenta orlenta-feed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog go in gzipped (-n: no name or time stamp, so builds are reproducible).
set(ORLENTA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(ORLENTA_GZIPPED)
function(orlenta_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${output}
                     DEPENDS ${source} VERBATIM)
  set(ORLENTA_GZIPPED ${ORLENTA_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${ORLENTA_PACKAGING_DIR})
foreach(page orlenta orlenta-feed)
  orlenta_gzip(${CMAKE_SOURCE_DIR}/docs/man/${page}.1 ${ORLENTA_PACKAGING_DIR}/${page}.1.gz)
  install(FILES ${ORLENTA_PACKAGING_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/${page}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
orlenta_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${ORLENTA_PACKAGING_DIR}/changelog.gz)
add_custom_target(orlenta_packaging_files ALL DEPENDS ${ORLENTA_GZIPPED})
install(FILES ${ORLENTA_PACKAGING_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/orlenta.example.toml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlenta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orlenta developers <developers@orlenta.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time terminal display of trading alerts")
set(CPACK_PACKAGE_DESCRIPTION
    "Orlenta subscribes to a trading-alert service and keeps a framed, coloured\n"
    "table of the newest alerts redrawn in place on the terminal, with a legend\n"
    "above it, a status line below it, a bell for tier-A alerts and breaking-news\n"
    "keywords and headlines on the rows of the symbols concerned. It reaches the\n"
    "service over QUIC, WebSocket (TLS) or AMQP 0-9-1 (a RabbitMQ broker) and\n"
    "reconnects after outages. orlenta-feed serves synthetic alerts for demos\n"
    "and tests.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
