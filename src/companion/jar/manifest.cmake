# Writes the embedded manifest with the size and SHA-256 of the two built jars.
# cmake -DNEOFORGE=<jar> -DFORGE=<jar> -DIN=<template> -DOUT=<manifest> -P manifest.cmake
file(SIZE ${NEOFORGE} NEOFORGE_SIZE)
file(SIZE ${FORGE} FORGE_SIZE)
file(SHA256 ${NEOFORGE} NEOFORGE_SHA256)
file(SHA256 ${FORGE} FORGE_SHA256)
configure_file(${IN} ${OUT} @ONLY)
