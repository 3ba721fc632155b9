# Run by CPack's External generator once the package's files are staged: hands them to
# release_zip.py, which writes the zip, the sums of the files in it (for the unpacked
# folder) and SHA256SUMS (of the zip and those sums) the same way on every machine.
# (CPack's own ZIP generator stores each file's time and mode as found.) CPack also copies
# out the generator's description of the package, <package name>.json; it does not ship.
#
# The files are named Sondarel-<label>-win32: the release's label when one is given
# (CPACK_SONDAREL_RELEASE, from SONDAREL_RELEASE), else <version>-dev.<commit>.
find_program(git_program git)
set(head "")
if(git_program)
  execute_process(COMMAND ${git_program} -C ${CPACK_SONDAREL_SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE not_a_checkout OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(not_a_checkout)
    set(head "")
  endif()
endif()
set(label "${CPACK_SONDAREL_RELEASE}")
if(label STREQUAL "")
  if(head STREQUAL "")
    message(FATAL_ERROR "No git checkout here to name a development build by its commit: "
                        "give the release's label (cmake -DSONDAREL_RELEASE=LABEL, or cpack -D CPACK_SONDAREL_RELEASE=LABEL)")
  endif()
  string(SUBSTRING ${head} 0 12 short_commit)
  set(label "${CPACK_SONDAREL_VERSION}-dev.${short_commit}")
elseif(NOT label MATCHES "^${CPACK_SONDAREL_VERSION}(-[0-9A-Za-z.]+)?$")
  message(FATAL_ERROR "${label}: a release's label is the version ${CPACK_SONDAREL_VERSION}, then - and the build")
endif()
# A label already recorded belongs to its commit: another commit under that name would be a
# second, different "release" of it.
set(record ${CPACK_SONDAREL_SOURCE_DIR}/releases/${label}/COMMIT)
if(EXISTS ${record} AND NOT head STREQUAL "")
  file(STRINGS ${record} recorded LIMIT_COUNT 1)
  if(NOT recorded STREQUAL head)
    message(FATAL_ERROR "Release ${label} is recorded from commit ${recorded}, and this is ${head}: "
                        "build it as a development build, or give it a new label")
  endif()
endif()

# The folder holds one package and what was made from it: an earlier package's files, its
# signatures and signed zip go, so no script takes an old one for this one.
if(IS_DIRECTORY "${CPACK_PACKAGE_DIRECTORY}")
  set(out ${CPACK_PACKAGE_DIRECTORY})
  file(GLOB earlier ${out}/Sondarel-*-win32.zip ${out}/Sondarel-*-win32.sha256
                    ${out}/Sondarel-*-win32-signed.zip ${out}/Sondarel-*-win32-signed.sha256)
  if(earlier)
    file(REMOVE ${earlier})
  endif()
  file(REMOVE_RECURSE ${out}/signatures)
endif()

set(zip ${CPACK_TOPLEVEL_DIRECTORY}/Sondarel-${label}-win32.zip)
set(contents ${CPACK_TOPLEVEL_DIRECTORY}/Sondarel-${label}-win32.sha256)
set(sums ${CPACK_TOPLEVEL_DIRECTORY}/SHA256SUMS)
execute_process(
  COMMAND ${CPACK_SONDAREL_PYTHON} ${CPACK_SONDAREL_SOURCE_DIR}/cmake/release_zip.py
          ${CPACK_TEMPORARY_DIRECTORY} ${zip} ${sums} ${CPACK_SONDAREL_SOURCE_DIR}
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${zip} ${contents} ${sums})
