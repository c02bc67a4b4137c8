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

# The latest entry's date (its trailer line) dates the manual pages and the
# AppStream release.
file(STRINGS ${packaging_dir}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
set(months_of_year Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
string(JOIN "|" month_names ${months_of_year})
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) (${month_names}) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry has no date: ${changelog_trailer}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
list(FIND months_of_year ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" month ${month})
string(REGEX REPLACE "^([0-9])$" "0\\1" day ${day})
set(release_date ${year}-${month}-${day})

# Debian wants manual pages and changelogs compressed at most, without a time
# stamp (gzip -n).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(packaging_build_dir ${CMAKE_BINARY_DIR}/packaging)
set(compressed)
function(velkora_compress file)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${file}"
    VERBATIM)
  set(compressed ${compressed} ${file}.gz PARENT_SCOPE)
endfunction()

set(components velkora velkora-lite velkora-sqlserver-emulator)
configure_file(${packaging_dir}/changelog ${packaging_build_dir}/changelog COPYONLY)
velkora_compress(${packaging_build_dir}/changelog)
foreach(component IN LISTS components)
  install(FILES ${packaging_dir}/copyright ${packaging_build_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} COMPONENT ${component})
endforeach()

# velkora_manual_page(COMPONENT PROGRAM TEMPLATE [ARCHIVING WHATIS]): the page of
# PROGRAM, made from packaging/man/TEMPLATE. The placeholders are this function's
# locals, so that none of their names reaches the rest of the build.
function(velkora_manual_page component PROGRAM template)
  if(ARGC GREATER 3)
    set(ARCHIVING ${ARGV3})
    set(WHATIS "${ARGV4}")
  endif()
  set(VERSION ${PROJECT_VERSION})
  set(DATE ${release_date})
  set(SETTINGS_FOLDER ${component})
  set(page ${packaging_build_dir}/man/${PROGRAM}.1)
  configure_file(${packaging_dir}/man/${template} ${page} @ONLY)
  velkora_compress(${page})
  set(compressed ${compressed} PARENT_SCOPE)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
# One template for both editions, which differ where its register AR says so.
velkora_manual_page(velkora Velkora Velkora.1.in 1
                    "restore, back up, shrink and drop SQL Server databases, with ZIP archives")
velkora_manual_page(velkora-lite Velkora-lite Velkora.1.in 0
                    "restore, back up, shrink and drop SQL Server databases")
velkora_manual_page(velkora-sqlserver-emulator sqlserver-emulator sqlserver-emulator.1.in)

# What software centres list: each edition under the id of its desktop entry.
function(velkora_metainfo component id)
  set(VERSION ${PROJECT_VERSION})
  set(DATE ${release_date})
  set(file ${packaging_build_dir}/metainfo/${id}.metainfo.xml)
  configure_file(${packaging_dir}/metainfo/${id}.metainfo.xml.in ${file} @ONLY)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ${component})
endfunction()
velkora_metainfo(velkora org.example.velkora)
velkora_metainfo(velkora-lite org.example.velkora.lite)

add_custom_target(velkora_package_documents ALL DEPENDS ${compressed})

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

# Qt's GTK platform theme gives the folder chooser of GNOME and its kin the desktop's own look.
set(velkora_suggests qt6-gtk-platformtheme)

set(CPACK_DEBIAN_VELKORA_PACKAGE_NAME velkora)
set(CPACK_DEBIAN_VELKORA_PACKAGE_SUGGESTS ${velkora_suggests})
set(CPACK_DEBIAN_VELKORA_DESCRIPTION
    "SQL Server database restore, backup, shrink and drop, with ZIP archives
Velkora restores, backs up, shrinks and drops Microsoft SQL Server databases
(2000 to 2022) from one small window. This archiving edition can also pack
each new backup file into a time-stamped ZIP archive beside it.")

set(CPACK_DEBIAN_VELKORA-LITE_PACKAGE_NAME velkora-lite)
set(CPACK_DEBIAN_VELKORA-LITE_PACKAGE_SUGGESTS ${velkora_suggests})
set(CPACK_DEBIAN_VELKORA-LITE_DESCRIPTION
    "SQL Server database restore, backup, shrink and drop
Velkora restores, backs up, shrinks and drops Microsoft SQL Server databases
(2000 to 2022) from one small window. This is the plain edition, without
backup archives; it can be installed beside the archiving edition.")

set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_PACKAGE_NAME velkora-sqlserver-emulator)
set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VELKORA-SQLSERVER-EMULATOR_DESCRIPTION
    "SQL Server 2000 to 2022 emulator for trying Velkora
sqlserver-emulator speaks TDS 7.0 to 7.4 on a local address and answers the
statements Velkora sends as SQL Server 2000, 2005, 2012, 2016 or 2022 does,
keeping its databases and backup files in a folder of its own. It lets Velkora
be tried without a real server; neither edition needs it.")

include(CPack)
