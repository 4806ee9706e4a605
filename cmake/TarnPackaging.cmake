# The installed tree other programs build against: the libraries with their shared-object
# versions, the public headers below include/tarn, the CMake package Tarn (lib/cmake/Tarn) and
# the pkg-config files (lib/pkgconfig). Included by the top CMakeLists after every library exists.
include(CMakePackageConfigHelpers)

# The libraries of the package and their names in it (Tarn::<name>), platform layer first: each
# links the ones before it.
set(TARN_PACKAGE_LIBRARIES tarnplatform tarnosse_install3 tarninstall_install3 tarngenreg_install3)
set(TARN_EXPORT_NAME_tarnplatform platform)
set(TARN_EXPORT_NAME_tarnosse_install3 osse)
set(TARN_EXPORT_NAME_tarninstall_install3 install)
set(TARN_EXPORT_NAME_tarngenreg_install3 genreg)

# Versioned shared objects: the file carries the full version, the object's name (what programs
# record and the loader looks for) only the major one, so a program built against 9.x keeps
# loading any later 9.y; the plain name (libtarnosse.so) is the link programs are built with.
foreach(lib IN LISTS TARN_PACKAGE_LIBRARIES)
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${TARN_EXPORT_NAME_${lib}}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarn>)
  # Each library exports the names its headers declare and hides the rest (its version script
  # in packaging/exports), so its internal helpers never clash with a host program's names.
  get_target_property(output ${lib} OUTPUT_NAME)
  if(NOT output)
    set(output ${lib})
  endif()
  set(map ${PROJECT_SOURCE_DIR}/packaging/exports/${output}.map)
  target_link_options(${lib} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${map})
endforeach()

