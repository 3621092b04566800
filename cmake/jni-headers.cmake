# The JNI headers in src/ are what javac -h writes for the Java classes with
# native methods, so the compiler checks every entry point's name and
# signature against its Java declaration. This script makes them again from
# the Java sources and fails if src/ differs; with UPDATE=ON it writes them
# into src/ instead.
#
# The constants javac adds (an #undef and #define for each static final of
# the class and of its superclasses, the JDK's among them) are left out: the
# library uses none, and they differ from one JDK to the next.
#
# NAMES lists, comma-separated, the headers that belong in HEADERS (each
# native library has its own directory); the classes of the others are
# another library's.
#
# cmake -DJAVAC=<javac> -DJAVA_SOURCES=<dir> -DHEADERS=<src> -DNAMES=<a.h,b.h> -DWORK=<dir> [-DUPDATE=ON] -P jni-headers.cmake
cmake_policy(SET CMP0057 NEW)
foreach(variable JAVAC JAVA_SOURCES HEADERS NAMES WORK)
  if(NOT ${variable})
    message(FATAL_ERROR "jni-headers.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(GLOB_RECURSE sources "${JAVA_SOURCES}/*.java")
execute_process(
  COMMAND "${JAVAC}" --release 17 -encoding UTF-8 -h "${WORK}/javac" -d "${WORK}/classes" ${sources}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "javac -h failed:\n${output}")
endif()

file(GLOB all_generated RELATIVE "${WORK}/javac" "${WORK}/javac/*.h")
set(generated "")
string(REPLACE "," ";" NAMES "${NAMES}")
foreach(header IN LISTS NAMES)
  if(NOT header IN_LIST all_generated)
    message(FATAL_ERROR "javac -h wrote no ${header}: no class of that name in ${JAVA_SOURCES} declares a native method")
  endif()
  list(APPEND generated "${header}")
endforeach()
file(MAKE_DIRECTORY "${WORK}/headers")
foreach(header IN LISTS generated)
  file(READ "${WORK}/javac/${header}" text)
  string(REGEX REPLACE "\n#undef [A-Za-z0-9_$]+" "" text "${text}")
  # A constant's #define has a value; the include guard's has none.
  string(REGEX REPLACE "\n#define [A-Za-z0-9_$]+ [^\n]+" "" text "${text}")
  file(WRITE "${WORK}/headers/${header}" "${text}")
endforeach()

if(UPDATE)
  file(GLOB stale "${HEADERS}/*.h")
  if(stale)
    file(REMOVE ${stale})
  endif()
  foreach(header IN LISTS generated)
    file(COPY "${WORK}/headers/${header}" DESTINATION "${HEADERS}")
  endforeach()
  message(STATUS "JNI headers written to ${HEADERS}: ${generated}")
  return()
endif()

# Every header in src/ is one of javac's, and each is exactly as javac wrote it.
file(GLOB committed RELATIVE "${HEADERS}" "${HEADERS}/*.h")
set(differing "")
foreach(header IN LISTS generated committed)
  if(NOT EXISTS "${WORK}/headers/${header}" OR NOT EXISTS "${HEADERS}/${header}")
    list(APPEND differing "${header}")
    continue()
  endif()
  file(READ "${WORK}/headers/${header}" expected)
  file(READ "${HEADERS}/${header}" found)
  if(NOT expected STREQUAL found)
    list(APPEND differing "${header}")
  endif()
endforeach()
list(REMOVE_DUPLICATES differing)
if(differing)
  set(details "")
  find_program(DIFF diff)
  foreach(header IN LISTS differing)
    set(old "${HEADERS}/${header}")
    set(new "${WORK}/headers/${header}")
    foreach(file old new)
      if(NOT EXISTS "${${file}}")
        set(${file} /dev/null)
      endif()
    endforeach()
    if(DIFF)
      execute_process(COMMAND "${DIFF}" -u "${old}" "${new}" OUTPUT_VARIABLE difference)
      string(APPEND details "${difference}")
    endif()
  endforeach()
  # NOTICE prints the diff as it is; an error's text would be wrapped.
  message(NOTICE "${details}")
  message(FATAL_ERROR "The JNI headers in ${HEADERS} differ from what javac -h makes of the Java sources: "
                      "${differing}. If the Java declarations are right, update the headers (cmake --build <build> "
                      "--target update-jni-headers) and make the native definitions match.")
endif()
