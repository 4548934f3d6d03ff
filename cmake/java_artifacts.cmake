# The Java artefacts (Linux and macOS trees; included by bridge/CMakeLists.txt):
#
#   fifolynx_java           fifolynx.jar: FTDIcom.Fifolynx, the manifest (version,
#                           licence, Automatic-Module-Name io.github.fifolynx),
#                           META-INF/LICENSE and THIRD-PARTY.md, and the native
#                           libraries under native/<os>-<arch>/ (listed in
#                           native/platforms): with the pinned zig, the portable
#                           linux-x86_64, linux-aarch64, macos-arm64 and
#                           macos-x86_64 (cmake/portable_natives.cmake);
#                           without it this build's own (stripped) and
#                           linux-aarch64 from the cross-build
#                           (cmake/linux_cross_builds.cmake); windows-x86_64
#                           from the Windows tree, when those are built
#   fifolynx_maven          the Maven artefacts of io.github.fifolynx:fifolynx:
#                           the pom, -sources.jar and -javadoc.jar (javadoc)
#   fifolynx_emulator_java  fifolynx-emulator.jar, the control client of
#                           fifolynx-emulate (io.github.fifolynx:fifolynx-emulator),
#                           with its pom, sources and javadoc; only with the emulator
# cmake/install.cmake installs them, in share/java/ and in Maven's repository
# layout under share/maven-repo/.
set(FIFOLYNX_MAVEN_GROUP io.github.fifolynx)
set(_java_dir ${PROJECT_BINARY_DIR}/java)
set(_license_files "META-INF/LICENSE=${PROJECT_SOURCE_DIR}/LICENSE|META-INF/THIRD-PARTY.md=${PROJECT_SOURCE_DIR}/THIRD-PARTY.md")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_arch x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_arch $<IF:$<STREQUAL:${FIFOLYNX_PLATFORM},macos>,arm64,aarch64>)
else()
  set(_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

# fifolynx_java_artifact(NAME name ARTIFACT id TITLE title MODULE module
#   SOURCE_ROOT dir SOURCES relative... [NATIVES platform=file...] [DEPENDS target...]
#   [CLASSPATH jar...])
# Builds <title>.jar (target NAME, property JAR_FILE) and, beside it in
# ${_java_dir}/maven/, <id>-<version>.pom, -sources.jar and -javadoc.jar
# (target NAME_maven).
function(fifolynx_java_artifact)
  cmake_parse_arguments(A "" "NAME;ARTIFACT;TITLE;MODULE;SOURCE_ROOT;DESCRIPTION"
    "SOURCES;NATIVES;FILES;DEPENDS;CLASSPATH;CLASSPATH_TARGETS" ${ARGN})
  set(_sources "")
  set(_jar_sources "")  # -C ROOT FILE for each (jar's -C applies to the next file only)
  foreach(_s ${A_SOURCES})
    list(APPEND _sources ${A_SOURCE_ROOT}/${_s})
    list(APPEND _jar_sources -C ${A_SOURCE_ROOT} ${_s})
  endforeach()
  add_jar(${A_NAME}_classes SOURCES ${_sources} INCLUDE_JARS ${A_CLASSPATH} OUTPUT_NAME ${A_TITLE}-classes)
  get_target_property(_classes_jar ${A_NAME}_classes JAR_FILE)
  set(_jar ${CMAKE_CURRENT_BINARY_DIR}/${A_TITLE}.jar)
  string(REPLACE ";" "|" _natives_arg "${A_NATIVES}")
  set(_files_arg "${_license_files}")
  foreach(_f ${A_FILES})
    string(APPEND _files_arg "|${_f}")
  endforeach()
  add_custom_target(${A_NAME} ALL
    COMMAND ${CMAKE_COMMAND} -DJAR_TOOL=${Java_JAR_EXECUTABLE} -DCLASSES=${_classes_jar} -DOUTPUT=${_jar}
      -DVERSION=${PROJECT_VERSION} -DTITLE=${A_TITLE} -DMODULE=${A_MODULE} "-DNATIVES=${_natives_arg}"
      "-DFILES=${_files_arg}" -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/${A_TITLE}-jar-stage
      -P ${PROJECT_SOURCE_DIR}/cmake/make_jar.cmake
    BYPRODUCTS ${_jar}
    COMMENT "${A_TITLE}.jar"
    VERBATIM)
  add_dependencies(${A_NAME} ${A_NAME}_classes ${A_DEPENDS})
  if(A_CLASSPATH_TARGETS)
    add_dependencies(${A_NAME}_maven ${A_CLASSPATH_TARGETS})
  endif()
  set_target_properties(${A_NAME} PROPERTIES JAR_FILE ${_jar})

  # Maven: the pom, the sources and the javadoc (every public member must be
  # documented: doclint's "missing" group is an error).
  set(_m ${_java_dir}/maven/${A_ARTIFACT})
  set(_base ${_m}/${A_ARTIFACT}-${PROJECT_VERSION})
  set(FIFOLYNX_POM_ARTIFACT ${A_ARTIFACT})
  set(FIFOLYNX_POM_NAME ${A_TITLE})
  set(FIFOLYNX_POM_DESCRIPTION "${A_DESCRIPTION}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/maven/pom.xml.in ${_base}.pom @ONLY)
  set(_cp "")
  if(A_CLASSPATH)
    string(REPLACE ";" ":" _cp "${A_CLASSPATH}")
    set(_cp -classpath ${_cp})
  endif()
  add_custom_command(OUTPUT ${_base}-sources.jar ${_base}-javadoc.jar
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_m}/javadoc ${_m}/meta
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_m}/meta/META-INF
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY.md ${_m}/meta/META-INF/
    COMMAND ${Java_JAR_EXECUTABLE} --create --file ${_base}-sources.jar ${_jar_sources}
      -C ${_m}/meta META-INF
    COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:all -Werror --release 17 -encoding UTF-8
      -notimestamp -doctitle "${A_TITLE} ${PROJECT_VERSION}" -windowtitle "${A_TITLE} ${PROJECT_VERSION}"
      ${_cp} -d ${_m}/javadoc ${_sources}
    COMMAND ${Java_JAR_EXECUTABLE} --create --file ${_base}-javadoc.jar -C ${_m}/javadoc . -C ${_m}/meta META-INF
    DEPENDS ${_sources} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY.md ${A_CLASSPATH}
    COMMENT "${A_ARTIFACT}: sources and javadoc jars"
    VERBATIM)
  add_custom_target(${A_NAME}_maven ALL DEPENDS ${_base}-sources.jar ${_base}-javadoc.jar)
  set_target_properties(${A_NAME} PROPERTIES MAVEN_GROUP ${FIFOLYNX_MAVEN_GROUP} MAVEN_ARTIFACT ${A_ARTIFACT} MAVEN_FILES
    "${_base}.pom;${_base}-sources.jar;${_base}-javadoc.jar")