# ---- Public headers ----------------------------------------------------------------------------
# Every header of the libraries and the platform layer is public except the ones below: units'
# shared internals that no caller may reach (their symbols are not exported either). The
# stand-ins' own headers belong to the stand-ins.
set(TARN_INTERNAL_HEADERS
  osse/diag/forksafety.h
  osse/diag/memory_cache.h
  osse/diag/ringbuffer_writer.h
  osse/diag/tracemodes.h
  osse/sys/fsinternal.h
)
file(GLOB_RECURSE tarn_headers RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/osse/*.h
  ${PROJECT_SOURCE_DIR}/genreg/*.h ${PROJECT_SOURCE_DIR}/level/*.h)
list(FILTER tarn_headers EXCLUDE REGEX "^platform/standins/")
list(REMOVE_ITEM tarn_headers ${TARN_INTERNAL_HEADERS})
foreach(header IN LISTS tarn_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/${folder} COMPONENT devel)
endforeach()
# The return-code catalogue and the function-name constants are generated into the build tree.
install(FILES ${CMAKE_BINARY_DIR}/generated/osse/diag/ecfcodes.h
              ${CMAKE_BINARY_DIR}/generated/osse/diag/funcids.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/osse/diag COMPONENT devel)

# ---- CMake package -----------------------------------------------------------------------------
set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn)
# Each library's folder installs it into the export set TarnTargets.
install(EXPORT TarnTargets NAMESPACE Tarn:: DESTINATION ${TARN_CMAKE_DIR} FILE TarnTargets.cmake
  COMPONENT devel)
# The build tree is a package too (Tarn_DIR=<build>/lib/cmake/Tarn), with the source folders and
# the generated headers as include folders.
set(tarn_build_cmake_dir ${CMAKE_BINARY_DIR}/${TARN_CMAKE_DIR})
export(EXPORT TarnTargets NAMESPACE Tarn:: FILE ${tarn_build_cmake_dir}/TarnTargets.cmake)
configure_file(${PROJECT_SOURCE_DIR}/packaging/TarnConfig.cmake.in
  ${tarn_build_cmake_dir}/TarnConfig.cmake @ONLY)
write_basic_package_version_file(${tarn_build_cmake_dir}/TarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${tarn_build_cmake_dir}/TarnConfig.cmake ${tarn_build_cmake_dir}/TarnConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR} COMPONENT devel)

# ---- pkg-config --------------------------------------------------------------------------------
# The files find the prefix from their own place (${pcfiledir}), so a tree installed with
# `cmake --install --prefix` elsewhere, or unpacked from the package, works as it stands. Only
# shared objects are delivered, so the libraries' own dependencies (SQLite, libunwind, libdw)
# are no concern of the caller's link and are not named.
string(REGEX REPLACE "[^/]+" ".." TARN_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
function(tarn_pkgconfig lib description requires)
  set(TARN_PC_NAME ${lib})
  set(TARN_PC_DESCRIPTION "${description}")
  set(TARN_PC_REQUIRES "${requires}")
  set(pc ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${lib}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/tarn.pc.in ${pc} @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
endfunction()
tarn_pkgconfig(tarnplatform "Tarn platform layer" "")
tarn_pkgconfig(tarnosse "Tarn operating-system services library" "tarnplatform")
tarn_pkgconfig(tarninstall "Tarn level information library" "tarnosse")
tarn_pkgconfig(tarngenreg "Tarn global registry library" "tarnosse tarninstall")

# ---- Stand-ins and documentation ----------------------------------------------------------------
# The stand-ins of outside components go to a folder of their own below lib, where nothing
# searches by default: the demo and the tests copy them into a platform root as they need them.
set(TARN_STANDINS_DIR ${CMAKE_INSTALL_LIBDIR}/tarn-update-support/standins)
install(TARGETS clusapi fusion usagent tarnistring
  LIBRARY DESTINATION ${TARN_STANDINS_DIR} COMPONENT standins)
install(TARGETS tarn RUNTIME DESTINATION ${TARN_STANDINS_DIR} COMPONENT standins)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarn-update-support COMPONENT doc)

# ---- Manual pages -------------------------------------------------------------------------------
# One page per tool, made at build time from one source (packaging/manpage.cmake): what the tool's
# --help prints, or, for the update utility, which prints nothing, packaging/man/<tool>.txt. The
# launcher's page points to the utility's. Pages are installed compressed, as man reads them.
# Tools not in this tree yet are skipped.
set(TARN_MANPAGE_TOOLS tarnreg tarntrace tarngenreg tarnmsi tarngac tarnsysinfo tarntrap tarncopies
  velkupdateutil)
set(TARN_MANPAGE_TEXT_velkupdateutil ${PROJECT_SOURCE_DIR}/packaging/man/velkupdateutil.txt)
set(TARN_MANPAGE_ALSO_velkupdateutil tarnupdserv)
set(tarn_manpages "")
foreach(tool IN LISTS TARN_MANPAGE_TOOLS)
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/man1/${tool}.1)
  set(pages ${page}.gz)
  foreach(also IN LISTS TARN_MANPAGE_ALSO_${tool})
    list(APPEND pages ${CMAKE_BINARY_DIR}/man/man1/${also}.1.gz)
  endforeach()
  if(DEFINED TARN_MANPAGE_TEXT_${tool})
    set(source -DTEXT=${TARN_MANPAGE_TEXT_${tool}})
    set(depends ${TARN_MANPAGE_TEXT_${tool}})
  else()
    set(source -DTOOL=$<TARGET_FILE:${tool}>)
    set(depends ${tool})
  endif()
  add_custom_command(OUTPUT ${page} ${pages}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man1
    # A leak check of an instrumented build would fail the page for what --help never frees.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} ${source} -DNAME=${tool} "-DALSO=${TARN_MANPAGE_ALSO_${tool}}"
            -DVERSION=${PROJECT_VERSION} -DOUT=${page} -P ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
    DEPENDS ${depends} ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
    COMMENT "Manual page of ${tool}"
    VERBATIM)
  list(APPEND tarn_manpages ${pages})
endforeach()
add_custom_target(tarn_manpages ALL DEPENDS ${tarn_manpages})
install(FILES ${tarn_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT doc)

# ---- Debian package -----------------------------------------------------------------------------
# `cpack -G DEB` in the build tree makes tarn-update-support_<version>_amd64.deb of everything
# installed: programs, libraries, headers, the CMake and pkg-config files, the stand-ins, the
# manual pages and the README. The dependencies come from dpkg-shlibdeps over the objects.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-update-support)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarn update support: services, registry and level libraries, tools")
set(CPACK_PACKAGE_CONTACT "Tarn update support team <tarn-update-support@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package provides versioned shared libraries: it declares them (the shlibs file, for
# packages built against them) and has the loader's cache renewed when installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The package's own libraries satisfy its programs' needs; dpkg-shlibdeps finds them here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
include(CPack)
