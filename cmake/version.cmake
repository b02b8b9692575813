# Writes the build's version text into OUTPUT, touching the file only when the text changes.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
set(text "// Generated at build time.\n#include \"orlenta/model/version.hpp\"\nnamespace orlenta::model {\nconst char* version_text() noexcept { return \"${VERSION} (${revision})\"; }\n}  // namespace orlenta::model\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
