# Debian packages, made by cpack from this build tree (cpack --config CPackConfig.cmake):
# velkora (archiving edition), velkora-lite (plain edition), installable side by
# side, and velkora-sqlserver-emulator, which neither depends on. Each package is
# one install component of the same name. The version is the project's.

set(VELKORA_PACKAGE_MAINTAINER "Velkora developers <velkora@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

include(GNUInstallDirs)

# The changelog's latest entry must name the version being packaged.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^velkora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# Debian wants the changelog compressed at most, without a time stamp (gzip -n).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${packaging_dir}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMAND ${GZIP_PROGRAM} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${packaging_dir}/changelog
  COMMENT "Compressing the packages' changelog"
  VERBATIM)
add_custom_target(velkora_changelog ALL DEPENDS ${changelog_gz})

set(components velkora velkora-lite velkora-sqlserver-emulator)
foreach(component IN LISTS components)
  install(FILES ${packaging_dir}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkora)
set(CPACK_PACKAGE_VENDOR "Velkora developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELKORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE velkora)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Independent of the umask of whoever runs cpack.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_VELKORA_PACKAGE_NAME velkora)
set(CPACK_DEBIAN_VELKORA_DESCRIPTION
    "SQL Server database restore, backup, shrink and drop, with ZIP archives
Velkora restores, backs up, shrinks and drops Microsoft SQL Server 2000 and
2005 databases from one small window. This archiving edition can also pack
each new backup file into a time-stamped ZIP archive beside it.")

set(CPACK_DEBIAN_VELKORA-LITE_PACKAGE_NAME velkora-lite)
set(CPACK_DEBIAN_VELKORA-LITE_DESCRIPTION
    "SQL Server database restore, backup, shrink and drop
Velkora restores, backs up, shrinks and drops Microsoft SQL Server 2000 and
2005 databases from one small window. This is the plain edition, without
backup archives; it can be installed beside the archiving edition.")

set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_PACKAGE_NAME velkora-sqlserver-emulator)
set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_DESCRIPTION
    "SQL Server 2000/2005 emulator for trying Velkora
sqlserver-emulator speaks TDS 7.1 to 7.4 on a local address and answers the
statements Velkora sends as SQL Server 2000 or 2005 does, keeping its databases
and backup files in a folder of its own. It lets Velkora be tried without a
real server; neither edition needs it.")

include(CPack)
