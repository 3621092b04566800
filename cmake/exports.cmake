# The library's exported interface is what its headers declare JNIEXPORT:
# the JNI entry points of javac's headers in src/ (checked against the Java
# sources) and the error functions of the internal header, an asm label
# giving one its exported name. tarvel_write_exports writes them as the
# linker's version script, which keeps everything else local whatever its
# visibility in the objects. The binary-shape check and the loader (from the
# jar) read the same file.
function(tarvel_write_exports output)
  set(names "")
  foreach(header IN LISTS ARGN)
    file(STRINGS "${header}" declarations REGEX "^JNIEXPORT ")
    foreach(declaration IN LISTS declarations)
      # A declaration's own semicolon splits it into list items; only its start counts.
      if(NOT declaration MATCHES "^JNIEXPORT ")
        continue()
      endif()
      if(declaration MATCHES "__asm__\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)")
        list(APPEND names "${CMAKE_MATCH_1}")
      elseif(declaration MATCHES "^JNIEXPORT [^(]* \\**([A-Za-z_][A-Za-z0-9_]*) *(\\(|$)")
        list(APPEND names "${CMAKE_MATCH_1}")
      else()
        message(FATAL_ERROR "cannot read the exported name in ${header}: ${declaration}")
      endif()
    endforeach()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no JNIEXPORT declarations in ${ARGN}")
  endif()
  list(SORT names)
  set(script "/* Made by the build from the headers' JNIEXPORT declarations. */\n{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND script "    ${name};\n")
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  # Written only when it changes, so that the link is not redone for nothing.
  file(CONFIGURE OUTPUT "${output}" CONTENT "${script}" @ONLY)
endfunction()
