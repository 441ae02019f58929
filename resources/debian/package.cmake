# The Debian package (cpack -G DEB in the build folder): the program and its GUI pages under
# /usr/lib/halvora, halvora and halvora-send in /usr/bin, the starter settings in
# /usr/share/halvora, the systemd units, and the maintainer scripts that create the user
# "halvora" and its working folder /var/lib/halvora. Library dependencies are found by
# dpkg-shlibdeps.
set(HALVORA_PACKAGE_MAINTAINER "Halvora developers <developers@halvora.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(DEBIAN_DIR ${CMAKE_SOURCE_DIR}/resources/debian)
set(PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${PACKAGE_STAGE})

install(TARGETS halvora DESTINATION lib/halvora)
install(TARGETS halvora-send DESTINATION bin)
install(DIRECTORY ${CMAKE_BINARY_DIR}/gui DESTINATION lib/halvora)
install(FILES ${CMAKE_SOURCE_DIR}/resources/Halvora.png DESTINATION lib/halvora/resources)
install(PROGRAMS ${DEBIAN_DIR}/prepare-working-folder DESTINATION lib/halvora)
install(FILES ${CMAKE_SOURCE_DIR}/resources/starter/config.cfg ${CMAKE_SOURCE_DIR}/resources/starter/tones.cfg
        DESTINATION share/halvora)

# /usr/bin/halvora is a link, so that the program finds its GUI pages beside its real file.
file(CREATE_LINK ../lib/halvora/halvora ${PACKAGE_STAGE}/halvora SYMBOLIC)
install(FILES ${PACKAGE_STAGE}/halvora DESTINATION bin)

# One unit text for the station and for each further receiver (halvora@<name>.service).
set(DESCRIPTION_SUFFIX "")
set(FOLDER_SUFFIX "")
configure_file(${DEBIAN_DIR}/halvora.service.in ${PACKAGE_STAGE}/halvora.service @ONLY)
set(DESCRIPTION_SUFFIX " (receiver %i)")
set(FOLDER_SUFFIX "/%i")
configure_file(${DEBIAN_DIR}/halvora.service.in ${PACKAGE_STAGE}/halvora@.service @ONLY)
install(FILES ${PACKAGE_STAGE}/halvora.service ${PACKAGE_STAGE}/halvora@.service
        DESTINATION /lib/systemd/system)

# Documentation: the README, the copyright file and a compressed changelog.
set(PACKAGE_VERSION ${PROJECT_VERSION})
set(PACKAGE_MAINTAINER ${HALVORA_PACKAGE_MAINTAINER})
string(TIMESTAMP PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${DEBIAN_DIR}/changelog.in ${PACKAGE_STAGE}/changelog @ONLY)
install(CODE "execute_process(COMMAND gzip -9nf \"${PACKAGE_STAGE}/changelog\" -c
                              OUTPUT_FILE \"${PACKAGE_STAGE}/changelog.gz\")")
install(FILES ${PACKAGE_STAGE}/changelog.gz ${DEBIAN_DIR}/copyright DESTINATION share/doc/halvora)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/halvora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${HALVORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "paging-tone decoder for fire, rescue and EMS stations")
set(CPACK_PACKAGE_DESCRIPTION "Halvora listens to a radio receiver (a sound card, or PCM or RTP audio over
UDP), recognises the two-tone, long-tone and five-tone pages with which a
dispatch centre alerts a station, records the voice message that follows and
sends e-mails, uploads and dispatch-service alerts. A local web GUI shows the
live audio, alerts, logs and recordings and edits the settings and tone sets.

The package runs it as the systemd service halvora.service, and one more
instance per further receiver as halvora@<name>.service.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Without ffmpeg the recordings stay WAV files; PulseAudio's client library is loaded when present.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, ca-certificates, libpulse0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${DEBIAN_DIR}/postinst ${DEBIAN_DIR}/prerm ${DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