endfunction()

# The natives fifolynx.jar carries: stripped copies, their debug information
# installed apart (cmake/split_debug.cmake).
set(_natives "${FIFOLYNX_PLATFORM}-${_arch}=$<TARGET_FILE_DIR:fifolynx>/natives/stripped/$<TARGET_FILE_NAME:fifolynx>")
if(NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  set(_natives "${FIFOLYNX_PLATFORM}-${_arch}=$<TARGET_FILE:fifolynx>")
endif()
set(_native_deps fifolynx)
if(FIFOLYNX_AARCH64_SO)
  list(APPEND _natives "linux-aarch64=${FIFOLYNX_AARCH64_SO}")
endif()
if(FIFOLYNX_PORTABLE)
  # The portable natives (cmake/portable_natives.cmake) in place of this
  # build's own: they load on every glibc from 2.17 on, and on macOS.
  set(_natives ${FIFOLYNX_PORTABLE_NATIVES_LIST})
endif()
if(FIFOLYNX_WINDOWS_DLL)
  list(APPEND _natives "windows-x86_64=${FIFOLYNX_WINDOWS_DLL}")
endif()
# The platforms of the jar, in its order (the tests' expectation).
set(_platforms "")
foreach(_n ${_natives})
  string(REGEX MATCH "^[^=]*" _p "${_n}")
  list(APPEND _platforms ${_p})
endforeach()
set_property(GLOBAL PROPERTY FIFOLYNX_JAR_PLATFORMS "${_platforms}")
# The licence texts of the third-party parts (THIRD-PARTY.md), from the Debian
# packages the natives are built with.
set(_third_party "META-INF/licenses/libusb-1.0.copyright=/usr/share/doc/libusb-1.0-0/copyright"
  "META-INF/licenses/LGPL-2.1=/usr/share/common-licenses/LGPL-2.1")
if(FIFOLYNX_WINDOWS_DLL)
  list(APPEND _third_party "META-INF/licenses/gcc-mingw-w64.copyright=/usr/share/doc/gcc-mingw-w64-base/copyright"
    "META-INF/licenses/mingw-w64.copyright=/usr/share/doc/mingw-w64-common/copyright")
endif()
if(FIFOLYNX_PORTABLE)
  # libc++, libc++abi and compiler-rt are in the portable natives; their
  # licence as zig ships it.
  get_filename_component(_zig_dir ${FIFOLYNX_ZIG} DIRECTORY)
  list(APPEND _third_party "META-INF/licenses/llvm-libc++.LICENSE.TXT=${_zig_dir}/lib/libcxx/LICENSE.TXT")
endif()
if(NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  set(_third_party "")
endif()
fifolynx_java_artifact(NAME fifolynx_java ARTIFACT fifolynx TITLE fifolynx MODULE ${FIFOLYNX_MAVEN_GROUP}
  FILES ${_third_party}
  DESCRIPTION "FT60x USB 3.0 FIFO bridge devices from Java: the class FTDIcom.Fifolynx with its native libraries"
  SOURCE_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/java SOURCES FTDIcom/Fifolynx.java FTDIcom/NativeLoader.java
    io/github/fifolynx/Ft60x.java io/github/fifolynx/Ft60xDevice.java io/github/fifolynx/PipeReader.java
    io/github/fifolynx/PipeWriter.java io/github/fifolynx/PipeStream.java io/github/fifolynx/DeviceInfo.java io/github/fifolynx/DeviceEvent.java
    io/github/fifolynx/DeviceListener.java io/github/fifolynx/FifolynxException.java
    io/github/fifolynx/DeviceGoneException.java io/github/fifolynx/TransferTimeoutException.java
    io/github/fifolynx/Native.java io/github/fifolynx/Status.java
  NATIVES ${_natives} DEPENDS ${_native_deps})

if(TARGET fifolynx-emulate)
  fifolynx_java_artifact(NAME fifolynx_emulator_java ARTIFACT fifolynx-emulator TITLE fifolynx-emulator
    MODULE ${FIFOLYNX_MAVEN_GROUP}.emulator
    DESCRIPTION "The control client of fifolynx-emulate: plug and unplug emulated FT60x devices, inject data and faults, read the traffic"
    SOURCE_ROOT ${PROJECT_SOURCE_DIR}/emulator/java
    SOURCES io/github/fifolynx/emulator/EmulatorControl.java io/github/fifolynx/emulator/EmulatedDevice.java
      io/github/fifolynx/emulator/EmulatorException.java)
endif()
