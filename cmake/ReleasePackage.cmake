# Run by CPack's External generator once the package's files are staged: hands them to
# release_zip.py, which writes the zip, the sums of the files in it (for the unpacked
# folder) and SHA256SUMS (of the zip and those sums) the same way on every machine.
# (CPack's own ZIP generator stores each file's time and mode as found.) CPack also copies
# out the generator's description of the package, Sondarel-<version>-win32.json; it does
# not ship.
set(zip ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
set(contents ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.sha256)
set(sums ${CPACK_TOPLEVEL_DIRECTORY}/SHA256SUMS)
execute_process(
  COMMAND ${CPACK_SONDAREL_PYTHON} ${CPACK_SONDAREL_SOURCE_DIR}/cmake/release_zip.py
          ${CPACK_TEMPORARY_DIRECTORY} ${zip} ${sums} ${CPACK_SONDAREL_SOURCE_DIR}
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${zip} ${contents} ${sums})
