# Writes OUTPUT, a header with RESPONDO_VERSION_TEXT: VERSION and, in a git checkout, the commit
# (`git describe --always --dirty`), e.g. "0.1.0 (40ebfad-dirty)". From a tarball: VERSION alone.
# Run at every build; the file is rewritten only when its text changes, so nothing rebuilds
# otherwise.
set(text "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND commit)
    set(text "${VERSION} (${commit})")
  endif()
endif()
set(content "#define RESPONDO_VERSION_TEXT \"${text}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
