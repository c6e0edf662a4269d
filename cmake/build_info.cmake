# Writes the build constants (product version, commit, UTC build time, debug flag, GTK
# version). Run on every build; the file is rewritten only when something other than the time
# changed, so an unchanged tree does not relink. string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR sha STREQUAL "")
  set(sha "0000000")
endif()
string(TOLOWER "${sha}" sha)
set(marker "// version ${VERSION} commit ${sha} debug ${DEBUG} gtk ${GTK_VERSION} for core/build_info.h")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first_line LIMIT_COUNT 1)
  if(first_line STREQUAL marker)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}.tmp" "${marker}
#include \"core/build_info.h\"
namespace torvane {
const char* const kProductVersion = \"${VERSION}\";
const char* const kBuildSha = \"${sha}\";
const char* const kBuildDate = \"${date}\";
const bool kBuildDebug = ${DEBUG};
const char* const kBuildGtkVersion = \"${GTK_VERSION}\";
}  // namespace torvane
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
