# Writes the header that pins the SHA-256 of each built-in voice-bridge jar.
# cmake -DMAIN=<jar> -DJAVAFML=<jar> -DOUT=<header> -P digests.cmake
file(SHA256 ${MAIN} main_sha)
file(SHA256 ${JAVAFML} javafml_sha)
set(content "// Generated at build time from the built-in jars; do not edit.\n#pragma once\nnamespace qv::bridge {\ninline constexpr const char* kMainJarSHA256 = \"${main_sha}\";\ninline constexpr const char* kJavafmlJarSHA256 = \"${javafml_sha}\";\n}  // namespace qv::bridge\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
