# cmake -DJAR=<jar tool> -DCLASSES=<classes jar> -DOUT=<jar> -DSTAGE=<dir> -DVERSION=<v>
#       -DBUILD=<build> -DNATIVES=<platform>=<file>|... -P native_jar.cmake
# tolvane-native.jar: the module's classes and the native files of each
# platform under tolvane/native/<version>/<platform>/, listed with their
# sizes and SHA-256 in tolvane/native/natives.properties (the loader verifies
# its copies against it, and the hash of that index names the copies'
# directory). Written under a temporary name and renamed, so a JVM of a test
# run never reads a half-written jar. The debug information of each library
# (<file>.debug, which the jar does not carry) is put beside the jar, under
# tolvane-native-debug/<platform>/, for the analysis of a crash.
file(REMOVE_RECURSE "${STAGE}")
string(REPLACE "|" ";" NATIVES "${NATIVES}")
set(index "# Native files of this jar, by platform: <platform>/<file>=<size> <SHA-256>\nversion=${VERSION}\nbuild=${BUILD}\n")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(REMOVE_RECURSE "${out_dir}/tolvane-native-debug")
foreach(entry IN LISTS NATIVES)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "not <platform>=<file>: ${entry}")
  endif()
  set(platform "${CMAKE_MATCH_1}")
  set(path "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "missing native file for ${platform}: ${path}")
  endif()
  get_filename_component(name "${path}" NAME)
  file(MAKE_DIRECTORY "${STAGE}/tolvane/native/${VERSION}/${platform}")
  file(COPY_FILE "${path}" "${STAGE}/tolvane/native/${VERSION}/${platform}/${name}")
  if(EXISTS "${path}.debug")
    file(MAKE_DIRECTORY "${out_dir}/tolvane-native-debug/${platform}")
    file(COPY_FILE "${path}.debug" "${out_dir}/tolvane-native-debug/${platform}/${name}.debug")
  endif()
  file(SIZE "${path}" size)
  file(SHA256 "${path}" hash)
  string(APPEND index "${platform}/${name}=${size} ${hash}\n")
endforeach()
file(WRITE "${STAGE}/tolvane/native/natives.properties" "${index}")
file(COPY_FILE "${CLASSES}" "${OUT}.part")
execute_process(COMMAND "${JAR}" --update --file "${OUT}.part" --module-version "${VERSION}" -C "${STAGE}" tolvane
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUT}.part" "${OUT}")
