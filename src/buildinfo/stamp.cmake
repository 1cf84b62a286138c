# Writes OUT with the build values. The time stamp is refreshed only when
# another value changed; otherwise the file is left untouched so that the
# build sees nothing new.
set(vcs_revision "")
set(vcs_modified "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE vcs_revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(vcs_revision "")
  else()
    # No optional locks: a build must never hold the index lock that a
    # concurrent commit needs.
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      if(changes STREQUAL "")
        set(vcs_modified "false")
      else()
        set(vcs_modified "true")
      endif()
    endif()
  endif()
endif()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The project information document carries the version the way a
# packaged program's resources would.
string(REPLACE "\\" "\\\\" json_version "${VERSION}")
string(REPLACE "\"" "\\\"" json_version "${json_version}")
c_string(project_info "{\"Info\":{\"productVersion\":\"${json_version}\"}}")
c_string(commit "${COMMIT}")
c_string(dirty "${DIRTY}")
c_string(mode "${MODE}")
c_string(revision "${vcs_revision}")
c_string(modified "${vcs_modified}")

set(key "// values: ${project_info} ${commit} ${dirty} ${mode} ${revision} ${modified}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old_key LIMIT_COUNT 1)
  if(old_key STREQUAL key)
    return()
  endif()
endif()

string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
c_string(built_at "${built_at}")
file(WRITE "${OUT}.tmp" "${key}
// Generated at build time; do not edit.
#include \"buildinfo/buildinfo.h\"

namespace qelm::buildinfo {

const BuildValues& StampedValues() {
  static const BuildValues v{
      .projectInfo = ${project_info},
      .buildCommit = ${commit},
      .buildTime = ${built_at},
      .buildDirty = ${dirty},
      .buildMode = ${mode},
      .vcsRevision = ${revision},
      .vcsModified = ${modified},
  };
  return v;
}

}  // namespace qelm::buildinfo
")
file(RENAME "${OUT}.tmp" "${OUT}")
