# The zip for Windows users: roomchat.exe, LICENSE and README-Windows.txt side by side in one
# folder (`cpack --preset windows`, or the package target of the tree).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
# Windows' own line ends, so Notepad of any age shows it as written.
file(READ ${PROJECT_SOURCE_DIR}/docs/README-Windows.txt roomchat_readme)
string(REPLACE "\n" "\r\n" roomchat_readme "${roomchat_readme}")
string(REPLACE "@VERSION@" "${PROJECT_VERSION}" roomchat_readme "${roomchat_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/README-Windows.txt "${roomchat_readme}")
install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME roomchat)
set(CPACK_PACKAGE_VENDOR roomchat)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Console client for room-based chat over TLS")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME roomchat-${PROJECT_VERSION}-win64)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
